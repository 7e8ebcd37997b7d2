/*
 * Tests keyring parsing and both token checks, signing with the same HMAC and Base64 helpers the
 * service uses. Keys builds a keyring from text with a comment, a blank line, a CRLF line and a
 * secret containing colons. UpToken assembles an upload token from a raw JSON policy. Tables of
 * cases pair each token with its expected outcome or reason.
 */
#include "zelvaned/auth.h"

#include <gtest/gtest.h>

#include "zelvaned/codec.h"

namespace ostrel::zelvaned {
namespace {

Keyring Keys() {
  Keyring k;
  // The "ak" line ends in CRLF; tokens signed with "sk" pass below, so the trailing \r is not part
  // of the secret.
  EXPECT_FALSE(Keyring::Parse("# comment\n\nak:sk\r\nother:s:with:colons\n", "keys", &k));
  return k;
}

std::string Sign(const std::string& sk, const std::string& text) { return Base64Url(HmacSha1(sk, text)); }

TEST(Keyring, ParsesPairsAndNeverQuotesALine) {
  Keyring k = Keys();
  ASSERT_NE(k.Secret("other"), nullptr);
  EXPECT_EQ(*k.Secret("other"), "s:with:colons");
  EXPECT_EQ(k.Secret("nobody"), nullptr);
  // Each bad input is rejected: no colon, an empty secret, an empty key, a repeated key and a file
  // with no pairs. None may echo its text in the error.
  for (const char* bad : {"ak-without-secret-s3cr3t\n", "ak:\n", ":sk\n", "a:b\na:c\n", "# only a comment\n"}) {
    Keyring r;
    error err = Keyring::Parse(bad, "keys", &r);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Error().find("s3cr3t"), std::string::npos);
  }
}

TEST(AccessToken, SignedTextCoversDecodedPathRawQueryAndFormBody) {
  EXPECT_EQ(AccessSignedText("/stat/YTpi", "application/x-www-form-urlencoded", ""), "/stat/YTpi\n");
  // A "?" with nothing after it adds nothing, so the signed text equals that of the bare path.
  EXPECT_EQ(AccessSignedText("/stat/YTpi?", "", ""), "/stat/YTpi\n");
  EXPECT_EQ(AccessSignedText("/a%2Fb?x=%2F&y", "", ""), "/a/b?x=%2F&y\n");
  EXPECT_EQ(AccessSignedText("/batch", "application/x-www-form-urlencoded", "op=%2Fstat"), "/batch\nop=%2Fstat");
  // Only that exact type puts the body under the signature.
  EXPECT_EQ(AccessSignedText("/batch", "application/x-www-form-urlencoded; charset=utf-8", "op=1"), "/batch\n");
  EXPECT_EQ(AccessSignedText("/batch", "application/json", "{}"), "/batch\n");
}

TEST(AccessToken, Verification) {
  Keyring k = Keys();
  const std::string good = "Ovrin ak:" + Sign("sk", "/stat/x\n");
  // Only the first case passes; the others vary the secret, the key, the scheme's case, the
  // scheme, the colon, the signed path, and send an empty header.
  struct Case {
    std::string auth;
    bool ok;
  } cases[] = {
      {good, true},
      {"Ovrin ak:" + Sign("wrong", "/stat/x\n"), false},
      {"Ovrin nobody:" + Sign("sk", "/stat/x\n"), false},
      {"ovrin ak:" + Sign("sk", "/stat/x\n"), false},
      {"UpToken ak:" + Sign("sk", "/stat/x\n"), false},
      {"Ovrin ak" + Sign("sk", "/stat/x\n"), false},
      {"Ovrin ak:" + Sign("sk", "/stat/y\n"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string ak;
    EXPECT_EQ(VerifyAccessToken(k, c.auth, "/stat/x", "", "", &ak).empty(), c.ok) << c.auth;
    if (c.ok) {
      EXPECT_EQ(ak, "ak");
    }
  }
}

std::string UpToken(const std::string& ak, const std::string& sk, const std::string& policy) {
  std::string enc = Base64Url(policy);
  return ak + ":" + Sign(sk, enc) + ":" + enc;
}

TEST(UploadToken, Verification) {
  Keyring k = Keys();
  const int64_t now = 1700000000;
  // The valid case has a deadline equal to now and still passes, while one second earlier is
  // expired. A non-JSON policy gets past the signature and fails at parsing, a string deadline
  // gets the missing-field reason, and a single colon fails before any key lookup.
  struct Case {
    const char* what;
    std::string token;
    std::string reason;  // empty: valid
  } cases[] = {
      {"valid", UpToken("ak", "sk", R"({"scope":"b:k","deadline":1700000000})"), ""},
      {"expired", UpToken("ak", "sk", R"({"scope":"b:k","deadline":1699999999})"), "token expired"},
      {"wrong secret", UpToken("ak", "nope", R"({"scope":"b","deadline":1800000000})"), "bad token"},
      {"unknown key", UpToken("zz", "sk", R"({"scope":"b","deadline":1800000000})"), "bad token"},
      {"no deadline", UpToken("ak", "sk", R"({"scope":"b"})"), "bad token: policy needs a scope and a deadline"},
      {"empty bucket", UpToken("ak", "sk", R"({"scope":":k","deadline":1800000000})"), "bad token: empty bucket in scope"},
      {"not JSON", UpToken("ak", "sk", "scope=b"), "bad token: policy is not a JSON object"},
      {"string deadline", UpToken("ak", "sk", R"({"scope":"b","deadline":"1800000000"})"),
       "bad token: policy needs a scope and a deadline"},
      {"too few parts", "ak:" + Sign("sk", "x"), "bad token"},
      {"too many parts", UpToken("ak", "sk", R"({"scope":"b","deadline":1800000000})") + ":x", "bad token"},
  };
  for (const auto& c : cases) {
    UploadPolicy p;
    EXPECT_EQ(VerifyUploadToken(k, c.token, now, &p), c.reason) << c.what;
  }
}

TEST(UploadToken, PolicyAndScope) {
  Keyring k = Keys();
  UploadPolicy p;
  // The scope key itself contains a colon; only the first colon splits the bucket from the key.
  ASSERT_EQ(VerifyUploadToken(k,
                              UpToken("ak", "sk",
                                      R"({"scope":"b:dir/a:b","deadline":4000000000,"exclusive":1,"fsizeLimit":9,)"
                                      R"("persistentOps":"ops","persistentNotifyUrl":"u","persistentPipeline":"p"})"),
                              1700000000, &p),
            "");
  EXPECT_EQ(p.bucket, "b");
  EXPECT_TRUE(p.AllowsKey("dir/a:b"));
  EXPECT_FALSE(p.AllowsKey("dir/a"));
  EXPECT_TRUE(p.insertOnly);
  EXPECT_EQ(p.fsizeLimit, 9);
  EXPECT_EQ(p.persistentOps, "ops");
  EXPECT_EQ(p.persistentNotifyUrl, "u");
  EXPECT_EQ(p.persistentPipeline, "p");

  // Reusing p shows that a successful check replaces the earlier policy, so scopeHasKey from the
  // first token no longer applies.
  ASSERT_EQ(VerifyUploadToken(k, UpToken("ak", "sk", R"({"scope":"b","deadline":4000000000})"), 1700000000, &p), "");
  EXPECT_TRUE(p.AllowsKey("anything"));
  EXPECT_EQ(UploadTokenFromHeader("UpToken a:b:c"), "a:b:c");
  EXPECT_EQ(UploadTokenFromHeader("Ovrin a:b"), "");
}

}  // namespace
}  // namespace ostrel::zelvaned
