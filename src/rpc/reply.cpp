/*
 * Reads a reply body in full and parses its first JSON value, or drains the body in 8 KiB reads
 * and closes it; a missing body gives io::ErrEOF.
 */
#include "rpc/reply.h"

#include <array>

#include "bytes/io.h"

namespace ostrel::rpc {

error DecodeBody(Response& resp, json::Value& out) {
  if (!resp.body) return io::ErrEOF;
  std::string text;
  if (error err = io::ReadAll(*resp.body, text)) return err;
  return json::ParseOne(text, out);
}

void DrainAndClose(Response& resp) {
  if (!resp.body) return;
  std::array<char, 8192> buf;
  for (;;) {
    auto [n, err] = resp.body->Read(buf);
    if (err || n == 0) break;
  }
  resp.body->Close();
}

}  // namespace ostrel::rpc
