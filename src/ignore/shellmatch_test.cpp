/*
 * Checks ShellMatch over a table of patterns and names. It includes "/" never being matched by "*"
 * or "?", multi-byte characters, classes with quoting and ranges, and malformed patterns.
 */
#include "ignore/shellmatch.h"

#include <gtest/gtest.h>

namespace ostrel::ignore {
namespace {

TEST(ShellMatch, Table) {
  struct {
    const char* pattern;
    const char* name;
    bool want;
    // When bad is set, ShellMatch must report ErrBadPattern, and want is false.
    bool bad;
  } cases[] = {
      {"test", "test", true, false},
      {"t*", "test", true, false},
      {"*", "a/b", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*b*c", "axbyc", true, false},
      {"a*b*c", "axbyc/c", false, false},
      {"*x", "xxx", true, false},
      {"t?st", "test", true, false},
      {"a?b", "a/b", false, false},
      {"?", "\xc3\xa9", true, false},  // one character, two bytes
      {"[a-c]x", "bx", true, false},
      {"[^a-c]x", "bx", false, false},
      {"[\\]]", "]", true, false},
      {"[a]]", "a]", true, false},
      {"\\*", "*", true, false},
      {"\\*", "x", false, false},
      {"", "", true, false},
      {"", "x", false, false},
      {"[", "test", false, true},
      {"[]", "]", false, true},
      {"[^]", "x", false, true},
      {"[-a]", "a", false, true},
      {"[a-]", "a", false, true},
      {"x", "y", false, false},
      {"x[", "test", false, true},  // malformed after the first mismatch
      {"*[", "test", false, true},
      {"ab\\", "ab", false, true},
  };
  for (auto& c : cases) {
    auto [matched, err] = ShellMatch(c.pattern, c.name);
    EXPECT_EQ(matched, c.want) << c.pattern << " " << c.name;
    // Compares with ErrBadPattern itself, so any other error counts as not bad.
    EXPECT_EQ(err == ErrBadPattern, c.bad) << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace ostrel::ignore
