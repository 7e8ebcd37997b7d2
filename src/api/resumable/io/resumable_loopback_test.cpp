// The resumable upload against the zelvaned emulator on loopback, with the
// emulator's fault injection for the retry paths.
#include <gtest/gtest.h>

#include <atomic>

#include "api/auth/auth.h"
#include "api/conf/conf.h"
#include "api/resumable/io/resumable.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel::resumable {
namespace {

using zelvaned::testing::ZelvanedOptions;
using zelvaned::testing::ZelvanedProcess;

// Content generated from the offset. Reads at or past failFrom fail while
// failing is set.
class PatternFile : public io::ReaderAt {
 public:
  explicit PatternFile(int64_t size) : size_(size) {}
  io::Result ReadAt(std::span<char> buf, int64_t off) override {
    // The check covers the whole requested range. A read fails if any byte of it reaches failFrom,
    // not only a read that starts there.
    if (failing && off + static_cast<int64_t>(buf.size()) > failFrom) return {0, errors::New("read error")};
    size_t n = 0;
    for (; n < buf.size() && off + static_cast<int64_t>(n) < size_; n++) buf[n] = at(off + static_cast<int64_t>(n));
    // A short read returns ErrEOF, which ChunkReader turns into ErrUnexpectedEOF only when its
    // chunk is still incomplete.
    return {n, n < buf.size() ? io::ErrEOF : error()};
  }
  std::string all() const {
    std::string s;
    for (int64_t i = 0; i < size_; i++) s += at(i);
    return s;
  }
  std::atomic<bool> failing{false};
  int64_t failFrom = 0;

 private:
  // The content is deterministic per offset, so all() rebuilds exactly what a correct upload must
  // store.
  static char at(int64_t off) { return static_cast<char>((off * 13 + off / 977) & 0xff); }
  int64_t size_;
};

class ResumableLoopback : public ::testing::Test {
 protected:
  // Points conf::UP_HOST at the emulator, so mkblk and mkfile go there; TearDown puts the saved
  // value back.
  void start(std::vector<std::string> args = {}) {
    ZelvanedOptions o;
    o.args = std::move(args);
    server = std::make_unique<ZelvanedProcess>(o);
    ASSERT_TRUE(server->running()) << server->error();
    saved_ = conf::UP_HOST;
    conf::UP_HOST = server->url();
    mac = {server->key().accessKey, server->key().secretKey};
  }
  void TearDown() override {
    if (server) conf::UP_HOST = saved_;
  }
  std::string token(const std::string& key, const auth::Mac* m = nullptr) {
    auth::PutPolicy p;
    p.Scope = "b:" + key;
    return p.Token(m ? m : &mac);
  }
  int64_t count(const char* group, const char* name) { return server->Stats()[group][name].get<int64_t>(); }
  std::string stored(const std::string& key) {
    std::string got;
    EXPECT_TRUE(server->Get("b", key, &got));
    return got;
  }

  std::unique_ptr<ZelvanedProcess> server;
  auth::Mac mac;

 private:
  std::string saved_;
};

TEST_F(ResumableLoopback, UploadsBlocksAndJoinsThem) {
  start();
  // Two full blocks plus 1048583 bytes: three blocks, the last of 1048583 bytes.
  const int64_t size = 2 * kBlockSize + kBlockSize / 4 + 7;
  PatternFile f(size);
  PutExtra extra;
  extra.MimeType = "video/x-test";
  nlohmann::json reply;
  ASSERT_FALSE(Put(nullptr, reply, token("big/file"), "big/file", f, size, &extra)) << reply;
  EXPECT_EQ(stored("big/file"), f.all());
  EXPECT_EQ(count("requests", "mkblk"), 3);
  // Each full block is one mkblk and 15 bput. The last block takes five chunks of at most 262144
  // bytes: one mkblk and four bput.
  EXPECT_EQ(count("requests", "bput"), 15 + 15 + 4);
  EXPECT_EQ(count("requests", "mkfile"), 1);

  // A file of size 0 is only a mkfile.
  PatternFile empty(0);
  // A null ret and a null extra: Put uses a local PutExtra and does not decode the reply.
  ASSERT_FALSE(Put(nullptr, nullptr, token("empty"), "empty", empty, 0, nullptr));
  EXPECT_EQ(stored("empty"), "");
  // The count is still 3 because the counters are cumulative and the empty upload adds no mkblk.
  EXPECT_EQ(count("requests", "mkblk"), 3);
}

TEST_F(ResumableLoopback, InvalidContextRestartsTheBlock) {
  // One block, so requests and fault draws come in a fixed order.
  start({"--fault-701", "0.3", "--fault-seed", "3"});
  PatternFile f(kBlockSize);
  PutExtra extra;
  extra.ChunkSize = 512 * 1024;
  extra.TryTimes = 10;
  // Ten tries, both per chunk and per block, let the single block outlast repeated 701 faults.
  ASSERT_FALSE(Put(nullptr, nullptr, token("k"), "k", f, kBlockSize, &extra));
  EXPECT_EQ(stored("k"), f.all());
  ASSERT_GT(count("faults", "701"), 0);
  // Every 701 sent the block back to mkblk.
  EXPECT_EQ(count("requests", "mkblk"), 1 + count("faults", "701"));
}

TEST_F(ResumableLoopback, WrongChecksumResendsTheChunk) {
  start({"--fault-crc", "0.3", "--fault-seed", "5"});
  PatternFile f(kBlockSize);
  PutExtra extra;
  extra.ChunkSize = 512 * 1024;
  extra.TryTimes = 10;
  ASSERT_FALSE(Put(nullptr, nullptr, token("k"), "k", f, kBlockSize, &extra));
  EXPECT_EQ(stored("k"), f.all());
  ASSERT_GT(count("faults", "crc"), 0);
  // A 4 MiB block in 512 KiB chunks takes 8 requests (one mkblk and seven bput), and each crc
  // fault adds one resend.
  EXPECT_EQ(count("requests", "mkblk") + count("requests", "bput"), 8 + count("faults", "crc"));
}

TEST_F(ResumableLoopback, ResumesFromSavedProgress) {
  start();
  const int64_t size = 2 * kBlockSize + 100;
  PatternFile f(size);
  f.failFrom = kBlockSize + kBlockSize / 2;  // from halfway into the second block on
  f.failing = true;
  PutExtra extra;
  // With one try, the first failed read fails its block for good.
  extra.TryTimes = 1;
  std::vector<int> failed;
  std::mutex mu;
  extra.NotifyErr = [&](int idx, int, const error&) {
    std::lock_guard lock(mu);
    failed.push_back(idx);
  };
  // Block 1 accepts eight chunks, ending exactly at failFrom, and fails on the ninth. Block 2 lies
  // wholly past failFrom and fails at mkblk, so its record keeps an empty context.
  EXPECT_EQ(Put(nullptr, nullptr, token("k"), "k", f, size, &extra), ErrPutFailed);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<int>{1, 2}));
  EXPECT_EQ(extra.Progresses[0].Offset, kBlockSize);
  EXPECT_EQ(count("requests", "mkfile"), 0);
  EXPECT_EQ(extra.Progresses[1].Offset, kBlockSize / 2);
  int64_t sentBefore = count("requests", "mkblk") + count("requests", "bput");

  EXPECT_EQ(extra.Progresses[2].Ctx, "");

  // The same records, a healthy reader: only the missing half block (8
  // chunks) and the last block (one mkblk) are sent.
  f.failing = false;
  ASSERT_FALSE(Put(nullptr, nullptr, token("k"), "k", f, size, &extra));
  EXPECT_EQ(count("requests", "mkblk") + count("requests", "bput") - sentBefore, 9);
  EXPECT_EQ(stored("k"), f.all());
}

TEST_F(ResumableLoopback, WrongKeysFailTheUpload) {
  start();
  PatternFile f(1000);
  auth::Mac wrong{mac.AccessKey, "wrong-secret"};
  PutExtra extra;
  error blockErr;
  extra.NotifyErr = [&](int, int, const error& err) { blockErr = err; };
  // The token is signed with a wrong secret, so the block's first request is refused with 401 and
  // nothing is stored.
  EXPECT_EQ(Put(nullptr, nullptr, token("k", &wrong), "k", f, 1000, &extra), ErrPutFailed);
  ASSERT_NE(blockErr.As<rpc::ErrorInfo>(), nullptr) << blockErr.Error();
  EXPECT_EQ(blockErr.As<rpc::ErrorInfo>()->Code, 401);
  EXPECT_EQ(count("requests", "mkfile"), 0);
  std::string got;
  EXPECT_FALSE(server->Get("b", "k", &got));
}

}  // namespace
}  // namespace ostrel::resumable
