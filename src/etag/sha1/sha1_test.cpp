/*
 * Checks each SHA-1 block function against fixed known hashes, and against OpenSSL for every short
 * length and write split. Also checks that Sum, Clone, Reset and Block leave the state as
 * documented. Every test runs once per implementation, and the hardware one is skipped where cpuid
 * does not report it.
 */
#include "etag/sha1/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::etag::sha1 {
namespace {

// Lowercase hex, high nibble first, to match the expected strings.
std::string Hex(const Hash& h) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

struct Impl {
  const char* name;
  BlockFunc block;
  // When false, SetUp skips every test for this implementation.
  bool available;
};
// Lets gtest print a parameter by its name.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

// Every test runs once per block function; the SHA-extensions one is skipped
// on CPUs without them.
class Sha1Test : public testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    if (!GetParam().available) GTEST_SKIP() << "CPU lacks the SHA extensions";
  }
  Digest New() const { return Digest(GetParam().block); }
  std::string HashOf(std::string_view s) const {
    Digest d = New();
    d.Write(std::span<const char>(s));
    return Hex(d.Sum());
  }
};

// The name generator gives test names ending in portable or shaext. HasShaExtensions runs when the
// suite is instantiated.
INSTANTIATE_TEST_SUITE_P(Impls, Sha1Test,
                         testing::Values(Impl{"portable", BlockPortable, true},
                                         Impl{"shaext", BlockShaExtensions, HasShaExtensions()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Sha1Test, StandardVectors) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // Failure messages show only the input size, since one input is a million bytes.
  for (const auto& c : cases) EXPECT_EQ(HashOf(c.in), c.want) << c.in.size() << " bytes";
}

// Every length around the padding edges (55, 56, 63, 64 bytes in the last
// block), each written whole and in pieces that straddle block boundaries,
// against an independent implementation.
TEST_P(Sha1Test, MatchesOracleForEveryLengthAndSplit) {
  // A fixed seed, so a failing length reproduces.
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (auto& ch : data) ch = char(rng());
  // Lengths 0 to 300 pass each padding edge several times.
  for (size_t n = 0; n <= data.size(); n++) {
    uint8_t want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), n, want);
    Hash expected;
    std::copy(want, want + SHA_DIGEST_LENGTH, expected.begin());

    // A piece of n + 1 writes all the data at once. Pieces of 63, 64 and 65 make writes that end
    // at shifting positions around block boundaries.
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), n + 1}) {
      Digest d = New();
      for (size_t off = 0; off < n; off += piece)
        d.Write(std::span<const char>(data.data() + off, std::min(piece, n - off)));
      ASSERT_EQ(Hex(d.Sum()), Hex(expected)) << "length " << n << ", pieces of " << piece;
      // The length counts bytes, however the writes are cut.
      ASSERT_EQ(d.Len(), n);
    }
  }
}

TEST_P(Sha1Test, SumLeavesTheStateAlone) {
  Digest d = New();
  d.Write(std::span<const char>(std::string_view("ab")));
  Hash first = d.Sum();
  EXPECT_EQ(d.Sum(), first);
  d.Write(std::span<const char>(std::string_view("c")));
  EXPECT_EQ(Hex(d.Sum()), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // A clone goes its own way; Reset starts over.
  Digest c = d.Clone();
  c.Write(std::span<const char>(std::string_view("more")));
  EXPECT_EQ(Hex(d.Sum()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(c.Sum(), d.Sum());
  c.Reset();
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(Hex(c.Sum()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(c.Size(), 20);
}

TEST_P(Sha1Test, BlockConsumesWholeBlocksOnly) {
  std::vector<uint8_t> data(64 * 3 + 10, 'q');
  Digest d = New();
  Hash fresh = d.Sum();
  // Fewer than 64 bytes are neither compressed nor consumed.
  EXPECT_EQ(d.Block(std::span<const uint8_t>(data.data(), 63)), 0u);
  EXPECT_EQ(d.Sum(), fresh);
  // The 202 bytes hold three whole blocks; the last 10 are not consumed.
  EXPECT_EQ(d.Block(data), 192u);
  EXPECT_NE(d.Sum(), fresh);
  EXPECT_EQ(d.Len(), 0u);  // the length counter is Write's business
}

}  // namespace
}  // namespace ostrel::etag::sha1
