// One HTTP exchange and the replaceable object that carries it out. Signing
// transports wrap another transport and add credentials on the way through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bytes/io.h"
#include "errors/error.h"
#include "rpc/header.h"

namespace ostrel::rpc {

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body, streamed by the transport; empty for none. A body that is a
  // bytes::Seekabler can be sent again (for a redirect that keeps the body).
  std::shared_ptr<io::Reader> body;
  // The announced length of body; -1 when unknown.
  int64_t contentLength = 0;
  // Set when a redirect led away from the scheme, host and port of the first
  // request: credentials are then neither kept nor added.
  bool offOrigin = false;
};

struct Response {
  int statusCode = 0;
  Header header;
  // The length the reply announced; -1 when it announced none.
  int64_t contentLength = -1;
  // The reply body; never empty after a successful exchange.
  std::unique_ptr<io::ReadCloser> body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and fills resp, or returns why no reply was received. The
  // request's body is read at most once unless it is a bytes::Seekabler.
  virtual error RoundTrip(Request& req, Response& resp) = 0;
};

}  // namespace ostrel::rpc

namespace ostrel::rpc {

// A body that can start over, for a retry on a fresh connection or a redirect
// that repeats the body. bytes::Seekabler bodies can start over as well.
class Rewindable {
 public:
  virtual ~Rewindable() = default;
  virtual error Rewind() = 0;
};

// Puts body back to its first byte, or fails when it cannot start over.
error RewindBody(io::Reader* body);

}  // namespace ostrel::rpc
