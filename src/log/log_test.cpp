/*
 * Tests the logger through a Capture sink that keeps every line it is handed. The tests cover the
 * default line layout, the header for each flag, level filtering with per-level counts, Panic and
 * Fatal, and a filtered Debug call doing no formatting.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel::log {
namespace {

// Records each written line as one string, so a test sees exactly one entry per Output call.
struct Capture : Sink {
  std::vector<std::string> lines;
  error Write(std::string_view s) override {
    lines.emplace_back(s);
    return {};
  }
};

TEST(Logger, DefaultLayout) {
  Capture c;
  Logger l(&c, "", FlagsDefault);
  l.Info("hello", 1, true);
  ASSERT_EQ(c.lines.size(), 1u);
  // FlagsDefault is 119, that is date, time, microseconds, short file, module path and level tag;
  // the module path cut after "/src/" leaves log/log_test.cpp.
  std::regex re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[INFO\] log/log_test\.cpp:\d+: hello 1 true\n)");
  EXPECT_TRUE(std::regex_match(c.lines[0], re)) << c.lines[0];
}

TEST(Logger, HeaderVariants) {
  Capture c;
  struct Case {
    int flags;
    std::string reqId;
    std::string msg;
    std::string wantRe;
  } cases[] = {
      {FlagLevelTag, "", "x", R"(\[WARN\]x\n)"},  // no position: no space after the tag
      {FlagTime, "id1", "x", R"(\d\d:\d\d:\d\d \[id1\]x\n)"},
      {FlagLevelTag, "", "", R"(\[WARN\])"},       // empty message: no newline
      {FlagLevelTag, "", "a\n", R"(\[WARN\]a\n)"},  // no second newline
      {FlagShortFile, "", "x", R"( log_test\.cpp:\d+: x\n)"},
      {FlagLongFile, "", "x", R"( /.*/src/log/log_test\.cpp:\d+: x\n)"},
  };
  // All cases share c, so each case checks only the line it just added.
  for (const auto& k : cases) {
    Logger l(&c, "", k.flags);
    l.Output(k.reqId, Lwarn, Where::current(), k.msg);
    EXPECT_TRUE(std::regex_match(c.lines.back(), std::regex(k.wantRe))) << c.lines.back();
  }
  EXPECT_EQ(ShortPath("a/b/c.cpp", true), "a/b/c.cpp");
  EXPECT_EQ(ShortPath("c.cpp", false), "c.cpp");
  EXPECT_EQ(ShortPath("/x/src/y/src/z.cpp", true), "z.cpp");
}

TEST(Logger, LevelsStatsAndPanic) {
  Capture c;
  Logger l(&c, "p:", FlagLevelTag);
  // Debug and Info are now dropped before formatting and are not counted in Stat.
  l.SetOutputLevel(Lwarn);
  l.Debug("d");
  l.Info("i");
  l.Warnf("%v-%d", "w", 3);
  l.Errorf("e");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"p:[WARN]w-3\n", "p:[ERROR]e\n"}));
  auto s = l.Stat();
  EXPECT_EQ(s[Ldebug] + s[Linfo], 0);
  EXPECT_EQ(s[Lwarn], 1);
  l.SetOutputLevel(Lfatal);
  // At output level Lfatal the Panic line (level 4) is dropped, yet PanicError is still thrown;
  // Fatal still exits with status 1.
  EXPECT_THROW(l.Panic("dropped but raised"), PanicError);
  EXPECT_EXIT(l.Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

TEST(Logger, FilteredDebugSkipsFormatting) {
  Capture c;
  Logger l(&c, "", FlagLevelTag);
  int calls = 0;
  struct Counted {
    int* n;
    std::string String() const {
      ++*n;
      return "v";
    }
  };
  // The default output level is Linfo, so this call returns before its operands are formatted and
  // String is never called.
  l.Debug("x", Counted{&calls});
  EXPECT_EQ(calls, 0);
  l.SetOutputLevel(Ldebug);
  l.Debug("x", Counted{&calls});
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ostrel::log
