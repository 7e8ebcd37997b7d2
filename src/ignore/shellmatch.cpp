#include "ignore/shellmatch.h"

#include <cstdint>

namespace ostrel::ignore {

const error ErrBadPattern = errors::New("syntax error in pattern");

namespace {

// One character of s at i, decoded from UTF-8; an invalid byte counts alone.
// Returns the code point (or the byte) and advances i.
uint32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    i++;
    return b;
  }
  uint32_t r = b & (0x7f >> len);
  for (int k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      i++;
      return b;
    }
    r = (r << 6) | (c & 0x3f);
  }
  i += len;
  return r;
}

// A class bound at p[i]: a character, or "\" and the character it quotes.
bool ClassChar(std::string_view p, size_t& i, uint32_t* r) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) return false;
  }
  *r = NextRune(p, i);
  return true;
}

// Parses the class that starts after "[" at p[i]; with c set, tells whether c
// is in it. Leaves i after the closing "]".
bool Class(std::string_view p, size_t& i, const uint32_t* c, bool* in) {
  bool negate = i < p.size() && p[i] == '^';
  if (negate) i++;
  bool found = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      i++;
      break;
    }
    uint32_t lo, hi;
    if (!ClassChar(p, i, &lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      if (!ClassChar(p, i, &hi)) return false;
    }
    if (c && lo <= *c && *c <= hi) found = true;
    ranges++;
  }
  *in = found != negate;
  return true;
}

error Validate(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return ErrBadPattern;
      i += 2;
    } else if (p[i] == '[') {
      i++;
      bool in;
      if (!Class(p, i, nullptr, &in)) return ErrBadPattern;
    } else {
      i++;
    }
  }
  return {};
}

// Matches one pattern element other than "*" at p[pi] against s[si].
bool MatchOne(std::string_view p, size_t& pi, std::string_view s, size_t& si) {
  if (si >= s.size()) return false;
  switch (p[pi]) {
    case '?': {
      if (s[si] == '/') return false;
      pi++;
      NextRune(s, si);
      return true;
    }
    case '[': {
      size_t i = pi + 1;
      size_t sj = si;
      uint32_t c = NextRune(s, sj);
      bool in = false;
      Class(p, i, &c, &in);
      if (!in) return false;
      pi = i;
      si = sj;
      return true;
    }
    case '\\':
      if (p[pi + 1] != s[si]) return false;
      pi += 2;
      si++;
      return true;
    default:
      if (p[pi] != s[si]) return false;
      pi++;
      si++;
      return true;
  }
}

}  // namespace

std::pair<bool, error> ShellMatch(std::string_view p, std::string_view s) {
  if (error err = Validate(p)) return {false, err};
  size_t pi = 0, si = 0;
  // The last star seen: where the pattern resumes after it, and how much of
  // the name it has consumed so far. An earlier star never needs to grow once
  // a later one is reached, because no star may cross a "/".
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size() || (pi < p.size() && p[pi] == '*')) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') pi++;
      starP = pi;
      starS = si;
      continue;
    }
    if (pi < p.size() && MatchOne(p, pi, s, si)) continue;
    if (starP == std::string_view::npos || starS >= s.size() || s[starS] == '/') return {false, {}};
    NextRune(s, starS);
    pi = starP;
    si = starS;
  }
  return {pi == p.size(), {}};
}

}  // namespace ostrel::ignore
