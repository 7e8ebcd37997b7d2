#include "errors/errors.h"

#include <gtest/gtest.h>

namespace ostrel::errors {
namespace {

TEST(Error, SystemNumbersCompareByNumberOthersByIdentity) {
  EXPECT_EQ(Errno(2), ENOENT_);
  EXPECT_EQ(Errno(2).Error(), "no such file or directory");
  EXPECT_FALSE(Errno(2) == Errno(17));
  EXPECT_EQ(Syscall("inotify_init", 24), Errno(24));
  EXPECT_EQ(Syscall("inotify_init", 24).Error(), "inotify_init: too many open files");
  error a = New("x"), b = New("x");
  EXPECT_EQ(a, a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(error() == error());
  EXPECT_FALSE(error() == a);
  // A path error is not the bare number, but strips to it.
  error p = PathError("open", "/x", 2);
  EXPECT_FALSE(p == ENOENT_);
  EXPECT_EQ(StripPath(p), ENOENT_);
  EXPECT_EQ(p.Error(), "open /x: no such file or directory");
}

TEST(ErrorInfo, ChainRendering) {
  error root = New("disk full");
  error inner = Info(root, "write", "/a/b", 3).Detail(root);
  error outer = Info(inner, "save failed").Detail(inner);
  // Err unwraps to the root, so the message is the root's.
  EXPECT_EQ(outer.Error(), "disk full");
  EXPECT_EQ(Err(outer), root);
  std::string d = outer.ErrorDetail();
  EXPECT_EQ(d.find(" ==> errors/errors_test.cpp:"), 0u) << d;
  EXPECT_NE(d.find(": disk full ~ save failed\n ==> errors/errors_test.cpp:"), std::string::npos) << d;
  EXPECT_NE(d.find(": disk full ~ write /a/b 3\n ==> disk full"), std::string::npos) << d;
  EXPECT_EQ(d.back(), 'l');
  // Without Why the final newline is dropped.
  EXPECT_EQ(Info(root, 1, 2).ErrorDetail().substr(Info(root).ErrorDetail().find(": ")), ": disk full ~ 1 2");
}

TEST(ErrorInfo, MethodAndLogMessage) {
  auto r = Info(ENOENT_, "ab cd");
  EXPECT_EQ(*r.info().Method(), "ab");
  EXPECT_EQ(*Info(ENOENT_, "a cd").info().Method(), "a cd");  // space at index 1: no cut
  EXPECT_FALSE(Info(ENOENT_, 3).info().Method());
  EXPECT_EQ(r.LogMessage().find("ab failed:\n ==> "), 0u);
  EXPECT_EQ(Info(ENOENT_, 3).LogMessage().find(" ==> "), 0u);
  // System numbers stay comparable through a record's Err.
  EXPECT_EQ(r.info().Err, ENOENT_);
}

}  // namespace
}  // namespace ostrel::errors
