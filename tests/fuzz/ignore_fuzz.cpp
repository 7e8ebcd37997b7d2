// Ignore files: the bounded line reader (whatever sizes the reads come in),
// the shell-pattern check, the conversion to expressions and matching. An
// ignore file loaded from disk gives the rules its lines give in memory.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bytes/io.h"
#include "ignore/convert.h"
#include "ignore/ignore.h"
#include "ignore/lines.h"
#include "ignore/shellmatch.h"

namespace ignore = ostrel::ignore;
namespace io = ostrel::io;

namespace {

class ShortReader : public io::Reader {
 public:
  ShortReader(std::string_view s, size_t step) : s_(s), step_(step) {}
  io::Result Read(std::span<char> buf) override {
    if (off_ == s_.size()) return {0, io::ErrEOF};
    size_t n = std::min({step_, buf.size(), s_.size() - off_});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }

 private:
  std::string_view s_;
  size_t step_;
  size_t off_ = 0;
};

std::string trimSpace(std::string s) {
  const char* ws = " \t\n\v\f\r";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int lineLenMax = in.ConsumeIntegralInRange<int>(-1, 80);
  size_t step = in.ConsumeIntegralInRange<size_t>(1, 9);
  std::vector<std::string> paths;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 4); n > 0; n--) paths.push_back(in.ConsumeRandomLengthString(40));
  std::string file = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> whole, pieces;
  io::StringReader r1(file);
  ShortReader r2(file, step);
  ostrel::error e1 = ignore::ReadLines(r1, lineLenMax, &whole);
  ostrel::error e2 = ignore::ReadLines(r2, lineLenMax, &pieces);
  if (!(e1 == e2) || (!e1 && whole != pieces)) std::abort();

  std::vector<std::string> lines;
  io::StringReader r3(file);
  if (ignore::ReadLines(r3, 0, &lines)) return 0;
  std::vector<std::string> patterns;
  for (const auto& l : lines) {
    std::string t = trimSpace(l);
    if (!t.empty() && t[0] != '#') patterns.push_back(t);
    (void)ignore::ShellMatch(t, t);
    (void)ignore::ConvertPattern(t);
  }

  ignore::Ignore rules;
  ostrel::error err = ignore::NewIgnore("/r", patterns, &rules);

  static int fd = memfd_create("ignore", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size())) std::abort();
  ignore::Ignore loaded;
  ostrel::error loadErr = ignore::New("/r", "/proc/self/fd/" + std::to_string(fd), &loaded);
  if (bool(err) != bool(loadErr)) std::abort();
  if (err) return 0;
  if (rules.Patterns.size() != loaded.Patterns.size() || rules.PatternsNon.size() != loaded.PatternsNon.size())
    std::abort();

  for (const auto& p : paths) {
    for (const std::string& full : {"/r/" + p, "/r" + p, p}) {
      auto [ignored, merr] = rules.Match(full, nullptr);
      auto [again, aerr] = loaded.Match(full, nullptr);
      if (ignored != again || !(merr == aerr)) std::abort();
    }
  }
  if (rules.Match("/r", nullptr).second) std::abort();
  return 0;
}
