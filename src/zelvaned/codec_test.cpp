/*
 * Tests the codec helpers and the content hash: Base64 round trips and refusals, percent and form
 * decoding, and decimal limits. It also checks known hashes fed in writes of several sizes, and
 * that streaming hashing agrees with hashing from per-block digests.
 */
#include "zelvaned/codec.h"

#include <gtest/gtest.h>

#include "zelvaned/content_hash.h"

namespace ostrel::zelvaned {
namespace {

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::string data;
  // Lengths 0 to 299 cover every remainder modulo 3, and i*37 cut to a char spreads the byte
  // values.
  for (int i = 0; i < 300; i++) {
    std::string back;
    std::string enc = Base64Url(data);
    ASSERT_EQ(enc.size() % 4, 0u);
    ASSERT_EQ(enc.find_first_of("+/"), std::string::npos);
    ASSERT_TRUE(DecodeBase64Url(enc, &back)) << enc;
    ASSERT_EQ(back, data);
    data.push_back(char(i * 37));
  }
}

TEST(Base64Url, RefusesWhatAClientShouldNotSend) {
  std::string out;
  // Each input breaks one rule. The rules are: a standard-alphabet character, a length not a
  // multiple of four, nonzero trailing bits, padding out of place, and a space.
  for (const char* bad : {"YWJj+A==", "YWJj/A==", "YWI", "YW==", "YWJ=Yw==", "Y===", "YR==", "YWJk=", "YW J"}) {
    EXPECT_FALSE(DecodeBase64Url(bad, &out)) << bad;
  }
  EXPECT_TRUE(DecodeBase64Url("YWI=", &out));
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(DecodeBase64Url("", &out));
  EXPECT_EQ(out, "");
}

TEST(PercentDecode, DecodesEscapesOnly) {
  EXPECT_EQ(PercentDecode("/a%2Fb%3d+c"), "/a/b=+c");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(FormDecode("a+b%2B"), "a b+");
}

TEST(ParseDecimal, RefusesSignsAndOverflow) {
  int64_t v;
  EXPECT_TRUE(ParseDecimal("9223372036854775807", &v));
  EXPECT_EQ(v, INT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1x", "9223372036854775808"}) EXPECT_FALSE(ParseDecimal(bad, &v)) << bad;
}

TEST(ContentHash, KnownValues) {
  struct Case {
    std::string data;
    const char* hash;
  } cases[] = {
      {"", "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "FqmZPjZHBoFquj4lcXhQwmyc0Nid"},
      {std::string(4194304, '\0'), "FivMvS848VwT631aif2dhfWV4jvD"},
      {std::string(4194305, '\0'), "lhCFgki5yzon0rjN9uJusf6qtsF6"},
  };
  for (const auto& c : cases) {
    // The step sizes are larger than any input (one write), small, exactly one block, and one that
    // does not divide the block, so block edges fall inside writes.
    for (size_t step : {size_t(1) << 30, size_t(32768), size_t(4194304), size_t(1000003)}) {
      ContentHasher h;
      for (size_t at = 0; at < c.data.size(); at += step) h.Write(c.data.data() + at, std::min(step, c.data.size() - at));
      EXPECT_EQ(h.Finish(), c.hash) << c.data.size() << " bytes in writes of " << step;
    }
  }
}

TEST(ContentHash, FromBlockDigestsAgreesWithStream) {
  // Two full blocks plus 17 bytes, with bytes changed every 4099 positions so the blocks differ.
  std::string data(2 * 4194304 + 17, 'x');
  for (size_t i = 0; i < data.size(); i += 4099) data[i] = char(i);
  ContentHasher h;
  h.Write(data.data(), data.size());
  std::vector<std::string> digests;
  for (size_t at = 0; at < data.size(); at += 4194304) {
    Sha1 s;
    s.Write(data.data() + at, std::min<size_t>(4194304, data.size() - at));
    digests.push_back(s.Finish());
  }
  EXPECT_EQ(HashFromBlockDigests(digests, int64_t(data.size())), h.Finish());
  // No digests with size 0 must give the same value as the empty input in KnownValues.
  EXPECT_EQ(HashFromBlockDigests({}, 0), "Fto5o-5ea0sNMlW_75VgGJCv2AcJ");
}

}  // namespace
}  // namespace ostrel::zelvaned
