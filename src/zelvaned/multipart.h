// A streaming reader of multipart/form-data bodies (RFC 2046, RFC 7578),
// written for the form upload: the body is fed in pieces of any size, split
// anywhere, and each part's content is handed on as it arrives, so a part of
// any size passes through a small, bounded buffer. Framing is checked
// strictly: a body that does not open with the boundary, a part without a
// form-data disposition and a name, a folded or over-long header, or a body
// that ends before its closing boundary is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::zelvaned {

struct PartHeader {
  std::string name;
  bool hasFilename = false;
  std::string filename;
  bool hasContentType = false;
  std::string contentType;
};

// Receives the parts in order. Returning false stops the reader; the receiver
// keeps its own reason.
class PartReceiver {
 public:
  virtual ~PartReceiver() = default;
  virtual bool OnPartBegin(const PartHeader& header) = 0;
  virtual bool OnPartData(const char* data, size_t n) = 0;
  virtual bool OnPartEnd() = 0;
};

class MultipartReader {
 public:
  static constexpr size_t kMaxHeaderBytes = 65536;  // all header lines of one part
  static constexpr int kMaxParts = 256;

  // The boundary of a Content-Type "multipart/form-data; boundary=...",
  // or the empty text with the reason in *reason.
  static std::string BoundaryOf(std::string_view contentType, std::string* reason);

  MultipartReader(std::string boundary, PartReceiver* receiver);

  // Feeds the next piece of the body. False once the body was refused or the
  // receiver stopped; error() is empty in the latter case.
  bool Feed(const char* data, size_t n);
  // Call when the body has ended: false unless the closing boundary was seen.
  bool Finish();

  const std::string& error() const { return error_; }

 private:
  enum class State { kStart, kAfterBoundary, kHeaders, kBody, kEpilogue, kFailed };

  bool Fail(std::string reason);
  bool Step(bool* progressed);
  bool HeaderLine(std::string_view line);

  std::string dashBoundary_;   // "--" boundary
  std::string delimiter_;      // CRLF "--" boundary
  PartReceiver* receiver_;
  State state_ = State::kStart;
  std::string buf_;
  size_t pos_ = 0;             // bytes of buf_ already consumed
  bool paddingSeen_ = false;
  size_t headerBytes_ = 0;
  bool dispositionSeen_ = false;
  int parts_ = 0;
  PartHeader part_;
  std::string error_;
};

}  // namespace ostrel::zelvaned
