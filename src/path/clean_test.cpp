/*
 * Checks Clean against a table of inputs, Abs against the working directory, and Join's reuse of a
 * trailing slash.
 */
#include "path/clean.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel::path {
namespace {

TEST(Clean, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"},   {"a/./b/.", "a/b"},
      {"/a/../..", "/"},  {"a/../..", ".."},  {"../a/../../b", "../../b"},
      {"/data/photos/../x/", "/data/x"},      {"/a/.b/..c", "/a/.b/..c"},
  };
  // The last row shows that elements merely starting with dots, such as ".b" and "..c", are kept.
  for (auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Abs, RelativeJoinsWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string out;
  ASSERT_FALSE(Abs("photos/./x/", &out));
  EXPECT_EQ(out, Clean(std::string(cwd) + "/photos/x"));
  // An empty path resolves to the cleaned working directory itself.
  ASSERT_FALSE(Abs("", &out));
  EXPECT_EQ(out, Clean(cwd));
  ASSERT_FALSE(Abs("/a//b/../c", &out));
  EXPECT_EQ(out, "/a/c");
}

TEST(Join, ReusesTrailingSlash) {
  EXPECT_EQ(Join("/a", "b"), "/a/b");
  EXPECT_EQ(Join("/a/", "b"), "/a/b");
  EXPECT_EQ(Join("/", "b"), "/b");
}

}  // namespace
}  // namespace ostrel::path
