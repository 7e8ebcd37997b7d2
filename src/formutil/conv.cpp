#include "formutil/conv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "fmt/fmt.h"

namespace ostrel::formutil {

const error ErrSyntax = errors::New("invalid syntax");
const error ErrRange = errors::New("value out of range");

std::string NumError::Error() const { return Func + ": parsing " + fmt::Quote(Num) + ": " + Err.Error(); }

namespace {

error numError(const char* func, std::string_view s, const error& why) {
  return error(std::make_shared<NumError>(func, std::string(s), why));
}

constexpr const char* kParseBool = "formutil.ParseBool";
constexpr const char* kParseInt = "formutil.ParseInt";
constexpr const char* kParseUint = "formutil.ParseUint";
constexpr const char* kParseFloat = "formutil.ParseFloat";

// Digits only, up to `bits` bits. A non-digit is a syntax error and an
// overflow a range error, whichever comes first from the left.
error parseDigits(std::string_view digits, int bits, uint64_t* out) {
  if (digits.empty()) return ErrSyntax;
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ErrSyntax;
    uint64_t d = uint64_t(c - '0');
    if (n > (max - d) / 10) return ErrRange;
    n = n * 10 + d;
  }
  *out = n;
  return {};
}

template <class F>
error parseFloat(std::string_view s, F* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no sign of its own and would accept "nan(...)".
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos)
    return numError(kParseFloat, s, ErrSyntax);
  F v;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::invalid_argument || end != body.data() + body.size()) return numError(kParseFloat, s, ErrSyntax);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: only overflow is an error. The text is known to
    // be a well-formed number, so the C library tells the two apart.
    std::string text(body);
    double d = sizeof(F) == sizeof(float) ? std::strtof(text.c_str(), nullptr) : std::strtod(text.c_str(), nullptr);
    if (std::isinf(d)) return numError(kParseFloat, s, ErrRange);
    v = F(d);
  }
  *out = neg ? -v : v;
  return {};
}

}  // namespace

error ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return {};
  }
  return numError(kParseBool, s, ErrSyntax);
}

error ParseUint(std::string_view s, int bits, uint64_t* out) {
  if (error err = parseDigits(s, bits, out)) return numError(kParseUint, s, err);
  return {};
}

error ParseInt(std::string_view s, int bits, int64_t* out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n;
  if (error err = parseDigits(digits, 64, &n)) return numError(kParseInt, s, err);
  const uint64_t limit = uint64_t(1) << (bits - 1);  // magnitude of the most negative value
  if (neg ? n > limit : n >= limit) return numError(kParseInt, s, ErrRange);
  *out = neg ? int64_t(0 - n) : int64_t(n);
  return {};
}

error ParseFloat(std::string_view s, int bits, double* out) {
  if (bits == 32) {
    float f;
    if (error err = parseFloat(s, &f)) return err;
    *out = f;
    return {};
  }
  return parseFloat(s, out);
}

error ParseFloat(std::string_view s, float* out) { return parseFloat(s, out); }

}  // namespace ostrel::formutil
