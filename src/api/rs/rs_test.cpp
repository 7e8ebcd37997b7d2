/*
 * Tests the paths, the single calls and the batches against a recording transport instead of a
 * network. For each request, a reply function picks the status, headers and body, and the recorder
 * keeps every request so the tests can check method, URL, headers and form body. The fixture sets
 * RS_HOST to a fixed test host and restores it afterwards.
 */
#include "api/rs/rs.h"

#include <gtest/gtest.h>

#include "api/conf/conf.h"
#include "rpc/testing/recording.h"

namespace ostrel::rs {
namespace {

using rpc::testing::Canned;
using rpc::testing::Recorded;
using rpc::testing::RecordingTransport;

class RsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = conf::RS_HOST;
    conf::RS_HOST = "http://rs.test";
  }
  void TearDown() override { conf::RS_HOST = saved_; }

  // A client whose signing transport sends through a recorder.
  Client client(std::function<Canned(const Recorded&)> reply = nullptr) {
    // Each call replaces rec, so requests() covers only the client made last.
    rec = std::make_shared<RecordingTransport>(std::move(reply));
    // Signs with the fixed pair ak/sk, so every Authorization header must start with "Ovrin ak:".
    return Client(rpc::Client(std::make_shared<auth::Transport>(auth::Mac{"ak", "sk"}, rec)));
  }
  std::shared_ptr<RecordingTransport> rec;

 private:
  std::string saved_;
};

// Checks fixed paths for known inputs. Then it checks that a key with '+', '/', spaces, '?', '#'
// and high bytes still yields only URL-safe Base64 characters.
TEST(RsPaths, EntryURIs) {
  EXPECT_EQ(URIStat("photos", "a/b.jpg"), "/stat/cGhvdG9zOmEvYi5qcGc=");
  EXPECT_EQ(URIDelete("b", "k"), "/delete/Yjpr");
  EXPECT_EQ(URIMove("b", "k", "c", "kk"), "/move/Yjpr/Yzpraw==");
  EXPECT_EQ(URICopy("b", "k", "c", "kk"), "/copy/Yjpr/Yzpraw==");
  EXPECT_EQ(URIChangeMime("b", "k", "text/plain"), "/chgm/Yjpr/mime/dGV4dC9wbGFpbg==");
  std::string uri = URIStat("b", "a+b/c\xff\xfe \xe4\xb8\xad?#");
  // substr(6) skips the "/stat/" prefix.
  for (char c : uri.substr(6))
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=') << uri;
}

TEST_F(RsTest, SingleCalls) {
  Client c = client([](const Recorded& r) {
    // Only stat requests get a JSON metadata body, which includes an extra unknown member.
    if (r.url.find("/stat/") != std::string::npos)
      return Canned{200, {{"Content-Type", "application/json"}},
                    R"({"hash":"FhT","fsize":12,"putTime":13949754120000000,"mimeType":"text/plain","customer":"c","more":1})"};
    // Every other request gets an empty 200 reply.
    return Canned{200, {}, "", 0};
  });
  Entry e;
  ASSERT_FALSE(c.Stat(nullptr, "b", "k", e));
  EXPECT_EQ(e.Hash, "FhT");
  EXPECT_EQ(e.Fsize, 12);
  // A putTime this large checks that the value decodes as 64-bit without loss.
  EXPECT_EQ(e.PutTime, 13949754120000000);
  EXPECT_EQ(e.MimeType, "text/plain");
  EXPECT_EQ(e.Customer, "c");
  ASSERT_FALSE(c.Delete(nullptr, "b", "k"));
  ASSERT_FALSE(c.Move(nullptr, "b", "k", "c", "kk"));
  ASSERT_FALSE(c.Copy(nullptr, "b", "k", "c", "kk"));
  ASSERT_FALSE(c.ChangeMime(nullptr, "b", "k", "text/plain"));
  // All five calls must be recorded as POSTs without a body, with the form content type and the ak
  // signature.
  auto r = rec->requests();
  ASSERT_EQ(r.size(), 5u);
  std::vector<std::string> urls;
  for (auto& q : r) {
    urls.push_back(q.url);
    EXPECT_EQ(q.method, "POST");
    // Single calls put everything in the path, so no body is sent.
    EXPECT_FALSE(q.hasBody);
    EXPECT_EQ(q.header.Get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(q.header.Get("Authorization").rfind("Ovrin ak:", 0), 0u);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://rs.test/stat/Yjpr", "http://rs.test/delete/Yjpr",
                                            "http://rs.test/move/Yjpr/Yzpraw==", "http://rs.test/copy/Yjpr/Yzpraw==",
                                            "http://rs.test/chgm/Yjpr/mime/dGV4dC9wbGFpbg=="}));
}

// A 612 reply with a JSON error body must yield an error with code 612 whose message is the body's
// error text.
TEST_F(RsTest, ErrorRepliesCarryTheServiceCode) {
  Client c = client([](const Recorded&) {
    return Canned{612, {{"Content-Type", "application/json"}, {"X-Reqid", "q"}}, R"({"error":"no such file or directory"})"};
  });
  Entry e;
  // Pre-filled so the test can see Stat clear it on failure.
  e.Hash = "stale";
  error err = c.Stat(nullptr, "b", "k", e);
  ASSERT_NE(err.As<rpc::ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, 612);
  EXPECT_EQ(err.Error(), "no such file or directory");
  EXPECT_EQ(e.Hash, "");
}

TEST_F(RsTest, Batches) {
  Client c = client([](const Recorded& r) {
    // Stat batches are recognised by "stat" in the form body, and only they get the 298 reply.
    if (r.body.find("stat") != std::string::npos)
      // A 2xx status other than 200: the results arrive and the call fails.
      return Canned{298, {{"Content-Type", "application/json"}},
                    R"([{"code":200,"data":{"hash":"h1","fsize":1}},{"code":612,"error":"no such file"}])"};
    return Canned{200, {{"Content-Type", "application/json"}}, R"([{"code":200},{"code":614,"error":"file exists"}])"};
  });
  std::vector<BatchItemRet> items;
  // The move batch succeeds with status 200 although one item reports 614. Only the status decides
  // the call; item codes are left to the caller.
  ASSERT_FALSE(c.BatchMove(nullptr, {{{"b", "k1"}, {"c", "n1"}}, {{"b", "k2"}, {"c", "n2"}}}, items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Code, 614);
  EXPECT_EQ(items[1].Error, "file exists");
  auto r = rec->requests();
  EXPECT_EQ(r[0].url, "http://rs.test/batch");
  // Each op is one percent-encoded form field, in the order of the pairs.
  EXPECT_EQ(r[0].body, "op=%2Fmove%2FYjprMQ%3D%3D%2FYzpuMQ%3D%3D&op=%2Fmove%2FYjprMg%3D%3D%2FYzpuMg%3D%3D");

  std::vector<BatchStatItemRet> stats;
  error err = c.BatchStat(nullptr, {{"b", "k1"}, {"b", "k2"}}, stats);
  ASSERT_NE(err.As<rpc::ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, 298);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].Data.Hash, "h1");
  EXPECT_EQ(stats[1].Code, 612);

  ASSERT_FALSE(c.BatchDelete(nullptr, {{"b", "k"}}, items));
  ASSERT_FALSE(c.BatchCopy(nullptr, {{{"b", "k"}, {"c", "kk"}}}, items));
  // The log now holds the move, stat, delete and copy in that order, so r[2] and r[3] are the last
  // two.
  r = rec->requests();
  EXPECT_EQ(r[2].body, "op=%2Fdelete%2FYjpr");
  EXPECT_EQ(r[3].body, "op=%2Fcopy%2FYjpr%2FYzpraw%3D%3D");

  // An empty batch is refused by the signing step; nothing is sent.
  err = c.BatchDelete(nullptr, {}, items);
  ASSERT_TRUE(err);
  // The error names the URL and the signing step's "no body".
  EXPECT_EQ(err.Error(), "Post \"http://rs.test/batch\": no body");
  // items held one result before this call, and the clear before sending emptied it.
  EXPECT_TRUE(items.empty());
  // Still four: the refused request never reached the recorder.
  EXPECT_EQ(rec->requests().size(), 4u);
}

}  // namespace
}  // namespace ostrel::rs
