/*
 * Turns operands into text and joins them. Arg::Text gives each operand's default form, and
 * Sprint, Sprintln and Sprintf all build on it. Sprintf walks the format once and takes operands
 * left to right, one per verb. It reports mismatches inside the output instead of failing, and
 * Quote and the local Hex back the %q and %x verbs.
 */
#include "fmt/fmt.h"

#include <charconv>
#include <cstdio>

namespace ostrel::fmt {

std::string Arg::Text() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat: {
      char buf[64];
      // With no format argument, to_chars writes the shortest text that reads back as the same
      // double, so 0.1 prints as "0.1".
      auto r = std::to_chars(buf, buf + sizeof buf, d_);
      return std::string(buf, r.ptr);
    }
    default:
      return text_;
  }
}

std::string Sprint(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    // Only string operands glue to their neighbours; booleans and errors are other kinds. So {"a",
    // 1, 2} gives "a1 2".
    if (i > 0 && !args[i].IsString() && !args[i - 1].IsString()) out += ' ';
    out += args[i].Text();
  }
  return out;
}

std::string Sprintln(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += args[i].Text();
  }
  out += '\n';
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Each byte of a multi-byte UTF-8 sequence is escaped on its own, so 0xc3 0xa9 prints as
        // \xc3\xa9.
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string Hex(const Arg& a, bool alt) {
  std::string digits;
  static const char* hex = "0123456789abcdef";
  if (a.kind() == Arg::Kind::kInt || a.kind() == Arg::Kind::kUint) {
    bool neg = a.kind() == Arg::Kind::kInt && a.Int() < 0;
    // The magnitude is taken in unsigned arithmetic, so INT64_MIN, whose negation overflows
    // int64_t, becomes 8000000000000000. For example, -255 prints as "-ff".
    uint64_t v = a.kind() == Arg::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.Int()) : a.Int()) : a.Uint();
    do {
      digits.insert(digits.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    return (neg ? "-" : "") + std::string(alt ? "0x" : "") + digits;
  }
  // Other operands print the bytes of their text, two digits each: "hi" gives "6869". An empty
  // text gives "" even with #.
  for (unsigned char c : a.Text()) {
    digits += hex[c >> 4];
    digits += hex[c & 15];
  }
  return (alt && !digits.empty() ? "0x" : "") + digits;
}

}  // namespace

std::string Sprintf(std::string_view f, const Args& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool alt = false;
    if (f[i] == '#') {
      alt = true;
      if (++i >= f.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing operand is reported per verb and nothing is consumed, so "%v %v" with {1} yields
    // "1 %!v(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    switch (verb) {
      case 'v':
      case 's':
      case 'd':
        out += a.Text();
        break;
      case 'q':
        out += Quote(a.Text());
        break;
      case 'x':
        out += Hex(a, alt);
        break;
      // An unknown verb still consumes its operand and shows its default form: "%z" with 7 gives
      // "%!z(7)".
      default:
        out += "%!";
        out += verb;
        out += "(" + a.Text() + ")";
    }
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = argi; i < args.size(); i++) {
      if (i > argi) out += ", ";
      out += args[i].Text();
    }
    out += ")";
  }
  return out;
}

}  // namespace ostrel::fmt
