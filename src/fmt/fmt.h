// The formatting layer shared by the logger and the error chains: one operand
// type with a default text form, the run and line styles of joining operands,
// and printf-style formats with the verbs %v %s %d %q %x %#x %%.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/error.h"

namespace ostrel::fmt {

// One value to be formatted. Strings, numbers, booleans, errors and any type
// with a `std::string String() const` member convert to it implicitly.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kOther };

  Arg(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::kString), text_(s) {}
  Arg(bool b) : kind_(Kind::kBool), text_(b ? "true" : "false") {}
  Arg(char c) : kind_(Kind::kInt), i_(c) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  Arg(double d) : kind_(Kind::kFloat), d_(d) {}
  Arg(const error& e) : kind_(Kind::kError), text_(e.Error()), err_(e) {}
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Arg(const T& v) : kind_(Kind::kOther), text_(v.String()) {}
  // A list renders as "[a b c]", each element in its default form.
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::kOther) {
    text_ = "[";
    for (size_t i = 0; i < v.size(); i++) {
      if (i) text_ += ' ';
      text_ += Arg(v[i]).Text();
    }
    text_ += ']';
  }

  Kind kind() const { return kind_; }
  bool IsString() const { return kind_ == Kind::kString; }
  // The default text form (what %v prints).
  std::string Text() const;
  int64_t Int() const { return i_; }
  uint64_t Uint() const { return u_; }
  const error& Err() const { return err_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  error err_;
};

using Args = std::vector<Arg>;

// Run style: default forms, a space only between two neighbours of which
// neither is a string, no newline.
std::string Sprint(const Args& args);
// Line style: default forms, a space between every two neighbours, a newline
// after the last.
std::string Sprintln(const Args& args);
// printf-style formatting. A verb without an operand prints "%!v(MISSING)";
// operands beyond the verbs are appended as "%!(EXTRA ...)".
std::string Sprintf(std::string_view format, const Args& args);

// A text in double quotes with backslash escapes for quotes, backslashes and
// unprintable bytes (what %q prints).
std::string Quote(std::string_view s);

template <class... T>
std::string Format(std::string_view format, const T&... args) {
  return Sprintf(format, Args{Arg(args)...});
}

}  // namespace ostrel::fmt
