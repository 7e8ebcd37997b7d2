/*
 * Tests for the zelvane configuration: threshold bounds, decoding of each parameter, and refusal
 * of malformed strings whose error chains must never quote the secret or its bad escape. Each
 * refused string is also opened through OpenDest, whose error must carry OpenConfig's message.
 */
#include "stg/zelvane/config.h"

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "stg/zelvane/storage.h"

namespace ostrel::stg::zelvane {
namespace {

TEST(ZelvaneConfig, ThresholdBounds) {
  // 99999999999 lies above the exclusive bound, so it also falls back to the default.
  struct Case {
    std::string given;
    int64_t want;
  } cases[] = {
      {"", 1048576},          {"&threshold=4194304", 4194304},     {"&threshold=0", 1048576},
      {"&threshold=-5", 1048576}, {"&threshold=104857600", 1048576}, {"&threshold=104857599", 104857599},
      {"&threshold=99999999999", 1048576},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_FALSE(OpenConfig("zelvane:bucket=b" + c.given, &cfg)) << c.given;
    EXPECT_EQ(cfg.Threshold, c.want) << c.given;
  }
}

TEST(ZelvaneConfig, Parameters) {
  Config cfg;
  // A repeated key_prefix keeps its first value, "+" decodes to a space, %-escapes are decoded and
  // the unknown parameter is ignored.
  ASSERT_FALSE(OpenConfig(
      "zelvane:access_key=AK&secret_key=S%2BK&bucket=b&key_prefix=p/&key_prefix=q/&persistent_ops=a+b"
      "&persistent_notify_url=http%3A%2F%2Fx&persistent_pipeline=pl&unknown=1",
      &cfg));
  EXPECT_EQ(cfg.Bucket, "b");
  EXPECT_EQ(cfg.KeyPrefix, "p/");  // the first value wins
  EXPECT_EQ(cfg.Mac.AccessKey, "AK");
  EXPECT_EQ(cfg.Mac.SecretKey, "S+K");
  EXPECT_EQ(cfg.Policy.Expires, 2592000u);
  EXPECT_EQ(cfg.Policy.PersistentOps, "a b");
  EXPECT_EQ(cfg.Policy.PersistentNotifyUrl, "http://x");
  EXPECT_EQ(cfg.Policy.PersistentPipeline, "pl");
  // Scope stays empty here; Put sets it on its own copy of the policy.
  EXPECT_EQ(cfg.Policy.Scope, "");

  Config empty;
  // An empty query is accepted: no bucket and the default threshold.
  ASSERT_FALSE(OpenConfig("zelvane:", &empty));
  EXPECT_EQ(empty.Bucket, "");
  EXPECT_EQ(empty.Threshold, 1048576);

  std::unique_ptr<proto::Destination> d1, d2;
  ASSERT_FALSE(OpenDest("zelvane:bucket=b&key_prefix=x/", &d1));
  ASSERT_FALSE(OpenDest("zelvane:bucket=b&key_prefix=y/", &d2));
  // Eigen is the bucket alone, so destinations that differ only in prefix share one state name.
  EXPECT_EQ(d1->Eigen(), d2->Eigen());
  EXPECT_EQ(d1->DisplayBase(), "b:x/");
}

TEST(ZelvaneConfig, Refused) {
  struct Case {
    std::string cfg;
    std::string inDetail;  // a text the chain must show; "" for the bare EINVAL
  } cases[] = {
      {"Zelvane:bucket=b", ""},
      {"local:base=/x", ""},
      {"zelvane:bucket=b&threshold=12x", "formutil.Parse failed"},
      {"zelvane:bucket=b&key_prefix=%zz&secret_key=SECRET", "url.ParseQuery failed"},
      // The decoder quotes a bad escape; one inside the secret is not shown.
      {"zelvane:bucket=b&secret_key=s%QZ%SECRET", "in the value of secret_key"},
      {"zelvane:secret_key=s%QZ%SECRET&key_prefix=%zz", "in the value of secret_key"},
      {"zelvane:bucket=b&secret_key&key_prefix=%zz&secret_key=%QZ", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    ConfigEx ex;
    error err = Parse(c.cfg, &ex);
    ASSERT_TRUE(err) << c.cfg;
    EXPECT_EQ(errors::Err(err), errors::EINVAL_) << c.cfg;
    EXPECT_EQ(err.Error(), "invalid argument");
    if (c.inDetail.empty()) {
      EXPECT_FALSE(err.HasDetail());
    } else {
      EXPECT_NE(err.ErrorDetail().find(c.inDetail), std::string::npos) << err.ErrorDetail();
    }
    // Neither the secret's value nor its bad escape text may appear anywhere in the detail chain.
    EXPECT_EQ(err.ErrorDetail().find("SECRET"), std::string::npos) << err.ErrorDetail();
    EXPECT_EQ(err.ErrorDetail().find("QZ"), std::string::npos) << err.ErrorDetail();
    std::unique_ptr<proto::Destination> d;
    error openErr = OpenDest(c.cfg, &d);
    ASSERT_TRUE(openErr);
    EXPECT_NE(openErr.ErrorDetail().find("zelvane.OpenConfig: Parse failed"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::stg::zelvane
