/*
 * Defines the sentinel errors and the generic helpers over the Reader and Writer interfaces. Copy
 * pumps a reader into a writer through one heap buffer, ReadFull loops until a span is full, and
 * ReadAll collects a reader into a string via Copy. StringReader serves a string_view from an
 * advancing offset.
 */
#include "bytes/io.h"

#include <algorithm>
#include <cstring>

namespace ostrel::io {

const error ErrEOF = errors::New("EOF");
const error ErrUnexpectedEOF = errors::New("unexpected EOF");
const error ErrClosedPipe = errors::New("io: read/write on closed pipe");

CopyResult Copy(Writer& w, Reader& r, size_t bufSize) {
  // Left uninitialised: only the bytes a read returns are used, and a large
  // buffer (the etag reads 1 MiB at a time) is not cleared for every file.
  std::unique_ptr<char[]> buf(new char[bufSize]);
  CopyResult res;
  for (;;) {
    auto [n, rerr] = r.Read(std::span<char>(buf.get(), bufSize));
    // Bytes that arrive together with an error are written before the error is looked at.
    if (n > 0) {
      auto [wn, werr] = w.Write(std::span<const char>(buf.get(), n));
      res.n += static_cast<int64_t>(wn);
      if (werr) {
        res.err = werr;
        return res;
      }
      if (wn != n) {
        res.err = errors::New("short write");
        return res;
      }
    }
    if (rerr) {
      // ErrEOF ends the copy as success.
      if (!(rerr == ErrEOF)) res.err = rerr;
      return res;
    }
  }
}

Result ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(got));
    got += n;
    if (err) {
      // A full buffer counts as success even when an error came with the last bytes.
      if (got == buf.size()) break;
      if (err == ErrEOF) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, err};
    }
  }
  return {got, {}};
}

error ReadAll(Reader& r, std::string& out) {
  StringWriter w;
  auto res = Copy(w, r);
  out = std::move(w.s);
  return res.err;
}

Result StringReader::Read(std::span<char> buf) {
  // An empty read at the end is not treated as end of input, so it returns no error.
  if (off_ >= s_.size()) return {0, buf.empty() ? error() : ErrEOF};
  size_t n = std::min(buf.size(), s_.size() - off_);
  std::memcpy(buf.data(), s_.data() + off_, n);
  off_ += n;
  return {n, {}};
}

}  // namespace ostrel::io
