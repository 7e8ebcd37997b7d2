/*
 * Checks the run and line joining styles, every Sprintf verb with its mismatch reports, and
 * ByteSize's unit steps and rounding, mostly through tables.
 */
#include "fmt/fmt.h"
#include "fmt/bytesize.h"

#include <gtest/gtest.h>

namespace ostrel::fmt {
namespace {

TEST(Fmt, RunAndLineStyles) {
  // Run style puts a space only between two non-strings.
  EXPECT_EQ(Sprint({"a", "b", 1, 2, "c", 3}), "ab1 2c3");
  // Line style spaces every pair, strings included, and booleans print as true and false.
  EXPECT_EQ(Sprintln({"a", "b", 1, true}), "a b 1 true\n");
  EXPECT_EQ(Sprintln({}), "\n");
  // An error operand is not a string kind, so a space still separates "boom" and 7.
  EXPECT_EQ(Sprint({errors::New("boom"), 7}), "boom 7");
}

TEST(Fmt, Verbs) {
  struct Case {
    std::string format;
    Args args;
    std::string want;
  } cases[] = {
      {"%v and %s", {"x", errors::New("e")}, "x and e"},
      {"%d%%", {42}, "42%"},
      {"%q", {std::string("a\"b\\c\n\x01")}, "\"a\\\"b\\\\c\\n\\x01\""},
      {"%#x", {0x40000100u}, "0x40000100"},
      {"%x", {255}, "ff"},
      {"%v %v", {1}, "1 %!v(MISSING)"},
      {"%v", {1, 2}, "1%!(EXTRA 2)"},
      {"%v", {int64_t(-5)}, "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

}  // namespace
}  // namespace ostrel::fmt

namespace ostrel::fmt {
namespace {

TEST(ByteSize, UnitsAndRounding) {
  struct {
    double bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},   {1024.0 * 1024 * 1024, "1.0 GiB"}, {1024.0 * 1024 * 1024 * 1024 * 2048, "2048.0 TiB"},
  };
  // The last case is 2^51 bytes. Division stops at TiB after four steps, which leaves 2048.0.
  for (const auto& c : cases) EXPECT_EQ(ByteSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace ostrel::fmt
