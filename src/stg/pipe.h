// An in-memory synchronous pipe: a write returns only when readers have taken
// all of its bytes, so nothing is buffered between the two ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "bytes/io.h"

namespace ostrel::stg {

class Pipe {
 public:
  // Blocks until every byte of buf was read or the read end was closed. After
  // CloseRead(err) writes fail with err, or with io::ErrClosedPipe when err is
  // empty; the same after CloseWrite.
  io::Result Write(std::span<const char> buf);
  // Blocks until a writer offers bytes or the write end is closed. After
  // CloseWrite(err) and once the bytes on offer are taken, reads return err,
  // or io::ErrEOF when err is empty.
  io::Result Read(std::span<char> buf);
  void CloseRead(const error& err = {});
  void CloseWrite(const error& err = {});

  // The two ends as stream interfaces.
  io::Reader& ReadEnd() { return reader_; }
  io::Writer& WriteEnd() { return writer_; }

 private:
  struct ReadSide : io::Reader {
    explicit ReadSide(Pipe* p) : p(p) {}
    io::Result Read(std::span<char> buf) override { return p->Read(buf); }
    Pipe* p;
  };
  struct WriteSide : io::Writer {
    explicit WriteSide(Pipe* p) : p(p) {}
    io::Result Write(std::span<const char> buf) override { return p->Write(buf); }
    Pipe* p;
  };

  std::mutex writeMu_;  // one write at a time
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;  // the bytes on offer
  size_t len_ = 0;
  bool readClosed_ = false, writeClosed_ = false;
  error readErr_, writeErr_;
  ReadSide reader_{this};
  WriteSide writer_{this};
};

}  // namespace ostrel::stg
