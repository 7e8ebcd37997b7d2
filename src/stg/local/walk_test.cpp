/*
 * Tests the local walk on real trees made in a TestDir: key order and form, errors at the root, a
 * directory below the root that cannot be listed, the ignore files and the three symlink modes.
 * Keys gathers the keys a walk reports, and LinkEtag derives the expected fingerprint from stat or
 * lstat, so no etag is written out by hand.
 */
#include "stg/local/walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "errors/errors.h"
#include "stg/local/storage.h"
#include "stg/local/testdir.h"

namespace ostrel::stg::local {
namespace {

using testing::TestDir;

// Every callback must come without an error; given result, the walk's own error is handed back to
// the caller instead of being required empty.
std::vector<std::string> Keys(const std::string& dir, int mode = kSymlinkKeep, error* result = nullptr) {
  std::vector<std::string> keys;
  error err = Walk(dir, mode, [&](const proto::Entry& e, const error& werr) {
    EXPECT_FALSE(werr);
    keys.push_back(e.Key);
  });
  if (result) {
    *result = err;
  } else {
    EXPECT_FALSE(err) << err.Error();
  }
  return keys;
}

std::string LinkEtag(const std::string& p, bool follow) {
  struct stat st;
  EXPECT_EQ(follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st), 0);
  // Seconds times one billion plus the nanosecond part gives the nanosecond mtime that
  // FingerprintOf takes.
  return FingerprintOf(st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
}

TEST(LocalWalk, OrderAndKeys) {
  TestDir d;
  d.Write("a/b.txt", "1");
  d.Write("a.txt", "22");
  d.Write("b/c", "333");
  // Names sort in byte order and the walk is depth first, so directory a, a prefix of a.txt, and
  // its a/b.txt come before a.txt.
  std::vector<std::string> want = {"a/b.txt", "a.txt", "b/c"};
  EXPECT_EQ(Keys(d.path()), want);
  EXPECT_EQ(Keys(d.path() + "/"), want);  // never a leading "/"

  std::vector<proto::Entry> entries;
  ASSERT_FALSE(Walk(d.path(), 0, [&](const proto::Entry& e, const error&) { entries.push_back(e); }));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].Etag, LinkEtag(d / "b/c", true));
  EXPECT_EQ(entries[2].Etag.substr(0, 2), "3/");
}

TEST(LocalWalk, RootErrors) {
  TestDir d;
  error err;
  Keys(d / "missing", 0, &err);
  EXPECT_EQ(err.Error(), "stat " + d.path() + "/missing: no such file or directory");
  d.Write("file", "x");
  Keys(d / "file", 0, &err);
  EXPECT_EQ(err, ErrNotDirectory);
  EXPECT_EQ(err.Error(), "src must be a directory");
}

// A directory that cannot be listed (here: its contents lie beyond
// PATH_MAX, which fails for root as well) is reported through the callback
// and left out; the files after it are still walked, and the walk's result
// is that error.
TEST(LocalWalk, UnlistableDirectoryIsReportedAndPassed) {
  TestDir d;
  d.Write("a.txt", "a");
  d.Write("z.txt", "z");
  // m/qqq.../qqq... until the path is longer than PATH_MAX, made through
  // open directories, and removed the same way.
  std::vector<int> fds = {open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> names;
  const std::string q(200, 'q');
  // Each level adds 201 to the running length (200 q's and a slash), so levels are made until it
  // passes PATH_MAX plus 255, or until a directory cannot be made or opened.
  for (size_t length = d.path().size(); length <= PATH_MAX + 255 && fds.back() >= 0; length += q.size() + 1) {
    std::string name = names.empty() ? "m" : q;
    if (mkdirat(fds.back(), name.c_str(), 0777) != 0) break;
    names.push_back(name);
    fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // deep.txt is made through the deepest descriptor, since its full path is longer than PATH_MAX.
  ASSERT_GE(fds.back(), 0);
  close(openat(fds.back(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));

  std::vector<std::string> keys, failed;
  error err = Walk(d.path(), kSymlinkKeep, [&](const proto::Entry& e, const error& werr) {
    (werr ? failed : keys).push_back(e.Key);
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "z.txt"}));
  ASSERT_EQ(failed.size(), 1u);
  // Exactly one directory, somewhere under m/, is reported; nothing below it, deep.txt included,
  // is among the keys.
  EXPECT_EQ(failed[0].rfind("m/" + q, 0), 0u);
  EXPECT_EQ(errors::StripPath(err), errors::Errno(ENAMETOOLONG)) << err.Error();

  unlinkat(fds.back(), "deep.txt", 0);
  // Teardown runs deepest first: fds[i] is the directory names[i-1], closed and then removed from
  // its parent fds[i-1].
  for (size_t i = names.size(); i > 0; i--) {
    close(fds[i]);
    unlinkat(fds[i - 1], names[i - 1].c_str(), AT_REMOVEDIR);
  }
  close(fds[0]);
}

TEST(LocalWalk, IgnoreFiles) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ignoreFiles;
    std::vector<std::string> want;
  } cases[] = {
      {"no ignore file", {}, {"debug.log", "doc/a.md", "doc/sub/a.md", "keep.log", "mytmp/x", "tmp", "tmp2/tmp/y"}},
      {"patterns",
       {{".ostrelignore", "# comment\n*.log\n!keep.log\n  tmp/  \ndoc/*.md\n"}},
       {".ostrelignore", "doc/sub/a.md", "keep.log", "tmp"}},
      {"negation first", {{".ostrelignore", "!keep.log\n*.log"}}, {".ostrelignore", "doc/a.md", "doc/sub/a.md", "keep.log", "mytmp/x", "tmp", "tmp2/tmp/y"}},
      {"names itself", {{".ostrelignore", ".ostrelignore\n/doc\n!/doc/sub/a.md\n/tmp2"}},
       {"debug.log", "doc/sub/a.md", "keep.log", "mytmp/x", "tmp"}},
      {"first file wins",
       {{".ostrelignore", "*.log"}, {".ostrelignore.txt", "doc/"}},
       {".ostrelignore", ".ostrelignore.txt", "doc/a.md", "doc/sub/a.md", "mytmp/x", "tmp", "tmp2/tmp/y"}},
      {"malformed first file",
       {{".ostrelignore", "*.log\n["}, {".ostrelignore.txt", "doc/"}},
       {".ostrelignore", ".ostrelignore.txt", "debug.log", "keep.log", "mytmp/x", "tmp", "tmp2/tmp/y"}},
      {"too long a line", {{".ostrelignore", "*.log\n" + std::string(5000, 'x')}},
       {".ostrelignore", "debug.log", "doc/a.md", "doc/sub/a.md", "keep.log", "mytmp/x", "tmp", "tmp2/tmp/y"}},
      {"uncompilable", {{".ostrelignore.txt", "*.log\n(x"}},
       {".ostrelignore.txt", "debug.log", "doc/a.md", "doc/sub/a.md", "keep.log", "mytmp/x", "tmp", "tmp2/tmp/y"}},
  };
  for (auto& c : cases) {
    TestDir d;
    for (auto* f : {"debug.log", "keep.log", "tmp", "mytmp/x", "tmp2/tmp/y", "doc/a.md", "doc/sub/a.md"}) d.Write(f, "x");
    for (auto& [name, body] : c.ignoreFiles) d.Write(name, body);
    EXPECT_EQ(Keys(d.path()), c.want) << c.name;
  }
}

TEST(LocalWalk, SymlinkModes) {
  TestDir d;
  d.Write("d/f", "data");
  d.Write("x", "target bytes");
  d.Link("d", "ld");
  d.Link("x", "lf");
  d.Link("nowhere", "dangling");
  d.Link("..", "d/up");  // a cycle: not entered again
  std::string linkOwn = LinkEtag(d / "lf", false), target = LinkEtag(d / "x", true);
  std::string dangling = LinkEtag(d / "dangling", false);
  // The link's own fingerprint must differ from its target's, or the table could not tell keeping
  // lf from following it.
  ASSERT_NE(linkOwn, target);
  using KV = std::vector<std::pair<std::string, std::string>>;
  struct {
    int mode;
    KV want;  // key and etag ("" = the target's own file)
  } cases[] = {
      {kSymlinkKeep, {{"d/f", ""}, {"dangling", dangling}, {"ld/f", ""}, {"lf", linkOwn}, {"x", target}}},
      {kSymlinkSkip, {{"d/f", ""}, {"x", target}}},
      {kSymlinkFollow, {{"d/f", ""}, {"dangling", dangling}, {"ld/f", ""}, {"lf", target}, {"x", target}}},
  };
  // d/f and ld/f share d/f's fingerprint, shown as "" so one table covers both.
  std::string f = LinkEtag(d / "d/f", true);
  for (auto& c : cases) {
    KV got;
    ASSERT_FALSE(Walk(d.path(), c.mode, [&](const proto::Entry& e, const error&) {
      got.emplace_back(e.Key, e.Etag == f ? "" : e.Etag);
    }));
    // Keep mode enters ld but gives lf and dangling their own fingerprints; follow gives lf its
    // target's while dangling keeps its own; skip drops every link, ld included.
    EXPECT_EQ(got, c.want) << "mode " << c.mode;
  }

  // A root given as a link to a directory. Through up, d and ld lead back to
  // the root itself, which is not entered again.
  std::vector<std::string> viaLink = {"f", "up/dangling", "up/lf", "up/x"};
  EXPECT_EQ(Keys(d / "ld", kSymlinkKeep), viaLink);
  EXPECT_EQ(Keys(d / "ld", kSymlinkFollow), viaLink);
  // In skip mode a root that is itself a link yields no keys.
  EXPECT_EQ(Keys(d / "ld", kSymlinkSkip), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrel::stg::local
