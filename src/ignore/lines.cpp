/*
 * Splits a byte stream into lines with a bound on line length. ReadLines pulls 4096-byte chunks
 * from any reader and builds the current line byte by byte. It stops at the first line that is too
 * long or at the first reader error. ReadFileLines feeds it from a file descriptor through a
 * reader that retries interrupted reads, and closes the descriptor afterwards.
 */
#include "ignore/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrel::ignore {

const error ErrLineLength = errors::New("Line length Exceeded");

namespace {

class FdReader : public io::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  io::Result Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, io::ErrEOF};
      // Interrupted reads are retried; any other failure is reported with the file name.
      if (errno != EINTR) return {0, errors::PathError("read", name_, errno)};
    }
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

error ReadLines(io::Reader& r, int lineLenMax, std::vector<std::string>* lines) {
  // A lineLenMax below 16 is raised to 16, so a limit of 4 still lets a 15-byte line with its "\n"
  // through.
  size_t bufSize = lineLenMax <= 0 ? 4096 : std::max(lineLenMax, 16);
  lines->clear();
  std::string line;
  std::string chunk(4096, '\0');
  for (;;) {
    auto [n, err] = r.Read(chunk);
    for (size_t i = 0; i < n; i++) {
      char c = chunk[i];
      if (c == '\n') {
        // The line with its "\n" (and a "\r" already held in line) must fit.
        if (line.size() + 1 > bufSize) return ErrLineLength;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(std::move(line));
        line.clear();
        continue;
      }
      line += c;
      // The length is checked on every byte as well, so an endless line fails once it passes
      // bufSize instead of growing without bound.
      if (line.size() > bufSize) return ErrLineLength;
    }
    if (err) {
      if (!(err == io::ErrEOF)) return err;
      // A last line without "\n" is kept. It is held only to bufSize bytes, with no room reserved
      // for a line end.
      if (!line.empty()) lines->push_back(std::move(line));
      return {};
    }
  }
}

error ReadFileLines(const std::string& file, int lineLenMax, std::vector<std::string>* lines) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PathError("open", file, errno);
  FdReader r(fd, file);
  error err = ReadLines(r, lineLenMax, lines);
  ::close(fd);
  return err;
}

}  // namespace ostrel::ignore
