/*
 * Builds trees in a fresh temporary directory per test. The tests check walk order, SkipDir, how
 * failures reach the visitor, the three link modes with cycles, a root given as a link, ReadDir's
 * link handling, and that large shared listings stay complete and ordered.
 */
#include "path/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrel::path {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX with a unique suffix and creates the directory; TearDown removes it
    // with everything in it.
    char tmpl[] = "/tmp/path_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  void File(const std::string& rel, const std::string& body = "x") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << body;
  }
  // target is stored as given, so a relative target resolves from the link's own directory: "..",
  // placed in d, leads back to the root.
  void Link(const std::string& target, const std::string& rel) { fs::create_symlink(target, root_ + "/" + rel); }

  // Every path presented, relative to the root ("." for the root), with a
  // type letter: d directory, f file, l link.
  std::vector<std::string> Visits(error (*walk)(const std::string&, const WalkFn&), error* result = nullptr) {
    std::vector<std::string> seen;
    error err = walk(root_, [&](const std::string& p, const FileInfo* info, const error& e) -> error {
      if (e) return e;
      std::string rel = p == root_ ? "." : p.substr(root_.size() + 1);
      seen.push_back(rel + (info->IsDir() ? " d" : info->IsSymlink() ? " l" : " f"));
      return {};
    });
    if (result) *result = err;
    return seen;
  }

  std::string root_;
};

TEST_F(WalkTest, DepthFirstInByteOrderOfNames) {
  File("a/b.txt");
  File("a.txt");
  File("b/c");
  File("Z");
  File("\xff");
  File("b/c-d/e");
  // Siblings sort byte-wise: "Z" before "a", "a" before "a.txt", "c" before "c-d", and byte 0xff
  // last. A directory's contents come right after it, before its next sibling.
  std::vector<std::string> want = {". d", "Z f", "a d", "a/b.txt f", "a.txt f", "b d",
                                   "b/c f", "b/c-d d", "b/c-d/e f", "\xff f"};
  EXPECT_EQ(Visits(Walk), want);
}

TEST_F(WalkTest, SkipDirPrunesADirectoryButEndsTheWalkForAFile) {
  File("a/x");
  File("b");
  File("c");
  std::vector<std::string> seen;
  auto visitor = [&](const char* skip) {
    // skip is copied because the outer lambda returns before the walk runs; seen and the fixture
    // are reached by reference.
    return [&, skip](const std::string& p, const FileInfo*, const error&) -> error {
      seen.push_back(p.substr(root_.size()));
      return p == root_ + skip ? SkipDir : error();
    };
  };
  // Skipping a prunes a/x, but b and c are still visited and the walk succeeds.
  EXPECT_FALSE(Walk(root_, visitor("/a")));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/a", "/b", "/c"}));
  seen.clear();
  // SkipDir on the file b ends the walk there and is returned, so c is never visited.
  EXPECT_EQ(Walk(root_, visitor("/b")), SkipDir);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/a", "/a/x", "/b"}));
}

TEST_F(WalkTest, RootAndListingFailuresReachTheVisitor) {
  std::vector<std::string> calls;
  error stop = errors::New("stop");
  auto visitor = [&](const std::string& p, const FileInfo* info, const error& e) -> error {
    calls.push_back(p.substr(root_.size()) + (info ? "" : " noinfo") + (e ? " err:" + e.Error() : ""));
    if (e) return stop;
    // The directory vanishes between being presented and being listed.
    if (p == root_ + "/gone") fs::remove(p);
    return {};
  };
  // Walk examines its root with lstat, so a missing root gives one call with no info and that
  // error; Walk returns whatever that call returns.
  EXPECT_EQ(Walk(root_ + "/missing", visitor), stop);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "/missing noinfo err:lstat " + root_ + "/missing: no such file or directory");

  calls.clear();
  fs::create_directory(root_ + "/gone");
  File("later");
  // gone is presented, removed by the visitor, then fails to open, so a second call carries the
  // error; returning stop leaves "later" unvisited.
  EXPECT_EQ(Walk(root_, visitor), stop);
  EXPECT_EQ(calls, (std::vector<std::string>{"", "/gone", "/gone err:open " + root_ + "/gone: no such file or directory"}));
}

TEST_F(WalkTest, SymlinkModesAndCycles) {
  File("d/f");
  File("x");
  Link("d", "ld");
  Link("x", "lf");
  Link("nowhere", "dangling");
  Link("..", "d/up");  // a cycle back to the root
  struct {
    const char* name;
    error (*walk)(const std::string&, const WalkFn&);
    std::vector<std::string> want;
  } cases[] = {
      {"Walk", Walk, {". d", "d d", "d/f f", "d/up l", "dangling l", "ld l", "lf l", "x f"}},
      {"WalkFollowSymlink",
       WalkFollowSymlink,
       {". d", "d d", "d/f f", "d/up d", "dangling l", "ld d", "ld/f f", "ld/up d", "lf f", "x f"}},
      {"WalkFollowDirSymlink",
       WalkFollowDirSymlink,
       {". d", "d d", "d/f f", "d/up d", "dangling l", "ld d", "ld/f f", "ld/up d", "lf l", "x f"}},
  };
  // Without following, every link shows as l. When following, d/up and ld/up lead to the root,
  // which is on the path, so they show as directories but are not entered. ld repeats d's contents
  // because only the current path is tracked, and lf is followed only by WalkFollowSymlink.
  for (auto& c : cases) EXPECT_EQ(Visits(c.walk), c.want) << c.name;

  // A cycle that does not pass through the root: a/b/back -> a.
  File("a/b/y");
  // back leads to a, which is on the path when back is reached, so back is presented but nothing
  // below it is.
  Link("..", "a/b/back");
  error err;
  auto seen = Visits(WalkFollowSymlink, &err);
  EXPECT_FALSE(err);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a/b/back d"), seen.end());
  for (auto& s : seen) EXPECT_EQ(s.find("a/b/back/"), std::string::npos) << s;
}

TEST_F(WalkTest, RootGivenAsLink) {
  File("real/f");
  Link("real", "root");
  std::string linkRoot = root_ + "/root";
  auto count = [&](error (*walk)(const std::string&, const WalkFn&)) {
    int n = 0;
    walk(linkRoot, [&](const std::string&, const FileInfo* info, const error&) -> error {
      n += info && info->IsRegular();
      return {};
    });
    return n;
  };
  // Walk takes the root link as a link and does not descend; both following modes reach real/f
  // through it.
  EXPECT_EQ(count(Walk), 0);
  EXPECT_EQ(count(WalkFollowSymlink), 1);
  EXPECT_EQ(count(WalkFollowDirSymlink), 1);
}

TEST_F(WalkTest, ReadDirKeepsLinkNamesAndDanglingLinks) {
  File("t");
  Link("t", "l");
  Link("missing", "m");
  std::vector<FileInfo> list;
  ASSERT_FALSE(ReadDir(root_, 1, &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "l");
  // Mode 1 gives l its target's information: a regular file of 1 byte, the body "x".
  EXPECT_TRUE(list[0].IsRegular());
  EXPECT_EQ(list[0].size, 1);
  EXPECT_EQ(list[1].name, "m");
  EXPECT_TRUE(list[1].IsSymlink());
  ASSERT_FALSE(ReadDir(root_, 2, &list));
  // Mode 2 follows only links to directories, so l stays a link.
  EXPECT_TRUE(list[0].IsSymlink());
  EXPECT_TRUE(ReadDir(root_ + "/t", 0, &list));
}

}  // namespace
}  // namespace ostrel::path

namespace ostrel::path {
namespace {

TEST_F(WalkTest, LargeDirectoriesAreListedInFullAndInOrder) {
  // Large enough for the listing to be shared between threads.
  const int n = 500;
  std::vector<std::string> want = {". d", "big d"};
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back("f" + std::to_string(i));
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    // File fN holds N bytes, so a size checked against its own name shows that each entry got its
    // own information.
    File("big/" + name, std::string(std::stoi(name.substr(1)), 'x'));
    want.push_back("big/" + name + " f");
  }
  // The 500 entries exceed kShareFrom (64), so on a machine with spare hardware threads big is
  // listed through the pool.
  EXPECT_EQ(Visits(WalkFollowSymlink), want);

  std::vector<FileInfo> list;
  // ReadDir never shares, so this checks the single-thread path against the same tree.
  ASSERT_FALSE(ReadDir(root_ + "/big", 0, &list));
  ASSERT_EQ(list.size(), static_cast<size_t>(n));
  for (auto& fi : list) EXPECT_EQ(fi.size, std::stoi(fi.name.substr(1))) << fi.name;
  int sizes = 0;
  ASSERT_FALSE(Walk(root_, [&](const std::string& p, const FileInfo* info, const error&) -> error {
    if (info->IsRegular()) {
      EXPECT_EQ(info->size, std::stoi(p.substr(p.rfind('/') + 2))) << p;
      sizes++;
    }
    return {};
  }));
  EXPECT_EQ(sizes, n);
}

}  // namespace
}  // namespace ostrel::path
