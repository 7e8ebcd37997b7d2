/*
 * Table tests for the scheme parser and for the removal of secret_key values from storage strings,
 * including escaped key names, ";" separators and undecodable pairs.
 */
#include "stg/registry.h"

#include <gtest/gtest.h>

namespace ostrel::stg {
namespace {

TEST(Registry, ParseProto) {
  // A single letter before ":" (as in C:/dir), a digit, a missing colon or an empty scheme all
  // give ""; letter case is kept.
  struct Case {
    std::string path, want;
  } cases[] = {{"zelvane:bucket=b", "zelvane"}, {"local:base=/d", "local"}, {"/home/u/dir", ""}, {"C:/dir", ""},
               {"ab", ""},  {"x1:y", ""},  {":abc", ""},  {"Zelvane:x", "Zelvane"}};
  for (const auto& c : cases) EXPECT_EQ(ParseProto(c.path), c.want) << c.path;
}

// No spelling of the secret key's name lets its value through.
TEST(Registry, WithoutSecret) {
  // A pair whose key cannot be decoded is dropped whole, value included, since its name cannot be
  // checked.
  struct Case {
    std::string cfg, want;
  } cases[] = {
      {"zelvane:access_key=A&secret_key=S1&bucket=b", "zelvane:access_key=A&secret_key=&bucket=b"},
      {"zelvane:secret%5Fkey=S2&bucket=b", "zelvane:secret%5Fkey=&bucket=b"},
      {"zelvane:secret_key=S3;secret_key=S4", "zelvane:secret_key=;secret_key="},
      {"zelvane:bad%zz=S5&bucket=b", "zelvane:&bucket=b"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutSecret(c.cfg), c.want) << c.cfg;
}

}  // namespace
}  // namespace ostrel::stg
