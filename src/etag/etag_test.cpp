#include "etag/etag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::etag {
namespace {

std::string EtagOf(const std::string& data) {
  io::StringReader r(data);
  return StreamEtag(r);
}

TEST(StreamEtag, KnownTexts) {
  const std::string block(kBlockSize, '\0');
  struct {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "FqmZPjZHBoFquj4lcXhQwmyc0Nid"},
      // Exactly one block keeps the single-block prefix and the plain SHA-1.
      {block, "FivMvS848VwT631aif2dhfWV4jvD"},
      {block + '\0', "lhCFgki5yzon0rjN9uJusf6qtsF6"},
  };
  for (const auto& c : cases) EXPECT_EQ(EtagOf(c.data), c.want) << c.data.size() << " bytes";
}

// Yields the bytes it holds in reads of at most `step` bytes, then fails
// instead of reporting the end.
class FailingReader : public io::Reader {
 public:
  FailingReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  io::Result Read(std::span<char> buf) override {
    if (off_ == data_.size()) return {0, errors::New("read: connection reset")};
    size_t n = std::min({buf.size(), step_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
};

TEST(StreamEtag, FailingReadGivesEmptyText) {
  FailingReader before(std::string(5 << 20, 'x'), 1 << 16);
  EXPECT_EQ(StreamEtag(before), "");
  FailingReader atOnce("", 1);
  EXPECT_EQ(StreamEtag(atOnce), "");
}

// The block digest against its definition, with 64-byte blocks so that many
// block boundaries are cheap: SHA-1 of the data up to one block, otherwise
// SHA-1 over the SHA-1 of each block. Every way of cutting the data into
// writes gives the same result.
TEST(Digest, MatchesDefinitionForEveryLengthAndSplit) {
  constexpr int kChunk = 64;
  std::string data(5 * kChunk + 1, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 3);

  for (size_t n = 0; n <= data.size(); n++) {
    std::span<const char> all(data.data(), n);
    sha1::Digest want;
    if (n <= kChunk) {
      want.Write(all);
    } else {
      for (size_t off = 0; off < n; off += kChunk) {
        sha1::Digest block;
        block.Write(all.subspan(off, std::min<size_t>(kChunk, n - off)));
        sha1::Hash h = block.Sum();
        want.Write(std::span<const uint8_t>(h));
      }
    }
    for (size_t piece : {size_t(1), size_t(kChunk / 2), size_t(kChunk), size_t(kChunk + 1), n + 1}) {
      Digest d(kChunk);
      for (size_t off = 0; off < n; off += piece) d.Write(all.subspan(off, std::min(piece, n - off)));
      ASSERT_EQ(d.Sum(), want.Sum()) << "length " << n << ", pieces of " << piece;
    }
  }
}

TEST(Digest, FullSizeWritesEndingOnTheBlockBoundary) {
  // The same two-block data as one write, as writes of 32 KiB (the last one
  // ending exactly on the first block's end) and as 1-byte writes around it.
  std::string data(kBlockSize + 1, '\0');
  Digest whole;
  whole.Write(data);
  Digest pieces;
  for (size_t off = 0; off < data.size(); off += 32768)
    pieces.Write(std::span<const char>(data).subspan(off, std::min<size_t>(32768, data.size() - off)));
  Digest bytes;
  bytes.Write(std::span<const char>(data).first(kBlockSize - 2));
  for (size_t off = kBlockSize - 2; off < data.size(); off++) bytes.Write(std::span<const char>(data).subspan(off, 1));
  EXPECT_EQ(pieces.Sum(), whole.Sum());
  EXPECT_EQ(bytes.Sum(), whole.Sum());
}

TEST(Digest, SumDoesNotDisturbTheState) {
  Digest d(64);
  std::string data(200, 'z');
  Digest straight(64);
  straight.Write(data);

  d.Write(std::span<const char>(data).first(64));
  sha1::Hash early = d.Sum();
  EXPECT_EQ(d.Sum(), early);
  d.Write(std::span<const char>(data).subspan(64, 70));
  d.Sum();
  d.Write(std::span<const char>(data).subspan(134));
  EXPECT_EQ(d.Sum(), straight.Sum());
  EXPECT_EQ(d.Sum(), d.Sum());
}

}  // namespace
}  // namespace ostrel::etag
