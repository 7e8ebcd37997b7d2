#include "mime/mime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::mime {
namespace {

TEST(ContentType, FixedRows) {
  struct {
    const char* ext;
    const char* want;
  } rows[] = {
      {".txt", "text/plain"},
      {".h", "text/plain"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".js", "application/javascript"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/x-compressed"},
      {".bin", "application/octet-stream"},
      {".ipa", "application/octet-stream"},
      {".apk", "application/vnd.android.package-archive"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ts", "video/MP2T"},
      {".flv", "video/x-flv"},
      {".ogg", "application/ogg"},
      {".pyc", "applicaiton/x-bytecode.python"},
      {".md", ""},
      {".yml", ""},
      // Letter case of the extension does not matter; the "." does.
      {".JPG", "image/jpeg"},
      {".Png", "image/png"},
      {"jpg", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ContentType(r.ext), r.want) << "extension \"" << r.ext << "\"";
}

// The winner of a contested extension must not depend on the order in which
// the types are entered: a marked type beats the others, and among equals the
// type that sorts first wins (upper case before lower case).
TEST(Claim, ConflictRuleIsOrderIndependent) {
  std::vector<std::pair<std::string, std::vector<std::string>>> types = {
      {"audio/ogg", {".ogg", ".oga"}},
      {"application/ogg", {".ogg", ".ogx"}},
      {"application/x-python-code", {".pyc"}},
      {"applicaiton/x-bytecode.python", {".pyc"}},
      {"applicaiton/z-other", {".pyc", ".zz"}},
      {"video/mp2t", {".ts"}},
      {"video/MP2T", {".ts"}},
  };
  std::sort(types.begin(), types.end());
  do {
    Lookup m;
    for (const auto& [t, exts] : types) Claim(m, t, exts);
    ASSERT_EQ(m[".ogg"], "application/ogg");
    ASSERT_EQ(m[".pyc"], "applicaiton/x-bytecode.python");
    ASSERT_EQ(m[".ts"], "video/MP2T");
    ASSERT_EQ(m[".oga"], "audio/ogg");
    ASSERT_EQ(m[".zz"], "applicaiton/z-other");
  } while (std::next_permutation(types.begin(), types.end()));
}

}  // namespace
}  // namespace ostrel::mime
