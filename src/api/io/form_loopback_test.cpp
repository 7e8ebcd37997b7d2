// The form upload against the zelvaned emulator on loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include "api/auth/auth.h"
#include "api/conf/conf.h"
#include "api/io/form.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel::form {
namespace {

using zelvaned::testing::ZelvanedProcess;

// Gives the service status code, -1 for an error without one, and 0 for success.
int codeOf(const error& err) {
  auto* info = err.As<rpc::ErrorInfo>();
  return info ? info->Code : (err ? -1 : 0);
}

class FormLoopback : public ::testing::Test {
 protected:
  // Points uploads at the emulator and signs with its key pair. TearDown restores the endpoint for
  // later tests.
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.error();
    saved_ = conf::UP_HOST;
    conf::UP_HOST = server.url();
    mac = {server.key().accessKey, server.key().secretKey};
  }
  void TearDown() override { conf::UP_HOST = saved_; }

  std::string token(const std::string& key, uint16_t insertOnly = 0, const auth::Mac* m = nullptr) {
    auth::PutPolicy p;
    // The scope binds the token to this one key, which is why a token for another key is refused.
    p.Scope = "b:" + key;
    p.InsertOnly = insertOnly;
    return p.Token(m ? m : &mac);
  }

  error put(const std::string& key, const std::string& content, const PutExtra* extra = nullptr,
            const std::string& tok = "") {
    io::StringReader r(content);
    return Put2(nullptr, nullptr, tok.empty() ? token(key) : tok, key, r, static_cast<int64_t>(content.size()), extra);
  }

  ZelvanedProcess server;
  auth::Mac mac;

 private:
  std::string saved_;
};

TEST_F(FormLoopback, StoresKeysAndContentExactly) {
  std::string binary;
  // 70000 bytes of i * 31 cover every byte value and span many reads.
  for (int i = 0; i < 70000; i++) binary += static_cast<char>(i * 31);
  struct Case {
    std::string key, content;
  };
  // The keys exercise filename escaping and percent-encoding, non-ASCII bytes and an empty
  // content. Each one must come back byte for byte.
  for (const auto& c : std::vector<Case>{{"plain.txt", "hello"},
                                         {"dir/with \"quotes\" and \\back\\slashes", "q"},
                                         {"line\nbreak", "n"},
                                         {"\xe4\xb8\xad\xe6\x96\x87/\xc3\xa9.bin", binary},
                                         {"empty", ""}}) {
    SCOPED_TRACE(c.key);
    PutExtra extra;
    extra.MimeType = "application/octet-stream";
    ASSERT_FALSE(put(c.key, c.content, &extra));
    std::string got;
    ASSERT_TRUE(server.Get("b", c.key, &got));
    EXPECT_EQ(got, c.content);
  }
}

TEST_F(FormLoopback, Refusals) {
  ASSERT_FALSE(put("k", "v"));
  // An exclusive policy on an existing key: 614.
  EXPECT_EQ(codeOf(put("k", "w", nullptr, token("k", 1))), 614);
  // A token signed with the wrong secret, and one for another key.
  auth::Mac wrong{mac.AccessKey, "wrong-secret"};
  error err = put("k", "w", nullptr, token("k", 0, &wrong));
  EXPECT_EQ(codeOf(err), 401) << err.Error();
  EXPECT_EQ(codeOf(put("k", "w", nullptr, token("other"))), 401);
  // A crc32 that does not match the content.
  const std::string content = "checked";
  // crc ^ 1 below flips one bit, so the checksum is surely wrong.
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  PutExtra bad{{}, "", crc ^ 1, 1};
  EXPECT_GE(codeOf(put("c", content, &bad)), 400);
  PutExtra good{{}, "", crc, 1};
  EXPECT_FALSE(put("c", content, &good));
  std::string got;
  // None of the refused uploads replaced the first content stored under "k".
  ASSERT_TRUE(server.Get("b", "k", &got));
  EXPECT_EQ(got, "v");
}

TEST_F(FormLoopback, ManyUploadsReuseOneConnection) {
  int64_t before = server.Stats()["connections"].get<int64_t>();
  for (int i = 0; i < 100; i++) ASSERT_FALSE(put("many/" + std::to_string(i), std::string(4096, 'x')));
  // Through the default client, 100 uploads may open at most 2 new connections.
  EXPECT_LE(server.Stats()["connections"].get<int64_t>() - before, 2);
}

}  // namespace
}  // namespace ostrel::form
