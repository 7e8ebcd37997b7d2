// Makes the body of an outgoing request readable twice: the signing step reads
// a form body to sign it, and the transport must still send the same bytes.
// Works on any request type with the members `body` (a shared io::Reader,
// empty for none) and `contentLength` (-1 when not announced).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bytes/io.h"
#include "bytes/reader.h"
#include "errors/error.h"

namespace ostrel::seekable {

// "no body": the request has no body or announces a length of 0.
extern const error ErrNoBody;

struct NewResult {
  std::shared_ptr<bytes::SeekableCloser> r;
  error err;
};

// Fails with ErrNoBody for no body or an announced length of 0. Returns body
// itself when it is already seekable. Otherwise reads it whole,
// puts a rewindable reader over the bytes in its place (whose Close closes the
// former body) and returns that reader: reading either moves the same position.
NewResult New(std::shared_ptr<io::Reader>& body, int64_t contentLength);

// Reads a body by its announced length: exactly that many bytes when positive
// (ErrUnexpectedEOF when it ends early), ErrNoBody for 0, to its end when -1.
error ReadAll(io::Reader* body, int64_t contentLength, std::string& out);

template <class Req>
NewResult New(Req& req) {
  return New(req.body, req.contentLength);
}
template <class Req>
error ReadAll(Req& req, std::string& out) {
  return ReadAll(req.body.get(), req.contentLength, out);
}

}  // namespace ostrel::seekable
