// An open local file: sequential reads for streaming and positioned reads for
// uploads that read blocks in parallel.
#pragma once

#include <string>

#include "bytes/io.h"

namespace ostrel::stg::local {

class File : public io::ReadCloser, public io::ReaderAt {
 public:
  // Takes ownership of fd; name appears in error messages.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  io::Result Read(std::span<char> buf) override;
  // Safe to call from several threads at once.
  io::Result ReadAt(std::span<char> buf, int64_t off) override;
  error Close() override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace ostrel::stg::local
