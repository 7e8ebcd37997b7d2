// The content etag must not depend on how the bytes arrive: the block digest
// is fed the same bytes once whole and once in pieces split at points the
// input chooses (empty pieces included), with small blocks so that the
// pieces straddle many block boundaries; StreamEtag reads through a reader
// that returns short reads of the chosen sizes. OpenSSL's SHA-1 serves as
// the oracle for the block structure, both compression functions and the
// etag text.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bytes/io.h"
#include "etag/etag.h"

namespace etag = ostrel::etag;
namespace io = ostrel::io;

namespace {

// Hands out the text in reads no longer than the next of its sizes.
class ShortReader : public io::Reader {
 public:
  ShortReader(std::string_view s, std::vector<size_t> sizes) : s_(s), sizes_(std::move(sizes)) {}
  io::Result Read(std::span<char> buf) override {
    if (off_ == s_.size()) return {0, io::ErrEOF};
    size_t want = sizes_.empty() ? buf.size() : sizes_[next_++ % sizes_.size()];
    size_t n = std::min({want, buf.size(), s_.size() - off_});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }

 private:
  std::string_view s_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
  size_t off_ = 0;
};

etag::sha1::Hash oracle(std::string_view s) {
  etag::sha1::Hash h;
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h.data());
  return h;
}

// The block digest by its definition: the plain SHA-1 of data up to one
// block, else the SHA-1 of the concatenated SHA-1s of the blocks.
etag::sha1::Hash reference(std::string_view s, size_t chunk) {
  if (s.size() <= chunk) return oracle(s);
  std::string sums;
  for (size_t off = 0; off < s.size(); off += chunk) {
    etag::sha1::Hash h = oracle(s.substr(off, chunk));
    sums.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  return oracle(sums);
}

std::string base64URL(std::string_view in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int chunk = in.ConsumeIntegralInRange<int>(1, 64);
  std::vector<size_t> cuts;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 16); n > 0; n--) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 200));
  std::string bytes = in.ConsumeRemainingBytesAsString();

  etag::Digest whole(chunk);
  whole.Write(std::span<const char>(bytes.data(), bytes.size()));

  etag::Digest split(chunk);
  size_t off = 0;
  for (size_t i = 0; off < bytes.size(); i++) {
    size_t n = cuts.empty() ? 1 : std::min(cuts[i % cuts.size()], bytes.size() - off);
    if (split.Write(std::span<const char>(bytes.data() + off, n)).n != n) std::abort();
    off += n;
    if (i > 4 * bytes.size() + 16) break;  // all cuts zero: stop feeding empties
  }
  if (off < bytes.size()) split.Write(std::span<const char>(bytes.data() + off, bytes.size() - off));
  if (whole.Sum() != split.Sum()) std::abort();
  if (whole.Sum() != reference(bytes, size_t(chunk))) std::abort();
  // Sum leaves the state alone.
  if (whole.Sum() != split.Sum()) std::abort();

  // Both compression functions, fed in the same pieces.
  std::vector<etag::sha1::BlockFunc> funcs{etag::sha1::BlockPortable};
  if (etag::sha1::HasShaExtensions()) funcs.push_back(etag::sha1::BlockShaExtensions);
  for (auto f : funcs) {
    etag::sha1::Digest d(f);
    size_t at = 0;
    for (size_t i = 0; at < bytes.size() && i < cuts.size(); i++) {
      size_t n = std::min(cuts[i], bytes.size() - at);
      d.Write(std::span<const char>(bytes.data() + at, n));
      at += n;
    }
    d.Write(std::span<const char>(bytes.data() + at, bytes.size() - at));
    if (d.Sum() != oracle(bytes) || d.Len() != bytes.size()) std::abort();
  }

  // The etag: the prefix byte 0x16 (the data fit one 4 MiB block) and the
  // SHA-1, in URL-safe Base64. Each StreamEtag allocates its 1 MiB read
  // buffer, which costs the sanitizers dearly, so it runs once, read in
  // pieces, against the etag made from the oracle.
  std::vector<size_t> sizes;
  for (size_t c : cuts)
    if (c > 0) sizes.push_back(c);
  ShortReader pieces(bytes, sizes);
  etag::sha1::Hash h = oracle(bytes);
  std::string raw = "\x16" + std::string(reinterpret_cast<const char*>(h.data()), h.size());
  if (etag::StreamEtag(pieces) != base64URL(raw)) std::abort();
  return 0;
}
