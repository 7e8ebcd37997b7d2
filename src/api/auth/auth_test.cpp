/*
 * Tests signing and upload tokens through a recording transport, so no network is used. A
 * rpc::Client wraps the signing Transport, which wraps a RecordingTransport; each test then reads
 * back the headers and bodies that reached the inner transport. Known-answer signatures pin the
 * exact signed text: the decoded path, the raw query, and a form body but not a JSON body. The
 * policy test parses the tokens it builds and checks the deadline against the clock read before
 * and after Token.
 */
#include "api/auth/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "bytes/io.h"
#include "bytes/seekable.h"
#include "rpc/client.h"
#include "rpc/testing/recording.h"

namespace ostrel::auth {
namespace {

using rpc::testing::RecordingTransport;

const Mac kMac{"ak", "sk"};

// Maps the URL-safe alphabet back to "+" and "/" for EVP_DecodeBlock. That call counts each "="
// pad as a zero byte, so one byte is dropped per trailing "=". For example, "YQ==" decodes to 3
// bytes and is trimmed to 1.
std::string decodeBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

// The expected signatures were computed independently of this code, with a
// command-line HMAC-SHA1 over the texts in the comments.
TEST(SignRequest, SignedText) {
  struct Case {
    std::string name, url, contentType, body;
    // An empty query, a JSON body and the bare path all share one token, because none of them adds
    // to the signed text.
    std::string want;  // the token after "ak:", or "" when signing must fail
  };
  const std::vector<Case> cases = {
      // "/stat/abc\n"
      {"path only", "http://rs.test/stat/abc", "", "", "nEPrJVt3mJoe-S1nmUuHXK0UKh4="},
      {"empty query is not signed", "http://rs.test/stat/abc?", "", "", "nEPrJVt3mJoe-S1nmUuHXK0UKh4="},
      // "/move/a/b?x=1&y=%2F\n": the query as written
      {"query kept encoded", "http://rs.test/move/a/b?x=1&y=%2F", "", "", "VJNpcQI4g1l6oiyQeO6mWL7ayBo="},
      // "/a b\n": the path decoded
      {"path decoded", "http://rs.test/a%20b", "", "", "WjXRSJ-qugB7GTHJ17MwVK_cyrY="},
      // "/batch\nop=%2Fstat%2FYTpi&op=%2Fstat%2FYTpj"
      {"form body signed", "http://rs.test/batch", "application/x-www-form-urlencoded",
       "op=%2Fstat%2FYTpi&op=%2Fstat%2FYTpj", "I6Ruoy_hc6P4CB3eJ2sBliJE5YU="},
      // A JSON body is not part of the signature.
      {"json body not signed", "http://rs.test/stat/abc", "application/json", "{\"a\":1}",
       "nEPrJVt3mJoe-S1nmUuHXK0UKh4="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<RecordingTransport>();
    rpc::Client cl(std::make_shared<Transport>(kMac, next));
    rpc::Response resp;
    io::StringReader body(c.body);
    // An empty body is passed as null rather than as an empty reader.
    ASSERT_FALSE(cl.PostWith(nullptr, c.url, c.contentType, c.body.empty() ? nullptr : &body,
                             static_cast<int32_t>(c.body.size()), resp));
    auto reqs = next->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header.Get("Authorization"), "Ovrin ak:" + c.want);
    // The wrapped transport still reads the whole body.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// A form body of length 0 and a body shorter than its announced length both fail inside the
// signing transport. The recorder stays empty in both cases, which shows that nothing is forwarded
// once signing has failed.
TEST(SignRequest, EmptyFormBodyFailsBeforeSending) {
  auto next = std::make_shared<RecordingTransport>();
  rpc::Client cl(std::make_shared<Transport>(kMac, next));
  // A batch with no operations: a form body of length 0.
  error err = cl.CallWithForm(nullptr, nullptr, "http://rs.test/batch", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Post \"http://rs.test/batch\": no body");
  EXPECT_EQ(err.As<rpc::URLError>()->Err, seekable::ErrNoBody);
  EXPECT_TRUE(next->requests().empty());

  // A form body shorter than announced.
  io::StringReader shortBody("a=1");
  err = cl.CallWith(nullptr, nullptr, "http://rs.test/x", "application/x-www-form-urlencoded", &shortBody, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<rpc::URLError>()->Err, io::ErrUnexpectedEOF);
  EXPECT_TRUE(next->requests().empty());
}

TEST(SigningTransport, NoCredentialsAfterARedirectToAnotherOrigin) {
  // The first request is answered with a redirect to a different host. The client then follows it,
  // so the recorder holds two requests. Only the first of them may carry credentials.
  auto next = std::make_shared<RecordingTransport>([](const rpc::testing::Recorded& r) {
    if (r.url == "http://rs.test/stat/abc") return rpc::testing::Canned{302, {{"Location", "http://evil.test/stat/abc"}}, ""};
    return rpc::testing::Canned{};
  });
  rpc::Client cl(std::make_shared<Transport>(kMac, next));
  ASSERT_FALSE(cl.Call(nullptr, nullptr, "http://rs.test/stat/abc"));
  auto reqs = next->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].header.Has("Authorization"));
  EXPECT_FALSE(reqs[1].header.Has("Authorization"));
}

TEST(PutPolicy, JSONAndToken) {
  PutPolicy p;
  p.Scope = "b:k";
  // Deadline 0 is still written, because only the fields after the first two are dropped at their
  // zero value.
  EXPECT_EQ(p.JSON(), R"({"scope":"b:k","deadline":0})");
  // The scope holds quotes, so this also checks that the JSON text escapes them.
  PutPolicy all{"bk:\"q\"", 7, 1, 1, 1024, "sk", "cu", "cb", "ru", "rb", "ops", "nu", "pl", "eu", 3};
  EXPECT_EQ(all.JSON(),
            R"({"scope":"bk:\"q\"","deadline":7,"exclusive":1,"detectMime":1,"fsizeLimit":1024,"saveKey":"sk",)"
            R"("callbackUrl":"cu","callbackBody":"cb","returnUrl":"ru","returnBody":"rb","persistentOps":"ops",)"
            R"("persistentNotifyUrl":"nu","persistentPipeline":"pl","endUser":"eu","deleteAfterDays":3})");

  // Known answer: HMAC over the encoded policy, not over the JSON bytes.
  EXPECT_EQ(kMac.SignWithData(R"({"scope":"b:k","deadline":1700000000})"),
            "ak:Sa6ft2M0RQ_og1Q1JsZE8Txac08=:eyJzY29wZSI6ImI6ayIsImRlYWRsaW5lIjoxNzAwMDAwMDAwfQ==");

  // Lifetime 0 stands for the default 3600 seconds. The second value checks that a long lifetime
  // is added as given.
  for (uint32_t lifetime : {0u, 2592000u}) {
    p.Expires = lifetime;
    auto before = static_cast<int64_t>(std::time(nullptr));
    std::string tok = p.Token(&kMac);
    auto after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_EQ(p.Expires, lifetime);  // the caller's policy is unchanged
    auto c1 = tok.find(':'), c2 = tok.find(':', c1 + 1);
    EXPECT_EQ(tok.substr(0, c1), "ak");
    std::string sig = tok.substr(c1 + 1, c2 - c1 - 1);
    // HMAC-SHA1 gives 20 bytes, which is 28 Base64 characters ending in one "=".
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(sig.back(), '=');
    // The length is 2 for "ak", plus 30 for the two colons and the 28-character signature, plus
    // the encoded policy.
    EXPECT_EQ(tok.size(), 2 + 30 + tok.substr(c2 + 1).size());
    auto j = nlohmann::json::parse(decodeBase64URL(tok.substr(c2 + 1)));
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["scope"], "b:k");
    int64_t want = lifetime ? lifetime : 3600;
    // The deadline must fall between the clock read before Token and the clock read after it, each
    // plus the lifetime.
    EXPECT_GE(j["deadline"].get<int64_t>(), before + want);
    EXPECT_LE(j["deadline"].get<int64_t>(), after + want);
    // Re-signing the decoded policy must give the same token. This shows the token is exactly
    // SignWithData of the policy JSON that carries the absolute deadline.
    EXPECT_EQ(tok, kMac.SignWithData(decodeBase64URL(tok.substr(c2 + 1))));
  }
}

TEST(AuthBase64, UrlSafePadded) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("a"), "YQ==");
  // The bytes are chosen so that the output uses "-" and "_" in place of "+" and "/".
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "-_8=");
  EXPECT_EQ(EncodeBase64("photos:a/b.jpg"), "cGhvdG9zOmEvYi5qcGc=");
}

}  // namespace
}  // namespace ostrel::auth
