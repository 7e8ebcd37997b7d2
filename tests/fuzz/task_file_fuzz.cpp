// Task files: comment stripping and the decoding into the task's fields.
// Stripping keeps every line and only ever cuts a line short; loading the
// same bytes from a file gives exactly what decoding them in memory gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cc/load.h"

namespace cc = ostrel::cc;

namespace {

struct Task {
  std::string src, dest;
  int64_t deletable = 0, ignoreDirStructure = 0, debugLevel = 0;
  bool flag = false;
};

std::vector<cc::Field> fieldsOf(Task& t) {
  return {{"src", &t.src},
          {"dest", &t.dest},
          {"deletable", &t.deletable},
          {"ignore_dir_structure", &t.ignoreDirStructure},
          {"debug_level", &t.debugLevel},
          {"Flag", &t.flag}};
}

bool same(const Task& a, const Task& b) {
  return a.src == b.src && a.dest == b.dest && a.deletable == b.deletable &&
         a.ignoreDirStructure == b.ignoreDirStructure && a.debugLevel == b.debugLevel && a.flag == b.flag;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string stripped = cc::trimComments(text);
  auto in = lines(text), out = lines(stripped);
  if (in.size() != out.size()) std::abort();
  for (size_t i = 0; i < in.size(); i++)
    if (in[i].substr(0, out[i].size()) != out[i]) std::abort();

  Task fromMemory;
  ostrel::error memErr = cc::DecodeJSON(stripped, fieldsOf(fromMemory));

  // The same bytes through the file reader.
  static int fd = memfd_create("task", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  Task fromFile;
  ostrel::error fileErr = cc::LoadFile(fieldsOf(fromFile), "/proc/self/fd/" + std::to_string(fd));
  if (bool(memErr) != bool(fileErr) || !same(fromMemory, fromFile)) std::abort();
  if (memErr && memErr.Error() != fileErr.Error()) std::abort();
  return 0;
}
