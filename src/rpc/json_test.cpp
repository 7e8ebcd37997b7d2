/*
 * Tests the JSON helpers: ParseOne on empty, cut-short, trailing and malformed input, Field with
 * its letter-case fallback, integer ranges and null or absent members, and Compact's replacement
 * of invalid UTF-8.
 */
#include "rpc/json.h"

#include <gtest/gtest.h>

#include "bytes/io.h"

namespace ostrel::rpc::json {
namespace {

TEST(JsonParseOne, FirstValueAndEndsOfInput) {
  struct Case {
    std::string in;
    std::string want;  // the value as compact JSON, or "" for an error
    error err;         // the exact error when it is a sentinel
  };
  const std::vector<Case> cases = {
      {"", "", io::ErrEOF},
      {" \r\n\t", "", io::ErrEOF},
      {"{", "", io::ErrUnexpectedEOF},
      {R"({"a":)", "", io::ErrUnexpectedEOF},
      {R"(["x)", "", io::ErrUnexpectedEOF},
      {R"({"a":1} trailing)", R"({"a":1})", {}},
      {R"([1,{"b":[]}][2])", R"([1,{"b":[]}])", {}},
      {"123 456", "123", {}},
      {" null", "null", {}},
      {"<html>", "", {}},
      {R"({"a" 1})", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Value v;
    error err = ParseOne(c.in, v);
    // Each case is checked in one of three ways: a non-empty want must parse and dump to exactly
    // that text; failing that, a set err must equal the sentinel; failing that, any error must
    // start with "invalid JSON: ", as for "<html>", which is bad from its first byte.
    if (!c.want.empty()) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(v.dump(), c.want);
    } else if (c.err) {
      EXPECT_EQ(err, c.err) << err.Error();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error().rfind("invalid JSON: ", 0), 0u) << err.Error();
    }
  }
}

TEST(JsonDecode, MembersAndNumberRanges) {
  Value v = Value::parse(R"({"HASH":"upper","hash":"exact","Size":5,"neg":-1,"big":4294967296,"max":4294967295,
                             "half":1.5,"nul":null})");
  std::string s;
  ASSERT_FALSE(Field(v, "hash", s));
  EXPECT_EQ(s, "exact");
  int64_t n = 0;
  // There is no exact "size" key, so this reads "Size" through the letter-case fallback, while at
  // 100 the exact "hash" wins over "HASH".
  ASSERT_FALSE(Field(v, "size", n));
  EXPECT_EQ(n, 5);
  uint32_t u = 9;
  // These three fail: -1 and 4294967296 lie outside uint32_t, and 1.5 is not an integer.
  EXPECT_TRUE(Field(v, "neg", u));
  EXPECT_TRUE(Field(v, "big", u));
  EXPECT_TRUE(Field(v, "half", n));
  ASSERT_FALSE(Field(v, "max", u));
  EXPECT_EQ(u, 4294967295u);
  // Null and absent members leave the field alone.
  ASSERT_FALSE(Field(v, "nul", u));
  ASSERT_FALSE(Field(v, "missing", u));
  EXPECT_EQ(u, 4294967295u);
  error err = Field(v, "hash", n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "json: cannot decode string into field \"hash\" of type int64");
  EXPECT_TRUE(ExpectObject(Value::parse("[1]"), "Entry"));
}

TEST(JsonCompact, InvalidUtf8IsReplaced) {
  nlohmann::ordered_json j{{"k", std::string("a\xff")}};
  EXPECT_EQ(Compact(j), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace ostrel::rpc::json
