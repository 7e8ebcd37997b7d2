/*
 * Formats an Event for debug logs: the quoted path, the mask in hex, the names of its known bits
 * in table order with any leftover bits in hex, and the cookie.
 */
#include "fsw/event.h"

#include <iterator>

#include "fmt/fmt.h"

namespace ostrel::fsw {
namespace {

struct BitName {
  uint32_t bit;
  const char* name;
};

// The order in which String lists the bits.
constexpr BitName kBitNames[] = {
    {0x1, "IN_ACCESS"},         {0x4, "IN_ATTRIB"},      {0x10, "IN_CLOSE_NOWRITE"},
    {0x8, "IN_CLOSE_WRITE"},    {0x100, "IN_CREATE"},    {0x200, "IN_DELETE"},
    {0x400, "IN_DELETE_SELF"},  {0x2, "IN_MODIFY"},      {0x40, "IN_MOVED_FROM"},
    {0x80, "IN_MOVED_TO"},      {0x800, "IN_MOVE_SELF"}, {0x20, "IN_OPEN"},
    {0x40000000, "IN_ISDIR"},   {0x8000, "IN_IGNORED"},  {0x4000, "IN_Q_OVERFLOW"},
    {0x2000, "IN_UNMOUNT"},
};

}  // namespace

// Each known bit found is appended after a "|" and cleared from rest, so rest ends up holding only
// unnamed bits; the first "|" then becomes " == ", turning 0x40000100 into " ==
// IN_CREATE|IN_ISDIR".
std::string Event::String() const {
  std::string names;
  uint32_t rest = Mask;
  for (const BitName& b : kBitNames) {
    if (rest & b.bit) {
      names += '|';
      names += b.name;
      rest &= ~b.bit;
    }
  }
  if (rest) names += fmt::Format("|%#x", rest);
  if (!names.empty()) names.replace(0, 1, " == ");
  return fmt::Format("%q: %#x%s %d", Path(), Mask, names, Cookie);
}

}  // namespace ostrel::fsw
