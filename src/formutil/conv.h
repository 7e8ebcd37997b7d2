// Conversions from text to numbers and booleans, base 10, with errors that
// name the function, the text and the reason:
//   formutil.ParseInt: parsing "12x": invalid syntax
//   formutil.ParseUint: parsing "256": value out of range
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace ostrel::formutil {

// The reasons a conversion fails; a NumError carries one of them.
extern const error ErrSyntax;  // "invalid syntax"
extern const error ErrRange;   // "value out of range"

// A failed conversion. Reach it with err.As<NumError>(). It offers no Cause(),
// so an error chain around it keeps its whole message.
class NumError : public ErrorImpl {
 public:
  NumError(std::string func, std::string num, error err)
      : Func(std::move(func)), Num(std::move(num)), Err(std::move(err)) {}
  std::string Error() const override;

  std::string Func;  // the failing function, such as "formutil.ParseInt"
  std::string Num;   // the input text
  error Err;         // ErrSyntax or ErrRange
};

// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE",
// "False"; any other text is a syntax error.
error ParseBool(std::string_view s, bool* out);
// An optional sign and decimal digits, within the range of a signed integer of
// `bits` bits (8 to 64).
error ParseInt(std::string_view s, int bits, int64_t* out);
// Decimal digits without a sign, within the range of `bits` bits (8 to 64).
error ParseUint(std::string_view s, int bits, uint64_t* out);
// A decimal floating-point number (with optional sign and exponent, or
// "inf"/"infinity"/"nan"), rounded to float for bits == 32. A number too large
// for the precision is a range error; one too small becomes 0 or a subnormal.
error ParseFloat(std::string_view s, int bits, double* out);
error ParseFloat(std::string_view s, float* out);

}  // namespace ostrel::formutil
