/*
 * Table tests for ParseQuery: good inputs start from a stale Form to show that it is replaced, and
 * malformed ones show which pairs survive and which error is reported.
 */
#include "formutil/query.h"

#include <gtest/gtest.h>

namespace ostrel::formutil {
namespace {

TEST(ParseQuery, SplitsAndDecodes) {
  struct {
    const char* in;
    Form want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2;c=3", {{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}}},
      {"&&a=1;;&", {{"a", {"1"}}}},
      {"k=1&k=2&k", {{"k", {"1", "2", ""}}}},
      {"k=a=b", {{"k", {"a=b"}}}},
      {"=v", {{"", {"v"}}}},
      {"x+y=a+b%2B%26%3b%20", {{"x y", {"a b+&; "}}}},
      {"%41%6a=%e4%B8%AD", {{"Aj", {"\xe4\xb8\xad"}}}},
      {"Key=1&key=2", {{"Key", {"1"}}, {"key", {"2"}}}},
  };
  for (const auto& c : cases) {
    // This entry must vanish, because ParseQuery replaces the whole Form.
    Form got{{"stale", {"x"}}};
    EXPECT_FALSE(ParseQuery(c.in, &got)) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ParseQuery, MalformedEscapeDropsThePairAndFails) {
  struct {
    const char* in;
    Form kept;
    const char* err;
  } cases[] = {
      {"a=1&b=%zz&c=3", {{"a", {"1"}}, {"c", {"3"}}}, "invalid URL escape \"%zz\""},
      {"a=%&c=3", {{"c", {"3"}}}, "invalid URL escape \"%\""},
      {"a=%4&c=3", {{"c", {"3"}}}, "invalid URL escape \"%4\""},
      {"%g1=1&c=3", {{"c", {"3"}}}, "invalid URL escape \"%g1\""},
      // The first error is the one reported.
      {"a=%1&b=%2x", {}, "invalid URL escape \"%1\""},
  };
  // A fresh Form for each case; kept lists the pairs that decoded despite the error.
  for (const auto& c : cases) {
    Form got;
    error err = ParseQuery(c.in, &got);
    EXPECT_EQ(err.Error(), c.err) << c.in;
    EXPECT_EQ(got, c.kept) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::formutil
