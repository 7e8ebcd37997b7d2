#include "stg/zelvane/storage.h"

#include <gtest/gtest.h>

#include "api/conf/conf.h"
#include "bytes/io.h"

namespace ostrel::stg::zelvane {
namespace {

// A key that is not UTF-8 is refused before any request; every other key is
// sent (here to a port where nothing listens, so the upload fails in
// transport).
TEST(ZelvaneStorage, KeysAnUploadPolicyCannotCarry) {
  conf::UP_HOST = "http://127.0.0.1:1";
  conf::RS_HOST = "http://127.0.0.1:1";
  struct Case {
    std::string key;
    bool utf8;
  } cases[] = {
      {"plain", true},         {"caf\xc3\xa9", true},       {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xef\xbf\xbd", true},     {"\xff", false},
      {"a\x80", false},        {"\xc0\x80", false},         {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    for (const char* prefix : {"", "p/"}) {
      std::unique_ptr<proto::Destination> d;
      ASSERT_FALSE(OpenDest(std::string("zelvane:bucket=b&key_prefix=") + prefix, &d));
      io::StringReader r("x");
      error err = d->Put(c.key, r, 1, "");
      ASSERT_TRUE(err);
      EXPECT_EQ(err == ErrKeyNotUTF8, !c.utf8) << c.key << ": " << err.Error();
    }
  }
}

}  // namespace
}  // namespace ostrel::stg::zelvane
