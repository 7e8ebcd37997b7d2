// Resource management against the zelvaned emulator on loopback.
#include <gtest/gtest.h>

#include "api/auth/auth.h"
#include "api/conf/conf.h"
#include "api/io/form.h"
#include "api/rs/rs.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel::rs {
namespace {

using zelvaned::testing::ZelvanedProcess;

// Maps an error to a number: the service code when it carries rpc::ErrorInfo, -1 for any other
// error such as a transport failure, and 0 for success.
int codeOf(const error& err) {
  auto* info = err.As<rpc::ErrorInfo>();
  return info ? info->Code : (err ? -1 : 0);
}

class RsLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test before any global is touched when the emulator did not start, and prints its
    // error.
    ASSERT_TRUE(server.running()) << server.error();
    // Both hosts are saved and then pointed at the emulator, because uploads and resource calls go
    // to them. TearDown puts them back for later tests.
    savedRs_ = conf::RS_HOST;
    savedUp_ = conf::UP_HOST;
    conf::RS_HOST = conf::UP_HOST = server.url();
    // Uses the emulator's own key pair so that signatures verify.
    mac = {server.key().accessKey, server.key().secretKey};
  }
  void TearDown() override {
    conf::RS_HOST = savedRs_;
    conf::UP_HOST = savedUp_;
  }

  // Uploads into bucket "b" with a policy scoped to exactly this key. The ASSERT here returns only
  // from this helper, so the calling test goes on after a failed upload.
  void upload(const std::string& key, const std::string& content, const std::string& mime = "") {
    auth::PutPolicy p;
    p.Scope = "b:" + key;
    io::StringReader r(content);
    form::PutExtra extra;
    extra.MimeType = mime;
    ASSERT_FALSE(form::Put2(nullptr, nullptr, p.Token(&mac), key, r, static_cast<int64_t>(content.size()), &extra));
  }

  ZelvanedProcess server;
  auth::Mac mac;

 private:
  std::string savedRs_, savedUp_;
};

TEST_F(RsLoopback, EveryCall) {
  upload("dir/a.txt", "hello", "text/plain");
  Client c(&mac);
  Entry e;
  // The uploaded "hello" must show five bytes and the MIME type given at upload.
  ASSERT_FALSE(c.Stat(nullptr, "b", "dir/a.txt", e));
  EXPECT_EQ(e.Fsize, 5);
  EXPECT_EQ(e.Hash.size(), 28u);
  EXPECT_EQ(e.MimeType, "text/plain");
  EXPECT_GT(e.PutTime, 0);

  ASSERT_FALSE(c.ChangeMime(nullptr, "b", "dir/a.txt", "application/x-test"));
  ASSERT_FALSE(c.Stat(nullptr, "b", "dir/a.txt", e));
  EXPECT_EQ(e.MimeType, "application/x-test");

  // Copy and then move the copy. Afterwards "copy" must be gone and "moved" must have the
  // original's hash.
  ASSERT_FALSE(c.Copy(nullptr, "b", "dir/a.txt", "b", "copy"));
  ASSERT_FALSE(c.Move(nullptr, "b", "copy", "b", "moved"));
  // Stat on the vanished key fails with 612 and leaves e empty, although e held the original's
  // metadata before.
  EXPECT_EQ(codeOf(c.Stat(nullptr, "b", "copy", e)), 612);
  EXPECT_EQ(e.Hash, "");
  Entry moved;
  ASSERT_FALSE(c.Stat(nullptr, "b", "moved", moved));
  // Re-reads the original into e, which the failed Stat emptied, so the hashes can be compared.
  ASSERT_FALSE(c.Stat(nullptr, "b", "dir/a.txt", e));
  EXPECT_EQ(moved.Hash, e.Hash);

  // 614: the target exists.
  EXPECT_EQ(codeOf(c.Move(nullptr, "b", "moved", "b", "dir/a.txt")), 614);
  // Copy onto an existing key is refused like move.
  EXPECT_EQ(codeOf(c.Copy(nullptr, "b", "moved", "b", "dir/a.txt")), 614);
  ASSERT_FALSE(c.Delete(nullptr, "b", "moved"));
  // 612: gone.
  error err = c.Delete(nullptr, "b", "moved");
  EXPECT_EQ(codeOf(err), 612);
  // A service error carries the request id from the reply.
  EXPECT_FALSE(err.As<rpc::ErrorInfo>()->Reqid.empty());
}

// A batch whose items all succeed returns no error. One missing item turns the call into a 298
// failure, yet every item's result is still decoded.
TEST_F(RsLoopback, BatchesAndTheTwoHundredsRule) {
  upload("x", "1");
  upload("y", "22");
  Client c(&mac);
  std::vector<BatchStatItemRet> stats;
  ASSERT_FALSE(c.BatchStat(nullptr, {{"b", "x"}, {"b", "y"}}, stats));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].Data.Fsize, 2);

  // One item fails: a 2xx reply that is not 200, so the call fails with its
  // code, and the items are still there.
  error err = c.BatchStat(nullptr, {{"b", "x"}, {"b", "missing"}}, stats);
  ASSERT_NE(err.As<rpc::ErrorInfo>(), nullptr) << err.Error();
  EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, 298);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].Code, 200);
  EXPECT_EQ(stats[0].Data.Fsize, 1);
  EXPECT_EQ(stats[1].Code, 612);

  std::vector<BatchItemRet> items;
  // Copies x and y to x2 and y2, then moves x2 to x3, so x2 no longer exists for the delete below.
  ASSERT_FALSE(c.BatchCopy(nullptr, {{{"b", "x"}, {"b", "x2"}}, {{"b", "y"}, {"b", "y2"}}}, items));
  ASSERT_FALSE(c.BatchMove(nullptr, {{{"b", "x2"}, {"b", "x3"}}}, items));
  // The delete of x3 succeeds and x2 is gone, so the batch reports 298 with item codes 200 and
  // 612.
  err = c.BatchDelete(nullptr, {{"b", "x3"}, {"b", "x2"}}, items);
  EXPECT_EQ(codeOf(err), 298);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Code, 200);
  EXPECT_EQ(items[1].Code, 612);
}

// A wrong secret and an unknown access key must both get 401 on single and batch calls, with a
// message that is non-empty and never contains the real secret.
TEST_F(RsLoopback, WrongKeysAreRefused) {
  upload("k", "v");
  for (const auth::Mac& bad : {auth::Mac{mac.AccessKey, "not-the-secret"}, auth::Mac{"unknown", mac.SecretKey}}) {
    Client c(&bad);
    Entry e;
    error err = c.Stat(nullptr, "b", "k", e);
    EXPECT_EQ(codeOf(err), 401) << err.Error();
    EXPECT_FALSE(err.Error().empty());
    // The real secret must not appear in the error text.
    EXPECT_EQ(err.Error().find(mac.SecretKey), std::string::npos);
    std::vector<BatchItemRet> items;
    EXPECT_EQ(codeOf(c.BatchDelete(nullptr, {{"b", "k"}}, items)), 401);
  }
  Entry e;
  // The refusals must leave nothing behind that breaks a correctly signed client.
  EXPECT_FALSE(Client(&mac).Stat(nullptr, "b", "k", e));
}

// Fifty short-lived clients on one key must reuse connections, so the emulator's connection count
// may grow by at most two.
TEST_F(RsLoopback, ClientsShareConnections) {
  upload("k", "v");
  int64_t before = server.Stats()["connections"].get<int64_t>();
  for (int i = 0; i < 50; i++) {
    // A fresh client per call, as the cloud destination makes them.
    Entry e;
    ASSERT_FALSE(Client(&mac).Stat(nullptr, "b", "k", e));
  }
  // The stats request itself opened one connection.
  EXPECT_LE(server.Stats()["connections"].get<int64_t>() - before, 2);
}

// With the emulator stopped, Stat fails with an error that has no rpc::ErrorInfo. Its message
// starts with Post, the quoted URL and a colon.
TEST_F(RsLoopback, ServiceGoneIsATransportError) {
  // Kept for the expected message prefix.
  std::string url = conf::RS_HOST;
  server.Stop();
  Entry e;
  error err = Client(&mac).Stat(nullptr, "b", "k", e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<rpc::ErrorInfo>(), nullptr);
  // rfind(prefix, 0) == 0 means the message starts with the prefix. "/stat/Yjpr" is the stat path
  // for bucket b and key k.
  EXPECT_EQ(err.Error().rfind("Post \"" + url + "/stat/Yjpr\": ", 0), 0u) << err.Error();
}

}  // namespace
}  // namespace ostrel::rs
