/*
 * Tests bytes::Reader's seek rules, reads and rewinding, then seekable::New on request-like
 * bodies. A readable body is replaced on the request by a seekable reader that shares its position
 * and can be rewound. An already seekable body is kept as it is, and a missing, zero-length or
 * short body fails.
 */
#include "bytes/reader.h"

#include <gtest/gtest.h>

#include "bytes/seekable.h"

namespace ostrel {
namespace {

TEST(BytesReader, SeekReadAndBytes) {
  bytes::Reader r(std::make_shared<const std::string>("0123456789"));
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;
    bool fails;
  };
  // The cases run in sequence on one reader, so a failing case expects the position the previous
  // case left. For example, after seeking to 7, -20 from the end fails and the position stays at
  // 7.
  for (const auto& c : std::vector<Case>{{-1, 0, 0, true},
                                         {100, 0, 10, false},
                                         {-3, 1, 7, false},
                                         {-20, 2, 7, true},
                                         {-2, 2, 8, false},
                                         {0, 3, 8, true},
                                         {INT64_MAX, 1, 8, true},
                                         {4, 0, 4, false}}) {
    auto [off, err] = r.Seek(c.offset, c.whence);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.offset << " " << c.whence;
    if (c.fails) {
      EXPECT_EQ(err, errors::EINVAL_);
    }
    EXPECT_EQ(off, c.want);
  }
  // The last case left the position at 4.
  EXPECT_EQ(r.Bytes(), "456789");
  EXPECT_EQ(r.Len(), 6u);
  char buf[4];
  auto res = r.Read(buf);
  EXPECT_EQ(res.n, 4u);
  EXPECT_EQ(std::string(buf, 4), "4567");
  // An empty read mid-stream returns no error.
  EXPECT_EQ(r.Read(std::span<char>()).err, error());
  res = r.Read(buf);
  EXPECT_EQ(res.n, 2u);
  res = r.Read(buf);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, io::ErrEOF);
  EXPECT_EQ(r.Len(), 0u);
  // An empty read returns no error even at the end.
  EXPECT_EQ(r.Read(std::span<char>()).err, error());
  EXPECT_FALSE(r.SeekToBegin());
  EXPECT_EQ(r.Bytes(), "0123456789");
}

struct FakeRequest {
  std::shared_ptr<io::Reader> body;
  int64_t contentLength = 0;
};

struct ClosingReader : io::ReadCloser {
  // r_ views s_, which is declared first and so is built first.
  explicit ClosingReader(std::string s) : s_(std::move(s)), r_(s_) {}
  io::Result Read(std::span<char> b) override { return r_.Read(b); }
  error Close() override {
    closed = true;
    return {};
  }
  std::string s_;
  io::StringReader r_;
  bool closed = false;
};

TEST(Seekable, MakesABodyReadableTwice) {
  auto former = std::make_shared<ClosingReader>("a=1&b=2&cc");
  FakeRequest req{former, 10};
  // New places its reader on req.body, as the reads through req.body below show.
  auto [s, err] = seekable::New(req);
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Bytes(), "a=1&b=2&cc");
  std::string again;
  ASSERT_FALSE(io::ReadAll(*req.body, again));
  EXPECT_EQ(again, "a=1&b=2&cc");
  // Reading the request body moved the shared position.
  EXPECT_EQ(s->Bytes(), "");
  ASSERT_FALSE(s->SeekToBegin());
  EXPECT_EQ(s->Bytes(), "a=1&b=2&cc");
  // Closing the new body also closes the original reader.
  dynamic_cast<io::Closer&>(*req.body).Close();
  EXPECT_TRUE(former->closed);

  // A seekable body is returned as it is.
  auto before = req.body;
  auto second = seekable::New(req);
  EXPECT_EQ(second.r.get(), dynamic_cast<bytes::SeekableCloser*>(before.get()));
  EXPECT_EQ(req.body, before);
}

TEST(Seekable, Failures) {
  FakeRequest none;
  EXPECT_EQ(seekable::New(none).err, seekable::ErrNoBody);
  // A zero contentLength counts as no body, even though bytes are present.
  FakeRequest zero{std::make_shared<ClosingReader>("abc"), 0};
  EXPECT_EQ(seekable::New(zero).err, seekable::ErrNoBody);
  EXPECT_EQ(seekable::ErrNoBody.Error(), "no body");
  // Fewer bytes than the declared length surface as ErrUnexpectedEOF.
  FakeRequest shortBody{std::make_shared<ClosingReader>("abcd"), 10};
  EXPECT_EQ(seekable::New(shortBody).err, io::ErrUnexpectedEOF);
  // A length of -1 reads the body to its end.
  FakeRequest unknown{std::make_shared<ClosingReader>("abcd"), -1};
  auto [s, err] = seekable::New(unknown);
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Bytes(), "abcd");
}

}  // namespace
}  // namespace ostrel
