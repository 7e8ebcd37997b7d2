/*
 * Tests the ignore package end to end. It covers pattern conversion against exact expressions,
 * matching of root-relative paths under the root "/r", the root boundary, rejection of malformed
 * patterns with their messages, and reading rules from a real file in a temporary directory.
 */
#include "ignore/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ignore/convert.h"
#include "ignore/lines.h"

namespace ostrel::ignore {
namespace {

// Each expected string is the exact RE2 source, so any change in escaping, prefixes or star
// handling shows here.
TEST(ConvertPattern, Table) {
  struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"*.log", "(.*/)?[^/]*\\.log(/.*)?"},
      {"/build/", "\\A/build/.*"},
      {"/build", "\\A/build(/.*)?"},
      {"tmp/", "(.*/)?tmp/.*"},
      {"doc/*.md", "(.*/)?doc/[^/]*\\.md(/.*)?"},
      {"/x/**/y", "\\A/x/.*/y(/.*)?"},
      {"a\\*b", "(.*/)?a\\*b(/.*)?"},
      {"a//b", "(.*/)?a/b(/.*)?"},
      {"a$b+c", "(.*/)?a\\$b\\+c(/.*)?"},
      {"[ab]?(x|y)", "(.*/)?[ab]?(x|y)(/.*)?"},
      {"/", "\\A/.*"},
  };
  for (auto& c : cases) EXPECT_EQ(ConvertPattern(c.pattern), c.want) << c.pattern;
}

// Matches paths below /r against a rule set made of the given patterns.
bool Ignored(const std::vector<std::string>& patterns, const std::string& rel) {
  Ignore ig;
  // Each call builds a fresh rule set, so cases never share patterns.
  error err = NewIgnore("/r", patterns, &ig);
  EXPECT_FALSE(err) << err.Error();
  // rel starts with "/", so "/r" + rel always lies under the root.
  auto [matched, merr] = ig.Match("/r" + rel, nullptr);
  EXPECT_FALSE(merr) << rel;
  return matched;
}

// Several cases pin down results that follow from searching rather than full matching. For
// example, "/build" also ignores "/buildings/x", because only the start of the expression is
// anchored.
TEST(Match, Table) {
  struct {
    std::vector<std::string> patterns;
    const char* rel;
    bool want;
  } cases[] = {
      {{"*.log"}, "/a.log", true},
      {{"*.log"}, "/x/y/a.log", true},
      {{"*.log"}, "/a.log.bak", true},  // searched, not anchored at the end
      {{"*.log"}, "/x.logs/readme", true},
      {{"*.log"}, "/alog", false},
      {{"*.log"}, "/\xff\xfe.log", true},  // names need not be UTF-8
      {{".git"}, "/a/.gitignore", true},
      {{"/build"}, "/buildings/x", true},
      {{"/build"}, "/x/build", false},  // a leading "/" anchors at the root
      {{"/build/"}, "/build/a/b", true},
      {{"/build/"}, "/build", false},
      {{"tmp/"}, "/tmp/a", true},
      {{"tmp/"}, "/x/mytmp/a", true},
      {{"tmp/"}, "/tmp", false},  // a file named tmp
      {{"doc/*.md"}, "/doc/a.md", true},
      {{"doc/*.md"}, "/doc/sub/a.md", false},
      {{"/x/**/y"}, "/x/a/b/y/z", true},
      {{"a\\*b"}, "/a*b", true},
      {{"a\\*b"}, "/axb", false},
      {{"ab?c"}, "/ac", true},  // "?" keeps its meaning in the expression
      {{"*.log", "!keep.log"}, "/keep.log", false},
      {{"!keep.log", "*.log"}, "/keep.log", false},
      {{"!keep.log", "*.log"}, "/debug.log", true},
      {{"\\!x"}, "/!x", true},
      {{"!x"}, "/!x", false},
      {{"/"}, "/anything", true},
  };
  for (auto& c : cases) {
    std::string desc = ::testing::PrintToString(c.patterns) + " " + c.rel;
    EXPECT_EQ(Ignored(c.patterns, c.rel), c.want) << desc;
  }
}

TEST(Match, PathsOutsideTheRoot) {
  Ignore ig;
  // A trailing "/" on the root is dropped, so the stored root is "/r".
  ASSERT_FALSE(NewIgnore("/r/", {"*"}, &ig));
  EXPECT_EQ(ig.Root, "/r");
  EXPECT_EQ(ig.Match("/other/a", nullptr).second, EPath);
  // Shares the prefix "/r" but has no "/" right after it, so it is outside the root.
  EXPECT_EQ(ig.Match("/rx/a", nullptr).second, EPath);
  // The root itself becomes the relative path "/", which "*" matches.
  EXPECT_EQ(ig.Match("/r", nullptr), std::make_pair(true, error()));
  Ignore top;
  // With root "/", every absolute path is under it, and "/a" anchors at the top.
  ASSERT_FALSE(NewIgnore("/", {"/a"}, &top));
  EXPECT_TRUE(top.Match("/a/b", nullptr).first);
}

TEST(NewIgnore, RejectsMalformedPatterns) {
  struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"[", "[ invalid: syntax error in pattern"},
      {"x[", "x[ invalid: syntax error in pattern"},  // checked past the first mismatch with test
      {"a\\", "a\\ invalid: syntax error in pattern"},
      {"(", "( invalid: missing ): (.*/)?((/.*)?"},  // a valid glob whose expression does not compile
  };
  for (auto& c : cases) {
    Ignore ig;
    // The valid "ok" placed before each bad pattern shows that one bad pattern fails the whole
    // set.
    error err = NewIgnore("/r", {"ok", c.pattern}, &ig);
    ASSERT_TRUE(err) << c.pattern;
    EXPECT_EQ(err.Error(), c.want);
  }
}

// Each test gets its own directory, made by mkdtemp and removed afterwards. Write always writes
// the same ".ignore" file in that directory.
class IgnoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ignore_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& body) {
    std::string f = dir_ + "/.ignore";
    // Writes the bytes exactly as given, so "\r\n" line ends reach the reader unchanged.
    std::ofstream(f, std::ios::binary) << body;
    return f;
  }
  std::string dir_;
};

TEST_F(IgnoreFileTest, CommentsBlanksAndTrimming) {
  Ignore ig;
  // The file holds a comment, an empty line, a spaces-only line, a padded "tmp/" ending in "\r\n",
  // a quoted "!", a negation and a last line without a line end. Three plain patterns and one
  // negated pattern result.
  ASSERT_FALSE(New(dir_, Write("# *.txt\n\n   \n  tmp/  \r\n\\!x\n!keep\n*.o"), &ig));
  EXPECT_EQ(ig.Patterns.size(), 3u);
  EXPECT_EQ(ig.PatternsNon.size(), 1u);
  // The reader dropped the "\r" and trimming removed the spaces, so the first pattern is exactly
  // "tmp/".
  EXPECT_EQ(ig.Patterns[0]->pattern(), "(.*/)?tmp/.*");
  // The commented-out "*.txt" is not a rule.
  EXPECT_FALSE(ig.Match(dir_ + "/a.txt", nullptr).first);
  // "\!x" became the plain pattern "!x", not a negation.
  EXPECT_TRUE(ig.Match(dir_ + "/!x", nullptr).first);
}

TEST_F(IgnoreFileTest, ReadFailuresAreReturned) {
  Ignore ig;
  // 5000 bytes exceed the 4096-byte default limit that New uses.
  EXPECT_EQ(New(dir_, Write(std::string(5000, 'a') + "\n"), &ig), ErrLineLength);
  error err = New(dir_, dir_ + "/missing", &ig);
  // The open error carries the operation, the path and the system message.
  EXPECT_EQ(err.Error(), "open " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace ostrel::ignore
