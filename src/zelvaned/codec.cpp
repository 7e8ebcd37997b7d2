/*
 * Byte helpers with no shared state. They cover padded URL-safe Base64 in both directions, percent
 * and form decoding, and HMAC-SHA1 and SHA-256 through OpenSSL's EVP calls. They also give
 * lowercase hex, random hex from RAND_bytes, a constant-time comparison, CRC-32 through zlib and a
 * strict decimal parser. The hash and random functions throw std::runtime_error when OpenSSL
 * reports failure.
 */
#include "zelvaned/codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <stdexcept>

namespace ostrel::zelvaned {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet. It gives -1 for any other character, including "+", "/" and "=", which
// the decoder then refuses.
int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Base64Url(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, sent out as four 6-bit indexes from the top. For example, "abc"
    // gives 0x616263 and so "YWJj".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two leftover bytes are padded with zero bits. For example, "ab" gives 0x616200, which
    // is indexes 24, 22 and 8, and so "YWI=".
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool DecodeBase64Url(std::string_view text, std::string* out) {
  out->clear();
  // Padded text always comes in groups of four, so "YWI" is refused here.
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for only in the last group, and a "=" anywhere else fails the alphabet
    // lookup below. A "=" in third place is accepted only when the fourth place is "=" too.
    if (last) {
      if (text[i + 3] == '=') pad++;
      if (text[i + 2] == '=') {
        if (pad != 1) return false;
        pad++;
      }
    }
    uint32_t v = 0;
    for (int j = 0; j < 4 - pad; j++) {
      int x = AlphabetIndex(text[i + j]);
      if (x < 0) return false;
      // Each character's 6 bits go to the next lower place in a 24-bit value.
      v |= uint32_t(x) << (18 - 6 * j);
    }
    // Pad 2 leaves one byte and pad 1 leaves two, and the bits after them must be zero. So "YR=="
    // is refused while "YQ==" decodes to one byte.
    out->push_back(char(v >> 16));
    if (pad == 2) {
      if (v & 0xFFFF) return false;  // bits beyond the last byte must be zero
    } else {
      out->push_back(char(v >> 8));
      if (pad == 1) {
        if (v & 0xFF) return false;
      } else {
        out->push_back(char(v));
      }
    }
  }
  return true;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // A "%" needs two characters after it that are both hex. Otherwise it is copied as it is, and
    // scanning goes on from the next character.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string FormDecode(std::string_view s) {
  std::string plus;
  plus.reserve(s.size());
  // Each "+" becomes a space before escapes are decoded, so an escaped "%2B" still yields "+".
  for (char c : s) plus.push_back(c == '+' ? ' ' : c);
  return PercentDecode(plus);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC writes the digest length through len, which is 20 for SHA-1.
  if (!HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len)) {
    throw std::runtime_error("HMAC-SHA1 unavailable");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  // n random bytes become 2n hex digits, so RandomHex(16) gives 32.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(n)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return HexEncode(raw);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length mismatch ends the comparison early; otherwise every byte pair is XORed into
  // diff.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= uint8_t(a[i]) ^ uint8_t(b[i]);
  return diff == 0;
}

uint32_t Crc32(uint32_t crc, const char* data, size_t n) {
  while (n > 0) {
    // zlib's crc32 takes a uInt length, so longer input is fed in pieces of at most 1 GiB. Each
    // piece continues from the previous value.
    uInt step = n > (1u << 30) ? (1u << 30) : uInt(n);
    crc = uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(data), step));
    data += step;
    n -= step;
  }
  return crc;
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The check comes before multiplying. With v at 922337203685477580, a final 7 still fits
    // (INT64_MAX) and an 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace ostrel::zelvaned
