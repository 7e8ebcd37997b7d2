/*
 * Table tests for the base-10 conversions. Each case pairs an input with either the expected value
 * or the full error text, so Outcome lets success and failure share one comparison. Integer cases
 * probe the exact limits of each width and both signs, and one test checks that a NumError exposes
 * its reason and input. Float cases cover signs, infinities, NaN, syntax rejects, and the split
 * between overflow and underflow at 32 and 64 bits.
 */
#include "formutil/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::formutil {
namespace {

// Renders a conversion's outcome as one text, so that value and error cases
// share a table.
template <class T>
std::string Outcome(error err, T v) {
  // An error wins over the value, so failure cases are compared by their full message alone.
  if (err) return err.Error();
  if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else return std::to_string(v);
}

// At 8 signed bits the magnitude limit is 1<<7 = 128. "-128" passes because 128 > 128 is false,
// while "128" fails because 128 >= 128.
TEST(Conv, Integers) {
  struct {
    bool isSigned;
    int bits;
    const char* in;
    std::string want;
  } cases[] = {
      {true, 64, "42", "42"},
      {true, 64, "+7", "7"},
      {true, 64, "-9223372036854775808", "-9223372036854775808"},
      {true, 64, "9223372036854775807", "9223372036854775807"},
      {true, 64, "9223372036854775808", "formutil.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {true, 64, "12x", "formutil.ParseInt: parsing \"12x\": invalid syntax"},
      {true, 64, "", "formutil.ParseInt: parsing \"\": invalid syntax"},
      {true, 64, "-", "formutil.ParseInt: parsing \"-\": invalid syntax"},
      {true, 64, " 1", "formutil.ParseInt: parsing \" 1\": invalid syntax"},
      {true, 64, "1_000", "formutil.ParseInt: parsing \"1_000\": invalid syntax"},
      {true, 64, "0x10", "formutil.ParseInt: parsing \"0x10\": invalid syntax"},
      {true, 64, "99999999999999999999", "formutil.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {true, 8, "-128", "-128"},
      {true, 8, "127", "127"},
      {true, 8, "128", "formutil.ParseInt: parsing \"128\": value out of range"},
      {true, 8, "-129", "formutil.ParseInt: parsing \"-129\": value out of range"},
      {true, 32, "-2147483649", "formutil.ParseInt: parsing \"-2147483649\": value out of range"},
      {false, 64, "18446744073709551615", "18446744073709551615"},
      {false, 64, "18446744073709551616", "formutil.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {false, 8, "255", "255"},
      {false, 8, "256", "formutil.ParseUint: parsing \"256\": value out of range"},
      {false, 16, "65536", "formutil.ParseUint: parsing \"65536\": value out of range"},
      {false, 64, "+1", "formutil.ParseUint: parsing \"+1\": invalid syntax"},
      {false, 64, "-1", "formutil.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.isSigned) {
      int64_t v = 0;
      error err = ParseInt(c.in, c.bits, &v);
      got = Outcome(err, v);
    } else {
      uint64_t v = 0;
      error err = ParseUint(c.in, c.bits, &v);
      got = Outcome(err, v);
    }
    EXPECT_EQ(got, c.want) << c.in << " at " << c.bits << " bits";
  }
}

TEST(Conv, ErrorsCarryTheirReason) {
  int64_t v = 5;
  error err = ParseInt("300", 8, &v);
  ASSERT_TRUE(err.As<NumError>());
  EXPECT_EQ(err.As<NumError>()->Err, ErrRange);
  EXPECT_EQ(err.As<NumError>()->Num, "300");
  // ParseInt writes *out only after every check passes, so the old 5 survives.
  EXPECT_EQ(v, 5);  // unchanged on failure
  // NumError offers no Cause(), so the returned error reports no cause.
  EXPECT_FALSE(err.HasCause());
  EXPECT_EQ(ParseInt("x", 8, &v).As<NumError>()->Err, ErrSyntax);
}

TEST(Conv, Bools) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    bool v = false;
    error err = ParseBool(t, &v);
    EXPECT_EQ(Outcome(err, v), "true") << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool v = true;
    error err = ParseBool(f, &v);
    EXPECT_EQ(Outcome(err, v), "false") << f;
  }
  // "tRUE" and " true" show that matching is exact, with no case folding or trimming.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    bool v;
    EXPECT_EQ(ParseBool(bad, &v).Error(), std::string("formutil.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

TEST(Conv, Floats) {
  struct {
    const char* in;
    double want;
  } good[] = {
      {"1.5", 1.5}, {"-2e3", -2000}, {"+.25", 0.25}, {"5.", 5}, {"1e-400", 0}, {"1E+2", 100},
  };
  // "1e-400" is below the smallest double. Underflow is not an error, so it yields 0.
  for (const auto& c : good) {
    double v = -1;
    ASSERT_FALSE(ParseFloat(c.in, 64, &v)) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  double v;
  ASSERT_FALSE(ParseFloat("-Inf", 64, &v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  ASSERT_FALSE(ParseFloat("nan", 64, &v));
  EXPECT_TRUE(std::isnan(v));

  // "--1" and "+-1" fail because only one sign is stripped. "nan(1)" fails the '(' check, and
  // "0x1p3" parses only "0" and leaves text over.
  for (const char* bad : {"", ".", "1e", "--1", "+-1", "1.5x", "nan(1)", "0x1p3", " 1"})
    EXPECT_EQ(ParseFloat(bad, 64, &v).Error(), std::string("formutil.ParseFloat: parsing \"") + bad + "\": invalid syntax");
  // 1e309 exceeds the largest double, about 1.8e308, so strtod gives infinity and the result is a
  // range error.
  EXPECT_EQ(ParseFloat("1e309", 64, &v).Error(), "formutil.ParseFloat: parsing \"1e309\": value out of range");

  // 32 bits: rounded to float, and its own range.
  ASSERT_FALSE(ParseFloat("0.1", 32, &v));
  // The value is rounded to float first, so it equals double(0.1f), not 0.1.
  EXPECT_EQ(v, double(0.1f));
  // 1e39 is beyond the largest float, about 3.4e38.
  EXPECT_EQ(ParseFloat("1e39", 32, &v).Error(), "formutil.ParseFloat: parsing \"1e39\": value out of range");
  float f = 0;
  ASSERT_FALSE(ParseFloat("-3.25", &f));
  EXPECT_EQ(f, -3.25f);
  // 1e-50 is below the smallest float subnormal, about 1.4e-45, so it becomes 0.
  ASSERT_FALSE(ParseFloat("1e-50", &f));
  EXPECT_EQ(f, 0.0f);
}

}  // namespace
}  // namespace ostrel::formutil
