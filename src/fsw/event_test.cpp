/*
 * Checks the text form of Event: the quoted path of dir and name (quotes, backslashes and newlines
 * escaped), the mask in hex, then after "==" the names of its set bits in table order, any unnamed
 * bits in hex, then the cookie. A zero mask gets no names.
 */
#include "fsw/event.h"

#include <gtest/gtest.h>

namespace ostrel::fsw {
namespace {

TEST(Event, String) {
  // Event fields are given in constructor order: mask, cookie, wd, dir, name. An empty name leaves
  // the path ending in "/".
  struct Case {
    Event ev;
    std::string want;
  } cases[] = {
      {{0x2, 0, 1, "/data", "a.txt"}, R"("/data/a.txt": 0x2 == IN_MODIFY 0)"},
      {{0x40000100, 0, 1, "/data/dir", "new"}, R"("/data/dir/new": 0x40000100 == IN_CREATE|IN_ISDIR 0)"},
      {{0x1000000, 0, 1, "/d", "x"}, R"("/d/x": 0x1000000 == 0x1000000 0)"},
      {{0, 0, 1, "/d", "x"}, R"("/d/x": 0x0 0)"},
      // Table order, not bit order; leftovers after the names.
      {{0x40000040 | 0x1000002, 42, 1, "/d", "x"}, R"("/d/x": 0x41000042 == IN_MODIFY|IN_MOVED_FROM|IN_ISDIR|0x1000000 42)"},
      {{0x1 | 0x4 | 0x8 | 0x10 | 0x20, 0, 1, "/d", "x"},
       R"("/d/x": 0x3d == IN_ACCESS|IN_ATTRIB|IN_CLOSE_NOWRITE|IN_CLOSE_WRITE|IN_OPEN 0)"},
      {{0x4000, 0, -1, "/data", ""}, R"("/data/": 0x4000 == IN_Q_OVERFLOW 0)"},
      {{0x8000 | 0x2000, 0, 3, "/d", ""}, R"("/d/": 0xa000 == IN_IGNORED|IN_UNMOUNT 0)"},
      {{0x200 | 0x400 | 0x80 | 0x800, 7, 3, "/d", "q"},
       R"("/d/q": 0xe80 == IN_DELETE|IN_DELETE_SELF|IN_MOVED_TO|IN_MOVE_SELF 7)"},
      {{0x2, 0, 1, "/d", "a\"b\\c\n"}, R"("/d/a\"b\\c\n": 0x2 == IN_MODIFY 0)"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every case is checked even after one fails.
  for (const Case& c : cases) EXPECT_EQ(c.ev.String(), c.want);
}

}  // namespace
}  // namespace ostrel::fsw
