/*
 * Checks the report text for half of a 1 GiB upload after 4 s (128 MiB/s, 4s left) and for zero
 * elapsed time, where the rate is 0 and time left is "?".
 */
#include "stg/zelvane/progress.h"

#include <gtest/gtest.h>

namespace ostrel::stg::zelvane {
namespace {

TEST(Progress, Describe) {
  EXPECT_EQ(Progress::Describe("big.iso", 512 << 20, 1024 << 20, 4.0),
            "Uploading big.iso: 512.0 MiB of 1.0 GiB (50%), 128.0 MiB/s, 4s left");
  EXPECT_EQ(Progress::Describe("k", 0, 100, 0), "Uploading k: 0 B of 100 B (0%), 0 B/s, ? left");
}

}  // namespace
}  // namespace ostrel::stg::zelvane
