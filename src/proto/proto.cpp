/*
 * Defines the sentinel errors and builds local etags from a size and an edit time.
 */
#include "proto/proto.h"

namespace ostrel::proto {

const error ErrNoSuchEntry = errors::Errno(2);
const error ErrFileEditing = errors::Errno(11);
const error ErrEntryExists = errors::Errno(17);
const error ErrPartialOK = errors::New("partial ok");

namespace {
std::string Base36(uint64_t v) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // The do-while makes zero give "0"; each digit is prepended, so 36 gives "10".
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}
}  // namespace

std::string EtagOf(int64_t fsize, int64_t editTime) {
  // Negative inputs wrap to large unsigned values before encoding.
  return Base36(static_cast<uint64_t>(fsize)) + "/" + Base36(static_cast<uint64_t>(editTime));
}

}  // namespace ostrel::proto
