/*
 * Tests the synchronous Pipe and the fan-out destination from NewMulti. Fake destinations read a
 * set number of bytes in Put and then return a set error; Fixture hands them to NewMulti and keeps
 * raw pointers for setting that behaviour and reading back what each received. The Put cases cover
 * a destination failing before, during or after its stream, one that stops reading quietly, all of
 * them failing, and a source read failing.
 */
#include "stg/multi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "errors/errors.h"
#include "stg/pipe.h"

namespace ostrel::stg {
namespace {

TEST(Pipe, WriteWaitsForTheReaderAndCloseErrorsReachTheOtherEnd) {
  Pipe p;
  std::atomic<bool> written{false};
  std::thread w([&] {
    auto res = p.Write(std::span<const char>("hello", 5));
    EXPECT_EQ(res.n, 5u);
    EXPECT_FALSE(res.err);
    written = true;
  });
  char buf[3];
  EXPECT_EQ(p.Read(buf).n, 3u);
  // Three of the five bytes were taken, so the write is still blocked.
  EXPECT_FALSE(written);  // two bytes are still on offer
  EXPECT_EQ(p.Read(buf).n, 2u);
  w.join();
  EXPECT_TRUE(written);

  error boom = errors::New("boom");
  p.CloseWrite(boom);
  // Once the offer is drained, a read after CloseWrite(boom) returns boom rather than EOF.
  EXPECT_EQ(p.Read(buf).err, boom);

  Pipe q;
  q.CloseRead(boom);
  EXPECT_EQ(q.Write(std::span<const char>("x", 1)).err, boom);
  Pipe z;
  z.CloseRead();
  EXPECT_EQ(z.Write(std::span<const char>("x", 1)).err, io::ErrClosedPipe);
  Pipe e;
  e.CloseWrite();
  EXPECT_EQ(e.Read(buf).err, io::ErrEOF);
}

// A destination whose behaviour a test sets up.
struct Fake : proto::Destination {
  std::string eigen = "fake";
  std::string etag;
  error putErr;  // returned by Put
  // 0 returns at once; a positive count stops after exactly that many bytes and returns putErr,
  // even when it is empty.
  int64_t readBefore = -1;  // bytes to read before returning; -1 reads to the end
  error opErr;   // returned by Delete and Move
  int* closes = nullptr;

  std::string got;  // bytes received
  error readErr;    // the error that ended the stream

  error Close() override {
    if (closes) (*closes)++;
    return {};
  }
  error Delete(const std::string&) override { return opErr; }
  std::string DisplayBase() override { return "/fake/"; }
  std::string Eigen() override { return eigen; }
  int Features() override { return 0; }
  error Move(const std::string&, const std::string&) override { return opErr; }
  std::string ContentEtag(const std::string&) override { return etag; }
  error Put(const std::string&, io::Reader& r, int64_t, const std::string&) override {
    char buf[1000];
    while (readBefore < 0 || static_cast<int64_t>(got.size()) < readBefore) {
      size_t want = sizeof buf;
      if (readBefore >= 0) want = std::min<size_t>(want, readBefore - got.size());
      auto [n, err] = r.Read(std::span<char>(buf, want));
      got.append(buf, n);
      // A non-EOF error ends the stream early: it is kept in readErr and returned instead of
      // putErr.
      if (err) {
        if (!(err == io::ErrEOF)) {
          readErr = err;
          return err;
        }
        break;
      }
    }
    return putErr;
  }
};

struct Fixture {
  std::vector<Fake*> fakes;
  std::unique_ptr<proto::Destination> multi;
  explicit Fixture(int n) {
    std::vector<std::unique_ptr<proto::Destination>> ds;
    for (int i = 0; i < n; i++) {
      auto f = std::make_unique<Fake>();
      f->eigen = "/d" + std::to_string(i);
      fakes.push_back(f.get());
      ds.push_back(std::move(f));
    }
    multi = NewMulti(std::move(ds));
  }
};

std::string Payload() {
  std::string s(200 * 1000, '\0');
  // The bytes depend on position, so got == data checks order as well as length.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(i * 7 + i / 1000);
  return s;
}

TEST(MultiPut, AllSucceed) {
  Fixture fx(3);
  std::string data = Payload();
  io::StringReader r(data);
  EXPECT_FALSE(fx.multi->Put("k", r, data.size(), ""));
  for (auto* f : fx.fakes) EXPECT_TRUE(f->got == data);
}

TEST(MultiPut, OneFailingDestinationDoesNotStopTheOthers) {
  // Fails before reading anything, after a part, or after the whole stream.
  for (int64_t readBefore : {0, 50 * 1000, -1}) {
    Fixture fx(3);
    error bad = errors::New("disk full");
    fx.fakes[0]->putErr = bad;
    fx.fakes[0]->readBefore = readBefore;
    std::string data = Payload();
    io::StringReader r(data);
    error err = fx.multi->Put("k", r, data.size(), "");
    ASSERT_TRUE(err) << readBefore;
    EXPECT_EQ(errors::Err(err), proto::ErrPartialOK);
    EXPECT_EQ(err.Error(), "partial ok");
    EXPECT_NE(err.ErrorDetail().find("~ writers: 1 [{disk full "), std::string::npos) << err.ErrorDetail();
    EXPECT_TRUE(fx.fakes[1]->got == data);
    EXPECT_TRUE(fx.fakes[2]->got == data);
  }
}

TEST(MultiPut, DestinationThatStopsReadingWithoutErrorCountsAsFailed) {
  Fixture fx(2);
  fx.fakes[1]->readBefore = 10;
  std::string data = Payload();
  io::StringReader r(data);
  // The fake takes 10 bytes of the first 32 KiB chunk and returns no error; its read end is then
  // closed with an empty error, so the write fails with io::ErrClosedPipe and 10 is recorded as
  // written.
  error err = fx.multi->Put("k", r, data.size(), "");
  EXPECT_EQ(errors::Err(err), proto::ErrPartialOK);
  EXPECT_NE(err.ErrorDetail().find("{io: read/write on closed pipe 10}"), std::string::npos) << err.ErrorDetail();
}

TEST(MultiPut, EveryDestinationFailedGivesTheFirstOnesError) {
  Fixture fx(2);
  error first = errors::New("first"), second = errors::New("second");
  fx.fakes[0]->putErr = first;
  fx.fakes[0]->readBefore = 0;
  fx.fakes[1]->putErr = second;  // fails late, after the whole stream
  std::string data = Payload();
  io::StringReader r(data);
  error err = fx.multi->Put("k", r, data.size(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Err(err), first);
  // The wrapped error is the first destination's, and the detail shows how far each got: 0 bytes
  // and all 200000.
  EXPECT_NE(err.ErrorDetail().find("~ writers: 2 [{first 0} {second 200000}]"), std::string::npos)
      << err.ErrorDetail();
}

TEST(MultiPut, SourceReadFailureEndsEveryStreamWithIt) {
  struct Broken : io::Reader {
    error e = errors::New("input/output error on source");
    int calls = 0;
    io::Result Read(std::span<char> buf) override {
      // Two full reads, then failure; each fake should get two 32 KiB chunks, the size Put copies
      // with.
      if (calls++ < 2) {
        std::fill(buf.begin(), buf.end(), 'x');
        return {buf.size(), {}};
      }
      return {0, e};
    }
  } r;
  Fixture fx(2);
  error err = fx.multi->Put("k", r, 1 << 20, "");
  EXPECT_EQ(err, r.e);  // unchanged
  for (auto* f : fx.fakes) {
    // The source's error reaches each fake through CloseWrite, after both chunks arrived whole.
    EXPECT_EQ(f->readErr, r.e);
    EXPECT_EQ(f->got.size(), 2u * 32 * 1024);
  }
}

TEST(MultiDeleteMove, Table) {
  enum Want { kNone, kMissing, kPartial, kFirst };
  error eio = errors::Errno(5);
  error enoent = errors::Errno(2);
  struct {
    const char* name;
    std::vector<error> errs;
    Want want;
  } cases[] = {
      {"all ok", {{}, {}}, kNone},
      {"one fails", {{}, eio}, kPartial},
      {"all fail", {eio, enoent}, kFirst},
      {"all missing", {enoent, enoent}, kMissing},
      {"missing where it failed", {{}, enoent}, kMissing},
  };
  for (auto& c : cases) {
    Fixture fx(static_cast<int>(c.errs.size()));
    for (size_t i = 0; i < c.errs.size(); i++) fx.fakes[i]->opErr = c.errs[i];
    // Delete and Move share one summary, so both are checked against the same per-destination
    // errors.
    for (error err : {fx.multi->Delete("k"), fx.multi->Move("a", "b")}) {
      switch (c.want) {
        case kNone:
          EXPECT_FALSE(err) << c.name;
          break;
        // A success beside enoent gives this too, as every failure is a missing key; the cases
        // rely on enoent comparing equal to proto::ErrNoSuchEntry.
        case kMissing:
          EXPECT_EQ(err, proto::ErrNoSuchEntry) << c.name;  // bare, so the engine takes it as done
          break;
        case kPartial:
          EXPECT_EQ(errors::Err(err), proto::ErrPartialOK) << c.name;
          // Only failures are counted, one of two, while the list keeps the success as <nil>.
          EXPECT_NE(err.ErrorDetail().find("~ errors: 1 [<nil> input/output error]"), std::string::npos)
              << err.ErrorDetail();
          break;
        case kFirst:
          EXPECT_TRUE(err.HasDetail()) << c.name;  // wrapped, never the bare number
          EXPECT_EQ(errors::Err(err), eio) << c.name;
          EXPECT_NE(err.ErrorDetail().find("~ errors: [input/output error no such file or directory]"),
                    std::string::npos)
              << err.ErrorDetail();
          break;
      }
    }
  }
}

TEST(Multi, ContentEtagNeedsAgreement) {
  struct {
    std::vector<std::string> etags;
    std::string want;
  } cases[] = {
      {{"E", "E"}, "E"},
      {{"E", ""}, ""},
      {{"", "E"}, ""},
      {{"E", "F"}, ""},
  };
  for (auto& c : cases) {
    Fixture fx(2);
    for (size_t i = 0; i < 2; i++) fx.fakes[i]->etag = c.etags[i];
    // An empty etag from any destination, or two that differ, gives empty.
    EXPECT_EQ(fx.multi->ContentEtag("k"), c.want);
  }
}

TEST(Multi, IdentityAndClose) {
  Fixture fx(2);
  int closes[2] = {0, 0};
  fx.fakes[0]->closes = &closes[0];
  fx.fakes[1]->closes = &closes[1];
  EXPECT_EQ(fx.multi->Eigen(), "/d0;/d1");
  EXPECT_EQ(fx.multi->DisplayBase(), "");
  EXPECT_EQ(fx.multi->Features(), 0);
  EXPECT_FALSE(fx.multi->Close());
  // The second Close finds the list cleared, as does the destructor on reset, so each fake is
  // closed once.
  EXPECT_FALSE(fx.multi->Close());
  fx.multi.reset();
  EXPECT_EQ(closes[0], 1);
  EXPECT_EQ(closes[1], 1);
  EXPECT_EQ(Fixture(0).multi->Eigen(), "");
}

}  // namespace
}  // namespace ostrel::stg
