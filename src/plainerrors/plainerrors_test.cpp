/*
 * Checks that ErrorDetail joins arguments in run style and that a whole leading text becomes
 * LogMessage's method.
 */
#include "plainerrors/plainerrors.h"

#include <gtest/gtest.h>

namespace ostrel::plainerrors {
namespace {

TEST(PlainErrors, RunStyleAndWholeMethod) {
  error root = errors::New("boom");
  error inner = errors::Info(root, "read").Detail(root);
  auto r = Info(inner, "config.Load failed:", "task.json", 1, 2).Detail(inner);
  std::string d = r.ErrorDetail();
  // No space separates two texts or a text and a number, only two numbers: "task.json1 2".
  EXPECT_EQ(d.substr(0, d.find('\n')), " ==> boom ~ config.Load failed:task.json1 2");
  EXPECT_EQ(d.substr(d.find('\n') + 1, 5), " ==> ");
  EXPECT_EQ(r.LogMessage().substr(0, 29), "config.Load failed: failed:\n ");
}

}  // namespace
}  // namespace ostrel::plainerrors
