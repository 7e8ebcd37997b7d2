// Prints the content etag of each file named on the command line, one per
// line. Used by run.sh to time StreamEtag on a large file.
//
//   etag_file FILE...
//   etag_file --speed [portable]   SHA-1 throughput on a buffer in memory,
//                                  in MB/s (the portable block function on
//                                  request)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "etag/etag.h"

namespace {

class FdReader : public ostrel::io::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ostrel::io::Result Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, ostrel::io::ErrEOF};
      if (errno != EINTR) return {0, ostrel::errors::Syscall("read", errno)};
    }
  }

 private:
  int fd_;
};

double userSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
}

// Hashes a 1 MiB buffer over and over for about three seconds of user CPU
// time, the way `openssl speed -bytes 1048576 sha1` measures.
int speed(bool portable) {
  namespace sha1 = ostrel::etag::sha1;
  std::vector<char> buf(1 << 20, 'x');
  sha1::Digest d(portable ? sha1::BlockPortable : sha1::BestBlock());
  const double start = userSeconds();
  double seconds = 0;
  int64_t bytes = 0;
  while (seconds < 3) {
    for (int i = 0; i < 64; i++) d.Write(buf);
    bytes += int64_t(64) * int64_t(buf.size());
    seconds = userSeconds() - start;
  }
  std::printf("%.1f\n", double(bytes) / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE... | --speed [portable]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--speed") == 0) return speed(argc > 2 && std::strcmp(argv[2], "portable") == 0);
  int status = 0;
  for (int i = 1; i < argc; i++) {
    int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[i]);
      status = 1;
      continue;
    }
    FdReader r(fd);
    std::string etag = ostrel::etag::StreamEtag(r);
    ::close(fd);
    if (etag.empty()) {
      std::fprintf(stderr, "%s: read failed\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", etag.c_str(), argv[i]);
  }
  return status;
}
