// Byte-level helpers of the emulated service: the URL-safe Base64 it accepts
// in paths and tokens, percent-decoding of request targets, HMAC-SHA1 for
// signature checks, SHA-256 for file names, CRC-32 and random identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::zelvaned {

// URL-safe Base64 (RFC 4648 section 5) with "=" padding.
std::string Base64Url(std::string_view data);

// Decodes padded URL-safe Base64. Refuses the standard alphabet's "+" and
// "/", missing or misplaced padding and non-zero trailing bits, so a client
// that encodes differently is refused instead of being guessed at.
bool DecodeBase64Url(std::string_view text, std::string* out);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
// "+" is not a space here: this decodes paths, not forms.
std::string PercentDecode(std::string_view s);

// Decodes an application/x-www-form-urlencoded value ("+" is a space).
std::string FormDecode(std::string_view s);

// The 20-byte HMAC-SHA1 of data under key.
std::string HmacSha1(std::string_view key, std::string_view data);

// Lowercase hexadecimal of the SHA-256 of data (64 characters).
std::string Sha256Hex(std::string_view data);

std::string HexEncode(std::string_view data);

// Lowercase hexadecimal of n random bytes from the system's generator.
std::string RandomHex(size_t n);

// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// CRC-32 (IEEE) continued from crc over n bytes; start with 0.
uint32_t Crc32(uint32_t crc, const char* data, size_t n);

// Parses a non-negative decimal number without sign, spaces or leading "+";
// false on overflow of int64 or any other character.
bool ParseDecimal(std::string_view s, int64_t* out);

}  // namespace ostrel::zelvaned
