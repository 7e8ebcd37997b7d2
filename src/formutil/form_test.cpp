/*
 * Tests Parse, which fills a struct from a Form through the table its static FormFields returns:
 * each entry pairs a name with a member pointer and a tag made of the form key followed by
 * options. The cases pin down the rules. A scalar takes the first value and a list takes every
 * value. An absent key resets the member unless the tag says "default", and "has" sets the
 * matching Has bool when the key is present. An empty tag skips the member, and an untagged record
 * entry is decoded in place. Conversion failures stop decoding and are wrapped with the field's
 * name; bad tables and a null target fail too.
 */
#include "formutil/form.h"

#include <gtest/gtest.h>

#include "errors/errors.h"

namespace ostrel::formutil {
namespace {

// A value that converts itself: "lo-hi".
struct Range {
  int lo = 0, hi = 0;
  // Splits at the first dash and parses both halves as integers: "3-9" gives lo 3 and hi 9, while
  // "3" fails before any parse.
  error ParseValue(std::string_view s) {
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return errors::New("range needs a dash");
    int64_t a, b;
    if (error err = ParseInt(s.substr(0, dash), 32, &a)) return err;
    if (error err = ParseInt(s.substr(dash + 1), 32, &b)) return err;
    // The members change only after both halves have parsed, so a failing value leaves the Range
    // as it was.
    lo = int(a);
    hi = int(b);
    return {};
  }
};

// A record nested in Config; its Region tag uses "has", so decoding sets HasRegion from whether
// "region" is in the form.
struct Common {
  std::string Region;
  bool HasRegion = false;
  // The table is a function-local static, built once on the first call and shared by every Parse
  // of this type.
  static const Fields<Common>& FormFields() {
    static const Fields<Common> f = {
        {"Region", &Common::Region, "region,has"},
        {"HasRegion", &Common::HasRegion},
    };
    return f;
  }
};

struct Config {
  std::string Bucket;
  int64_t Threshold = 0;
  bool HasThreshold = false;
  std::string Prefix;
  std::vector<std::string> Tags;
  std::vector<uint16_t> Ports;
  // Tagged with an empty string, so Parse leaves its "keep" value alone.
  std::string Untouched = "keep";
  Common common;
  std::string NotListed = "keep";

  static const Fields<Config>& FormFields() {
    static const Fields<Config> f = {
        {"Bucket", &Config::Bucket, "bucket,omitempty"},
        {"Threshold", &Config::Threshold, "threshold,has"},
        {"HasThreshold", &Config::HasThreshold},
        {"Prefix", &Config::Prefix, "key_prefix,default"},
        {"Tags", &Config::Tags, "tag"},
        {"Ports", &Config::Ports, "port"},
        {"Untouched", &Config::Untouched, ""},
        {"Common", &Config::common},
    };
    return f;
  }
};

// Gives every tagged member a non-zero value, so each test can tell a reset member from a kept
// one.
Config Filled() {
  Config c;
  c.Bucket = "old";
  c.Threshold = 9;
  c.HasThreshold = true;
  c.Prefix = "old/";
  c.Tags = {"old"};
  c.Ports = {1};
  c.common.Region = "old";
  return c;
}

TEST(Parse, FieldRules) {
  Config c = Filled();
  Form form = {
      {"bucket", {"b1", "b2"}},     // first value wins
      {"tag", {"x", "y"}},          // a list takes every value, in order
      {"Threshold", {"5"}},         // keys are case-sensitive: not "threshold"
      {"port", {}},                 // present without values: zero
      {"region", {"eu"}},           // decoded inside the embedded record
      {"unknown", {"ignored"}},
  };
  ASSERT_FALSE(Parse(&c, form));
  EXPECT_EQ(c.Bucket, "b1");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c.Threshold, 0);        // absent: reset
  EXPECT_FALSE(c.HasThreshold);
  EXPECT_EQ(c.Prefix, "old/");      // absent with "default": kept
  // "port" is present with no values, so the list ends up empty rather than keeping {1}.
  EXPECT_TRUE(c.Ports.empty());
  EXPECT_EQ(c.Untouched, "keep");   // empty tag: skipped
  EXPECT_EQ(c.common.Region, "eu");
  // Set because "region" was present inside the nested record.
  EXPECT_TRUE(c.common.HasRegion);

  // "default" only covers an absent key; present without values still resets.
  c = Filled();
  // "threshold" has two values; as with any scalar, the first one, 12, is taken.
  ASSERT_FALSE(Parse(&c, {{"key_prefix", {}}, {"threshold", {"12", "13"}}}));
  EXPECT_EQ(c.Prefix, "");
  EXPECT_EQ(c.Threshold, 12);
  EXPECT_TRUE(c.HasThreshold);
  // Bucket's key is absent, so it resets to empty; "omitempty" does not keep it.
  EXPECT_EQ(c.Bucket, "");
  // "region" is absent this time, so the Has flag goes false.
  EXPECT_FALSE(c.common.HasRegion);

  // An empty value list counts as present for "has", but it still zeroes the number.
  ASSERT_FALSE(Parse(&c, {{"threshold", {}}}));
  EXPECT_TRUE(c.HasThreshold);  // the key was there, if empty
  EXPECT_EQ(c.Threshold, 0);
}

TEST(Parse, ConversionErrorsAreWrappedWithTheField) {
  Config c = Filled();
  error err = Parse(&c, {{"bucket", {"new"}}, {"threshold", {"12x"}}, {"tag", {"t"}}});
  ASSERT_TRUE(err);
  // Error() returns the converter's own message; the field name appears only in the detail.
  EXPECT_EQ(err.Error(), "formutil.ParseInt: parsing \"12x\": invalid syntax");
  // The wrapped error still exposes the converter's NumError type.
  ASSERT_TRUE(errors::Err(err).As<NumError>());
  std::string d = err.ErrorDetail();
  // The detail opens with the location in form.cpp where the error was wrapped.
  EXPECT_EQ(d.find(" ==> formutil/form.cpp:"), 0u) << d;
  // Each wrapping adds "~ context", here naming the struct field Threshold, and then the cause.
  EXPECT_NE(d.find(": formutil.ParseInt: parsing \"12x\": invalid syntax ~ formutil.ParseValue: parse struct field - "
                   "Threshold\n ==> formutil.ParseInt: parsing \"12x\": invalid syntax"),
            std::string::npos)
      << d;
  // Decoding stopped at the failing field: earlier ones are set, later ones not.
  EXPECT_EQ(c.Bucket, "new");
  // Decoding follows the table, not the form's sorted keys: Tags comes after Threshold in the
  // table, so it keeps {"old"} even though "tag" sorts before "threshold".
  EXPECT_EQ(c.Threshold, 9);
  EXPECT_EQ(c.Tags, std::vector<std::string>{"old"});

  // 70000 exceeds uint16_t's 65535, so the second value fails and "x" is never tried.
  err = Parse(&c, {{"port", {"80", "70000", "x"}}});
  EXPECT_EQ(err.Error(), "formutil.ParseUint: parsing \"70000\": value out of range");
  // A list element's failure names the field and the element's index, 1 here.
  EXPECT_NE(err.ErrorDetail().find("~ formutil.ParseValue: parse slice field - Ports 1\n"), std::string::npos)
      << err.ErrorDetail();
  EXPECT_EQ(c.Ports, std::vector<uint16_t>{1});  // the list is replaced only as a whole
}

// "required" is not an accepted tag option.
struct BadOption {
  int N = 0;
  static const Fields<BadOption>& FormFields() {
    static const Fields<BadOption> f = {{"N", &BadOption::N, "n,required"}};
    return f;
  }
};
// The trailing comma yields an empty option, which is rejected like an unknown one.
struct TrailingComma {
  int N = 0;
  static const Fields<TrailingComma>& FormFields() {
    static const Fields<TrailingComma> f = {{"N", &TrailingComma::N, "n,"}};
    return f;
  }
};
// "has" needs a bool member named Has plus the entry's name, here HasN, which this type lacks.
struct NoHasField {
  int N = 0;
  static const Fields<NoHasField>& FormFields() {
    static const Fields<NoHasField> f = {{"N", &NoHasField::N, "n,has"}};
    return f;
  }
};
// Has a HasN member, but it is an int, so the "has" option still fails.
struct HasNotBool {
  int N = 0;
  int HasN = 0;
  static const Fields<HasNotBool>& FormFields() {
    static const Fields<HasNotBool> f = {{"N", &HasNotBool::N, "n,has"}, {"HasN", &HasNotBool::HasN}};
    return f;
  }
};

TEST(Parse, TableErrors) {
  BadOption b;
  // Table errors surface even when the form is empty.
  error err = Parse(&b, {});
  EXPECT_EQ(err.Error(), "Unknown tag option: required");
  EXPECT_NE(err.ErrorDetail().find("~ Parse struct field: N\n ==> Unknown tag option: required"), std::string::npos)
      << err.ErrorDetail();

  TrailingComma t;
  EXPECT_EQ(Parse(&t, {}).Error(), "Unknown tag option: ");

  NoHasField n;
  EXPECT_EQ(Parse(&n, {{"n", {"1"}}}).Error(), "Struct filed `HasN` not found or not bool");
  HasNotBool h;
  // This call uses an empty form, so the Has check does not depend on the key being present.
  EXPECT_EQ(Parse(&h, {}).Error(), "Struct filed `HasN` not found or not bool");

  // A null target is rejected with EINVAL.
  err = Parse(static_cast<Config*>(nullptr), {});
  EXPECT_EQ(err.Error(), "invalid argument");
  EXPECT_EQ(errors::Err(err), errors::EINVAL_);
  EXPECT_NE(err.ErrorDetail().find("~ formutil.ParseValue: ret.type != pointer"), std::string::npos);
}

// One member for each kind of target Parse handles: bool, sized integers, floats, optional, nested
// owning pointers, a byte vector, vector<bool>, a type with its own ParseValue, and an optional of
// that type.
struct Kinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::optional<int> Opt;
  std::unique_ptr<std::unique_ptr<std::string>> PtrPtr;
  std::unique_ptr<std::vector<uint8_t>> Bytes;
  std::vector<bool> Flags;
  Range R;
  std::optional<Range> OptR;

  static const Fields<Kinds>& FormFields() {
    static const Fields<Kinds> f = {
        {"B", &Kinds::B, "b"},          {"I8", &Kinds::I8, "i8"},     {"I16", &Kinds::I16, "i16"},
        {"I32", &Kinds::I32, "i32"},    {"U32", &Kinds::U32, "u32"},  {"U64", &Kinds::U64, "u64"},
        {"F32", &Kinds::F32, "f32"},    {"F64", &Kinds::F64, "f64"},  {"Opt", &Kinds::Opt, "opt"},
        {"PtrPtr", &Kinds::PtrPtr, "pp"}, {"Bytes", &Kinds::Bytes, "bytes"}, {"Flags", &Kinds::Flags, "flag"},
        {"R", &Kinds::R, "r"},          {"OptR", &Kinds::OptR, "optr"},
    };
    return f;
  }
};

TEST(Parse, EveryKindOfField) {
  Kinds k;
  // The values sit at the edges of each width, such as -128 for int8_t and UINT64_MAX for
  // uint64_t.
  ASSERT_FALSE(Parse(&k, {{"b", {"T"}},
                          {"i8", {"-128"}},
                          {"i16", {"32767"}},
                          {"i32", {"-5"}},
                          {"u32", {"4294967295"}},
                          {"u64", {"18446744073709551615"}},
                          {"f32", {"0.1"}},
                          {"f64", {"0.1"}},
                          {"opt", {"7"}},
                          {"pp", {"deep"}},
                          {"bytes", {"a+b"}},
                          {"flag", {"1", "false"}},
                          {"r", {"3-9"}},
                          {"optr", {"1-2"}}}));
  EXPECT_TRUE(k.B);
  EXPECT_EQ(k.I8, -128);
  EXPECT_EQ(k.I16, 32767);
  EXPECT_EQ(k.I32, -5);
  EXPECT_EQ(k.U32, 4294967295u);
  EXPECT_EQ(k.U64, UINT64_MAX);
  // F32 equals 0.1f, the float rounding of 0.1.
  EXPECT_EQ(k.F32, 0.1f);
  EXPECT_EQ(k.F64, 0.1);
  EXPECT_EQ(k.Opt, 7);
  ASSERT_TRUE(k.PtrPtr && *k.PtrPtr);
  EXPECT_EQ(**k.PtrPtr, "deep");
  ASSERT_TRUE(k.Bytes);
  // Bytes are copied as given and "+" stays a plus, since unescaping belongs to ParseQuery.
  EXPECT_EQ(*k.Bytes, (std::vector<uint8_t>{'a', '+', 'b'}));
  // "1" and "false" each parse as a bool, one element per value, in order.
  EXPECT_EQ(k.Flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(k.R.lo, 3);
  EXPECT_EQ(k.R.hi, 9);
  ASSERT_TRUE(k.OptR);
  EXPECT_EQ(k.OptR->hi, 2);

  // Each width has its own range; a record's own errors come through.
  struct {
    const char* key;
    const char* value;
    const char* err;
  } bad[] = {
      {"i8", "128", "formutil.ParseInt: parsing \"128\": value out of range"},
      {"i16", "-32769", "formutil.ParseInt: parsing \"-32769\": value out of range"},
      {"u32", "4294967296", "formutil.ParseUint: parsing \"4294967296\": value out of range"},
      {"b", "yes", "formutil.ParseBool: parsing \"yes\": invalid syntax"},
      {"f32", "1e39", "formutil.ParseFloat: parsing \"1e39\": value out of range"},
      {"pp", "", nullptr},
      {"r", "3", "range needs a dash"},
      {"optr", "x-1", "formutil.ParseInt: parsing \"x\": invalid syntax"},
  };
  // A fresh Kinds for each case, so each value is checked on its own.
  for (const auto& c : bad) {
    Kinds fresh;
    error err = Parse(&fresh, {{c.key, {c.value}}});
    // A null expectation marks a value that must decode without error: an empty string into the
    // nested string pointer.
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.key;
      continue;
    }
    EXPECT_EQ(err.Error(), c.err) << c.key;
  }

  // Absent keys reset every kind to its zero value.
  ASSERT_FALSE(Parse(&k, {}));
  // An absent key clears every kind: pointers become null, optionals empty, lists empty and the
  // Range zero.
  EXPECT_FALSE(k.B);
  EXPECT_EQ(k.U64, 0u);
  EXPECT_FALSE(k.Opt);
  EXPECT_FALSE(k.PtrPtr);
  EXPECT_FALSE(k.Bytes);
  EXPECT_TRUE(k.Flags.empty());
  EXPECT_EQ(k.R.hi, 0);
  EXPECT_FALSE(k.OptR);
}

}  // namespace
}  // namespace ostrel::formutil
