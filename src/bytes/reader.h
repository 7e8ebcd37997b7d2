// An in-memory byte reader that can show its unread bytes without consuming
// them and can be rewound, so a request body can be read more than once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bytes/io.h"
#include "errors/error.h"

namespace ostrel::bytes {

// A reader whose remaining bytes can be inspected and which can start over.
class Seekabler : public io::Reader {
 public:
  // The unread bytes; the position does not move.
  virtual std::string_view Bytes() const = 0;
  virtual error SeekToBegin() = 0;
};

class SeekableCloser : public Seekabler, public io::Closer {};

class Reader : public SeekableCloser {
 public:
  // Shares b; the bytes are never copied or changed.
  explicit Reader(std::shared_ptr<const std::string> b);
  // Reads a text held elsewhere, which must outlive the reader.
  explicit Reader(std::string_view b) : b_(b) {}

  // The number of unread bytes.
  size_t Len() const;
  std::string_view Bytes() const override;
  error SeekToBegin() override;

  struct SeekResult {
    int64_t off = 0;
    error err;
  };
  // whence 0: from the start, 1: from the position, 2: from the end. A negative
  // target or another whence fails with EINVAL; a target past the end stops
  // at the end.
  SeekResult Seek(int64_t offset, int whence);

  io::Result Read(std::span<char> p) override;
  error Close() override { return {}; }

 private:
  std::shared_ptr<const std::string> hold_;
  std::string_view b_;
  int64_t off_ = 0;
};

}  // namespace ostrel::bytes
