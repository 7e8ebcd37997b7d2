// The inotify record decoder over a real watch table. The first byte chooses
// how the rest is read: as raw kernel records (lengths and all), or as a
// script of plausible records over the known watches and names, which
// reaches the rename pairing, subtree removal and overflow rescans.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fsw/event.h"
#include "fsw/watcher.h"
#include "log/log.h"

namespace fsw = ostrel::fsw;

namespace {

class NullSink : public ostrel::log::Sink {
 public:
  ostrel::error Write(std::string_view) override { return {}; }
};

// The watched tree w (with a/b/d, c and in/deep) inside a private directory
// that is also the watcher's Root, removed at exit. Records may name the Root
// itself (watch -1), so it must hold nothing but the tree.
struct Tree {
  std::string top, root;
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsw-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    top = tmpl;
    root = top + "/w";
    for (const char* d : {"a/b/d", "c", "in/deep"}) std::filesystem::create_directories(root + "/" + d);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};

std::string record(int wd, uint32_t mask, uint32_t cookie, const std::string& name, size_t pad) {
  uint32_t h[4] = {static_cast<uint32_t>(wd), mask, cookie, static_cast<uint32_t>(name.empty() ? 0 : name.size() + pad)};
  std::string r(reinterpret_cast<const char*>(h), sizeof h);
  if (!name.empty()) r += name + std::string(pad, '\0');
  return r;
}

const uint32_t kMasks[] = {
    fsw::kModify, fsw::kCreate,    fsw::kDelete,   fsw::kMovedFrom, fsw::kMovedTo, fsw::kDeleteSelf,
    fsw::kMoveSelf, fsw::kOverflow, fsw::kIgnored, 0x4 /* attrib */, 0x2000 /* unmount */};
const char* kNames[] = {"a", "b", "c", "d", "in", "deep", "z", "f", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static NullSink sink;
  ostrel::log::Std().SetOutput(&sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  std::unique_ptr<fsw::Watcher> w;
  if (fsw::Open(tree.root, &w)) std::abort();

  FuzzedDataProvider in(data, size);
  std::string records;
  if (in.ConsumeBool()) {
    records = in.ConsumeRemainingBytesAsString();
  } else {
    std::vector<int> wds = w->Watches();
    wds.push_back(-1);
    while (in.remaining_bytes() > 0) {
      int wd = in.ConsumeBool() ? wds[in.ConsumeIntegralInRange<size_t>(0, wds.size() - 1)] : in.ConsumeIntegral<int>();
      uint32_t mask = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : kMasks[in.ConsumeIntegralInRange<size_t>(0, std::size(kMasks) - 1)];
      if (in.ConsumeBool()) mask |= fsw::kIsDir;
      uint32_t cookie = in.ConsumeIntegralInRange<uint32_t>(0, 3);
      std::string name = in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]
                                          : in.ConsumeRandomLengthString(32);
      records += record(wd, mask, cookie, name, in.ConsumeIntegralInRange<size_t>(0, 16));
    }
  }

  // The kernel never names ".."; with it a created directory would make the
  // watcher walk the file system outside the private tree.
  if (records.find("..") != std::string::npos) return 0;

  size_t events = 0;
  w->Feed(records, [&](const fsw::Event& ev) {
    events++;
    // Every path an event carries lies in the tree or is the root's parent.
    std::string p = ev.Path();
    if (p.compare(0, w->Root().size(), w->Root()) != 0) std::abort();
    (void)ev.String();
  });

  // The table stays a tree: every watch resolves (or is cut off) without a loop.
  for (int wd : w->Watches()) {
    auto p = w->Resolve(wd);
    if (p && p->compare(0, w->Root().size(), w->Root()) != 0) std::abort();
  }
  (void)events;
  return 0;
}
