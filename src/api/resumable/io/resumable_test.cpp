#include "api/resumable/io/resumable.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "api/conf/conf.h"
#include "rpc/testing/recording.h"

namespace ostrel::resumable {
namespace {

using rpc::testing::Canned;
using rpc::testing::Recorded;
using rpc::testing::RecordingTransport;

// Content generated from its offset, so any slice can be checked.
class PatternFile : public io::ReaderAt {
 public:
  explicit PatternFile(int64_t size) : size_(size) {}
  io::Result ReadAt(std::span<char> buf, int64_t off) override {
    size_t n = 0;
    for (; n < buf.size() && off + static_cast<int64_t>(n) < size_; n++) buf[n] = at(off + static_cast<int64_t>(n));
    return {n, n < buf.size() ? io::ErrEOF : error()};
  }
  static char at(int64_t off) { return static_cast<char>((off * 7 + off / 4096) & 0xff); }
  std::string slice(int64_t off, int64_t len) const {
    std::string s;
    for (int64_t i = 0; i < len; i++) s += at(off + i);
    return s;
  }

 private:
  int64_t size_;
};

// The CRC-32 the library computes over a chunk, used for the fake's crc32 field.
uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// An in-memory upload endpoint: mkblk, bput and mkfile over recorded requests.
// A fault hook can replace any answer.
class FakeService {
 public:
  // When set, it is consulted first under mu; any answer it returns is sent instead of the normal
  // handling.
  std::function<std::optional<Canned>(const Recorded&)> fault;
  std::map<std::string, std::string> objects;  // key (Base64) -> content
  // These track how many requests are being answered at once and which threads sent them, to bound
  // the pool's concurrency.
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::mutex mu;
  std::set<std::thread::id> threads;

  Canned answer(const Recorded& r) {
    // inFlight is counted before the lock in handle, so requests waiting on mu count as
    // overlapping too.
    int now = ++inFlight;
    // Raises maxInFlight to now. A failed exchange reloads m and retries only while now is still
    // larger.
    for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
    }
    // The pause makes concurrent requests more likely to overlap and be counted.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    Canned c = handle(r);
    inFlight--;
    return c;
  }

 private:
  Canned handle(const Recorded& r) {
    // handle runs under mu, so blocks_, objects and threads need no other locking.
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    if (fault)
      if (auto c = fault(r)) return *c;
    auto reply = [](const std::string& ctx, const std::string& chunk, uint32_t offset) {
      nlohmann::json j{{"ctx", ctx}, {"checksum", "x"}, {"crc32", crcOf(chunk)}, {"offset", offset},
                       {"host", "http://blk.test"}};
      return Canned{200, {{"Content-Type", "application/json"}}, j.dump()};
    };
    std::string path = r.url.substr(r.url.find('/', 8));
    if (path.starts_with("/mkblk/")) {
      // Contexts are numbered by the entries blocks_ already holds. A mkblk after one bput
      // therefore gets ctx2, as InvalidContextRestartsTheBlock expects.
      std::string ctx = "ctx" + std::to_string(blocks_.size());
      blocks_[ctx] = r.body;
      return reply(ctx, r.body, static_cast<uint32_t>(r.body.size()));
    }
    if (path.starts_with("/bput/")) {
      auto slash = path.find('/', 6);
      std::string ctx = path.substr(6, slash - 6);
      uint32_t off = static_cast<uint32_t>(std::stoul(path.substr(slash + 1)));
      auto it = blocks_.find(ctx);
      // An unknown context, or an offset other than the stored length, is answered with status
      // 701.
      if (it == blocks_.end() || it->second.size() != off) return Canned{701, {}, ""};
      // Every chunk gets a fresh context naming the same block.
      std::string next = ctx.substr(0, ctx.find('.')) + "." + std::to_string(off);
      // The new context maps to the whole block so far, so mkfile needs only each block's last
      // context.
      blocks_[next] = it->second + r.body;
      return reply(next, r.body, static_cast<uint32_t>(blocks_[next].size()));
    }
    if (path.starts_with("/mkfile/")) {
      std::string content;
      size_t start = 0;
      // The empty check keeps a body with no contexts, as for an empty file, from looking up an
      // empty context. Otherwise the loop ends once start passes the last comma.
      while (start <= r.body.size() && !r.body.empty()) {
        size_t comma = r.body.find(',', start);
        if (comma == std::string::npos) comma = r.body.size();
        content += blocks_.at(r.body.substr(start, comma - start));
        start = comma + 1;
      }
      auto k = path.find("/key/");
      // The key segment is stored as it appears in the path, still Base64, up to the next slash.
      objects[path.substr(k + 5, path.find('/', k + 5) - k - 5)] = content;
      return Canned{200, {{"Content-Type", "application/json"}}, R"({"hash":"h","key":"k"})"};
    }
    return Canned{404, {}, ""};
  }
  std::map<std::string, std::string> blocks_;
};

class ResumableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = conf::UP_HOST;
    conf::UP_HOST = "http://up.test";
    rec = std::make_shared<RecordingTransport>([this](const Recorded& r) { return svc.answer(r); });
  }
  void TearDown() override { conf::UP_HOST = saved_; }

  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (auto& r : rec->requests()) out.push_back(r.url);
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& u : urls()) out.push_back(u.substr(u.find('/', 8)));
    return out;
  }

  FakeService svc;
  std::shared_ptr<RecordingTransport> rec;

 private:
  std::string saved_;
};

TEST_F(ResumableTest, RequestsOfAnUpload) {
  const int64_t size = kBlockSize + 1;
  PatternFile f(size);
  PutExtra extra;
  extra.MimeType = "text/plain";
  extra.Params = {{"x:a", "v"}};
  std::vector<int> notified(2);
  extra.Notify = [&](int idx, int, const BlkputRet&) { notified[static_cast<size_t>(idx)]++; };
  nlohmann::json reply;
  ASSERT_FALSE(Put(rec, nullptr, reply, "ak:sig:pol", "dir/file.bin", f, size, &extra));
  EXPECT_EQ(reply["hash"], "h");
  // The defaults were written back into extra.
  EXPECT_EQ(extra.ChunkSize, 262144);
  EXPECT_EQ(extra.TryTimes, 3);
  // Block 0 of 4194304 bytes sends 16 chunks, each notified once. Block 1 of one byte is a single
  // mkblk.
  EXPECT_EQ(notified, (std::vector<int>{16, 1}));

  auto reqs = rec->requests();
  // Block 0 takes 16 requests and block 1 one mkblk, then comes mkfile.
  ASSERT_EQ(reqs.size(), 1u + 15u + 1u + 1u);
  auto all = paths();
  std::multiset<std::string> got(all.begin(), all.end());
  EXPECT_EQ(got.count("/mkblk/4194304"), 1u);
  EXPECT_EQ(got.count("/mkblk/1"), 1u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header.Get("Authorization"), "UpToken ak:sig:pol");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.contentLength, static_cast<int64_t>(r.body.size()));
    if (r.url.find("/bput/") != std::string::npos) {
      // bput goes to the host from the previous reply, not to UP_HOST.
      EXPECT_EQ(r.url.rfind("http://blk.test/bput/ctx", 0), 0u) << r.url;
      int64_t off = std::stoll(r.url.substr(r.url.rfind('/') + 1));
      EXPECT_EQ(off % 262144, 0);
      EXPECT_EQ(r.body.size(), 262144u);
    }
    if (r.url.ends_with("/mkblk/4194304")) {
      EXPECT_EQ(r.body, f.slice(0, 262144));
    } else if (r.url.ends_with("/mkblk/1")) {
      EXPECT_EQ(r.body, f.slice(kBlockSize, 1));
    }
  }
  // mkfile comes last, names type, key and params, and lists the last contexts.
  const auto& mk = reqs.back();
  // The segments come in the order mimeType, key, then params, each value passed through encode.
  // 4194305 is the file size.
  EXPECT_EQ(mk.url, "http://up.test/mkfile/4194305/mimeType/dGV4dC9wbGFpbg==/key/ZGlyL2ZpbGUuYmlu/x:a/dg==");
  EXPECT_EQ(mk.body, extra.Progresses[0].Ctx + "," + extra.Progresses[1].Ctx);
  EXPECT_EQ(svc.objects.at("ZGlyL2ZpbGUuYmlu"), f.slice(0, size));
  EXPECT_EQ(extra.Progresses[0].Offset, 4194304u);
}

TEST_F(ResumableTest, BlockBoundariesAndChunkSizes) {
  struct Case {
    int64_t size;
    int chunk;
    std::vector<std::string> mkblks;  // sorted
    size_t bputs;
  };
  // Chunk 0 takes the default 262144, giving 15 bput. A chunk of 8 MiB exceeds the block, so each
  // block is one mkblk of its whole size with no bput. 1000 bytes in chunks of 300 are one mkblk
  // and three bput. Size 0 sends no block request.
  for (const auto& c : std::vector<Case>{{kBlockSize, 0, {"/mkblk/4194304"}, 15},
                                         {kBlockSize, 1 << 23, {"/mkblk/4194304"}, 0},
                                         {2 * kBlockSize + 5, 1 << 22, {"/mkblk/4194304", "/mkblk/4194304", "/mkblk/5"}, 0},
                                         {1000, 300, {"/mkblk/1000"}, 3},
                                         {0, 0, {}, 0}}) {
    SCOPED_TRACE(c.size);
    // A new recorder per case, so paths() sees only this case's requests. svc is shared, and the
    // same key's object is overwritten each case.
    rec = std::make_shared<RecordingTransport>([this](const Recorded& r) { return svc.answer(r); });
    PatternFile f(c.size);
    PutExtra extra;
    extra.ChunkSize = c.chunk;
    ASSERT_FALSE(Put(rec, nullptr, nullptr, "t", "k1", f, c.size, &extra));
    std::vector<std::string> mkblks;
    size_t bputs = 0;
    for (auto& p : paths()) {
      if (p.starts_with("/mkblk/")) mkblks.push_back(p);
      if (p.starts_with("/bput/")) bputs++;
    }
    std::sort(mkblks.begin(), mkblks.end());
    EXPECT_EQ(mkblks, c.mkblks);
    EXPECT_EQ(bputs, c.bputs);
    EXPECT_EQ(svc.objects.at("azE="), f.slice(0, c.size));
    if (c.size == 0) {
      // An empty file sends only mkfile, with an empty body.
      ASSERT_EQ(rec->requests().size(), 1u);
      EXPECT_EQ(rec->requests()[0].url, "http://up.test/mkfile/0/key/azE=");
      EXPECT_EQ(rec->requests()[0].body, "");
    }
  }
}

TEST_F(ResumableTest, ProgressRecords) {
  PatternFile f(2 * kBlockSize);
  PutExtra wrong;
  wrong.Progresses.resize(3);
  // Three records for two blocks are rejected before any request.
  EXPECT_EQ(Put(rec, nullptr, nullptr, "t", "k", f, 2 * kBlockSize, &wrong), ErrInvalidPutProgress);
  EXPECT_TRUE(rec->requests().empty());

  // Block 0 is complete already; block 1 has an offset but no context, so it
  // starts over with mkblk.
  PutExtra extra;
  extra.ChunkSize = 1 << 21;
  // Block 0's offset equals its size, so its task sends nothing and done0 goes straight into the
  // mkfile body.
  extra.Progresses = {{"done0", "", 0, static_cast<uint32_t>(kBlockSize), "http://blk.test"}, {"", "", 0, 1 << 21, ""}};
  svc.fault = [](const Recorded& r) -> std::optional<Canned> {
    // mkfile receives a default Canned answer instead of being handled, so svc stores no object
    // here.
    if (r.url.find("/mkfile/") != std::string::npos) return Canned{};
    return std::nullopt;
  };
  ASSERT_FALSE(Put(rec, nullptr, nullptr, "t", "k", f, 2 * kBlockSize, &extra));
  // Block 1 in chunks of 2 MiB: mkblk with its first half, then one bput at 2097152 for the
  // second.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/mkblk/4194304", "/bput/ctx0/2097152", "/mkfile/8388608/key/aw=="}));
  EXPECT_EQ(rec->requests()[1].body, f.slice(kBlockSize + (1 << 21), 1 << 21));
  EXPECT_EQ(rec->requests()[2].body, "done0," + extra.Progresses[1].Ctx);
}

TEST_F(ResumableTest, ChecksumMismatchResendsTheSameChunk) {
  int bad = 1;
  svc.fault = [&](const Recorded& r) -> std::optional<Canned> {
    // Only the first bput gets a wrong crc32 with the right offset. Its reply is discarded, so the
    // resend still goes to ctx0 at 262144 and never to "bogus".
    if (r.url.find("/bput/") != std::string::npos && bad-- > 0)
      return Canned{200, {}, R"({"ctx":"bogus","crc32":1,"offset":524288,"host":"http://blk.test"})"};
    return std::nullopt;
  };
  // Three default chunks in one block: one mkblk and two bput.
  PatternFile f(3 * 262144);
  ASSERT_FALSE(Put(rec, nullptr, nullptr, "t", "k", f, 3 * 262144, nullptr));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/mkblk/786432", "/bput/ctx0/262144", "/bput/ctx0/262144",
                                               "/bput/ctx0.262144/524288", "/mkfile/786432/key/aw=="}));
  EXPECT_EQ(svc.objects.at("aw=="), f.slice(0, 3 * 262144));
}

TEST_F(ResumableTest, InvalidContextRestartsTheBlock) {
  int expired = 1;
  svc.fault = [&](const Recorded& r) -> std::optional<Canned> {
    // Only the first bput to ctx0.262144 gets 701. The restarted block is then named ctx2, because
    // blocks_ already held two contexts.
    if (r.url.find("/bput/ctx0.262144/") != std::string::npos && expired-- > 0) return Canned{701, {}, ""};
    return std::nullopt;
  };
  PatternFile f(3 * 262144);
  ASSERT_FALSE(Put(rec, nullptr, nullptr, "t", "k", f, 3 * 262144, nullptr));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/mkblk/786432", "/bput/ctx0/262144", "/bput/ctx0.262144/524288",
                                               "/mkblk/786432", "/bput/ctx2/262144", "/bput/ctx2.262144/524288",
                                               "/mkfile/786432/key/aw=="}));
  EXPECT_EQ(svc.objects.at("aw=="), f.slice(0, 3 * 262144));
}

TEST_F(ResumableTest, ABlockThatKeepsFailingFailsTheUpload) {
  svc.fault = [](const Recorded& r) -> std::optional<Canned> {
    // Every mkblk of block 1's five bytes fails with 503.
    if (r.url.find("/mkblk/5") != std::string::npos) return Canned{503, {}, ""};
    return std::nullopt;
  };
  PatternFile f(kBlockSize + 5);
  PutExtra extra;
  extra.TryTimes = 2;
  std::vector<int> failed;
  extra.NotifyErr = [&](int idx, int size, const error& err) {
    failed.push_back(idx);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, 503);
  };
  EXPECT_EQ(Put(rec, nullptr, nullptr, "t", "k", f, kBlockSize + 5, &extra), ErrPutFailed);
  EXPECT_EQ(failed, (std::vector<int>{1}));
  size_t mkblk5 = 0;
  for (auto& p : paths()) {
    EXPECT_FALSE(p.starts_with("/mkfile/"));
    if (p == "/mkblk/5") mkblk5++;
  }
  // Two mkblk requests: mkblk is not retried inside ResumableBlockput, only by Put's loop with
  // TryTimes 2.
  EXPECT_EQ(mkblk5, 2u);
  // The other block ran to its end.
  EXPECT_EQ(extra.Progresses[0].Offset, 4194304u);

  // The saved records resume: only the failed block is sent again.
  svc.fault = nullptr;
  rec = std::make_shared<RecordingTransport>([this](const Recorded& r) { return svc.answer(r); });
  // Block 0's record is complete, so only block 1's mkblk and mkfile go out.
  ASSERT_FALSE(Put(rec, nullptr, nullptr, "t", "k", f, kBlockSize + 5, &extra));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/mkblk/5", "/mkfile/4194309/key/aw=="}));
  EXPECT_EQ(svc.objects.at("aw=="), f.slice(0, kBlockSize + 5));
}

TEST_F(ResumableTest, ShortFileFailsItsBlock) {
  PatternFile f(100);
  PutExtra extra;
  extra.TryTimes = 1;
  error blockErr;
  extra.NotifyErr = [&](int, int, const error& err) { blockErr = err; };
  // fsize 200 over a 100-byte file: the mkblk chunk reads short, the read ends in unexpected EOF,
  // and the error names the mkblk URL.
  EXPECT_EQ(Put(rec, nullptr, nullptr, "t", "k", f, 200, &extra), ErrPutFailed);
  EXPECT_EQ(blockErr.Error(), "Post \"http://up.test/mkblk/200\": unexpected EOF");
}

TEST_F(ResumableTest, OnePoolOfFourWorkersForConcurrentUploads) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  // Six uploads, each of three one-chunk blocks, share the one pool.
  for (int i = 0; i < 6; i++)
    ts.emplace_back([&, i] {
      PatternFile f(3 * kBlockSize);
      PutExtra extra;
      extra.ChunkSize = 1 << 22;
      if (Put(rec, nullptr, nullptr, "t", "key" + std::to_string(i), f, 3 * kBlockSize, &extra)) failures++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(svc.objects.size(), 6u);
  // Block requests ran on the pool's workers (mkfile on the six callers).
  EXPECT_LE(svc.maxInFlight, 4 + 6);
  EXPECT_LE(svc.threads.size(), 4u + 6u);
}

// encode keeps the '=' padding: inputs of 1, 2 and 3 bytes get 2, 1 and 0 pad characters.
TEST(MkfileEncode, KeepsPadding) {
  EXPECT_EQ(encode("k"), "aw==");
  EXPECT_EQ(encode("ke"), "a2U=");
  EXPECT_EQ(encode("key"), "a2V5");
}

}  // namespace
}  // namespace ostrel::resumable
