// Byte counts for people: "847 B", "2.7 KiB", "1.0 GiB".
#pragma once

#include <string>

namespace ostrel::fmt {

// Whole bytes below 1 KiB; above, one decimal in the largest binary unit
// (up to TiB) that keeps the number at 1 or more.
std::string ByteSize(double bytes);

}  // namespace ostrel::fmt
