#include <openssl/evp.h>

#include <string>

#include "syncjob/syncjob.h"

namespace ostrel::syncjob {

namespace {

// RFC 4648 section 5: "-" and "_" in place of "+" and "/", padded.
std::string urlsafeBase64(const unsigned char* data, int n) {
  std::string out(static_cast<size_t>(4 * ((n + 2) / 3)), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::string DBName(const std::string& eigen) {
  // Two version bytes, then the digest: 18 bytes give 24 characters.
  unsigned char buf[2 + EVP_MAX_MD_SIZE] = {'3', '0'};
  unsigned int n = 0;
  EVP_Digest(eigen.data(), eigen.size(), buf + 2, &n, EVP_md5(), nullptr);
  return urlsafeBase64(buf, static_cast<int>(2 + n)) + ".db";
}

}  // namespace ostrel::syncjob
