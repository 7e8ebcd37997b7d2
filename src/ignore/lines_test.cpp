/*
 * Tests ReadLines with a reader that hands out at most three bytes per call. It covers line ends,
 * "\r\n" stripping, the length limit at its edges, and passing a reader's own error through.
 */
#include "ignore/lines.h"

#include <gtest/gtest.h>

namespace ostrel::ignore {
namespace {

// Hands out its text a few bytes at a time, so lines cross read boundaries.
class TrickleReader : public io::Reader {
 public:
  explicit TrickleReader(std::string s) : s_(std::move(s)) {}
  io::Result Read(std::span<char> buf) override {
    if (off_ >= s_.size()) return {0, io::ErrEOF};
    // At most three bytes per call, so a long line spans many reads and the limit must hold across
    // them.
    size_t n = std::min({buf.size(), s_.size() - off_, size_t{3}});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(ReadLines, Table) {
  using Lines = std::vector<std::string>;
  struct {
    std::string in;
    int max;
    Lines want;
    // When set, only the error is checked, not any lines read before it.
    bool tooLong;
  } cases[] = {
      {"", 0, {}, false},
      {"a", 0, {"a"}, false},
      {"a\nb\n", 0, {"a", "b"}, false},
      {"a\r\nb\r\n\r\n", 0, {"a", "b", ""}, false},
      {"a\rb\n", 0, {"a\rb"}, false},
      {std::string(15, 'x') + "\n", 16, {std::string(15, 'x')}, false},  // fits with its "\n"
      {std::string(16, 'x') + "\n", 16, {}, true},
      {std::string(14, 'x') + "\r\n", 16, {std::string(14, 'x')}, false},
      {std::string(15, 'x') + "\r\n", 16, {}, true},
      {std::string(15, 'x') + "\n", 4, {std::string(15, 'x')}, false},  // never below 16
      {std::string(4095, 'x') + "\n", 0, {std::string(4095, 'x')}, false},
      {"short\n" + std::string(5000, 'x') + "\n", 0, {}, true},
  };
  for (auto& c : cases) {
    TrickleReader r(c.in);
    Lines got;
    error err = ReadLines(r, c.max, &got);
    if (c.tooLong) {
      // The input size tells the failing cases apart in the message.
      EXPECT_EQ(err, ErrLineLength) << c.in.size();
      continue;
    }
    EXPECT_FALSE(err) << err.Error();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReadLines, ReaderErrorsPassThrough) {
  // Fails on its first call. ReadLines must return this very error rather than treat it as the end
  // of input.
  struct Failing : io::Reader {
    error e = errors::New("boom");
    io::Result Read(std::span<char>) override { return {0, e}; }
  } r;
  std::vector<std::string> got;
  EXPECT_EQ(ReadLines(r, 0, &got), r.e);
}

}  // namespace
}  // namespace ostrel::ignore
