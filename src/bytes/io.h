// Byte stream interfaces: sequential reads, positioned reads, writes and close.
// End of input is the sentinel error io::ErrEOF, compared by identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace ostrel::io {

// "EOF": no more input. A Read that returns it may still have returned bytes.
extern const error ErrEOF;
// "unexpected EOF": input ended before an announced length was reached.
extern const error ErrUnexpectedEOF;
// "io: read/write on closed pipe".
extern const error ErrClosedPipe;

struct Result {
  size_t n = 0;
  error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count and ErrEOF at the end of input
  // (with n == 0, or with the last bytes), or another error.
  virtual Result Read(std::span<char> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads buf.size() bytes at offset off; a short count always comes with an
  // error (ErrEOF when the end was reached).
  virtual Result ReadAt(std::span<char> buf, int64_t off) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf, or returns the count written and an error.
  virtual Result Write(std::span<const char> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};

// Copies r to w until r ends, through a buffer of bufSize bytes. Returns the
// bytes written and the first error other than ErrEOF.
struct CopyResult {
  int64_t n = 0;
  error err;
};
CopyResult Copy(Writer& w, Reader& r, size_t bufSize = 32 * 1024);

// Reads exactly buf.size() bytes; ErrUnexpectedEOF when the input ends early
// (ErrEOF when it ends before the first byte).
Result ReadFull(Reader& r, std::span<char> buf);

// Reads r to its end, holding everything in memory. For small inputs only.
error ReadAll(Reader& r, std::string& out);

// A Reader over a text held elsewhere; the text must outlive the reader.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result Read(std::span<char> buf) override;
  error Close() override { return {}; }

 private:
  std::string_view s_;
  size_t off_ = 0;
};

// A Writer that appends to a string.
class StringWriter : public Writer {
 public:
  Result Write(std::span<const char> buf) override {
    s.append(buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string s;
};

}  // namespace ostrel::io
