/*
 * Divides by 1024 until the value is below 1024 or the unit reaches TiB, then prints it with that
 * unit.
 */
#include "fmt/bytesize.h"

#include <cstdio>

namespace ostrel::fmt {

std::string ByteSize(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

}  // namespace ostrel::fmt
