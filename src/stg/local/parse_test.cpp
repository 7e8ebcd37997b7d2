/*
 * Checks that storage strings reach the local storage through the registry, both as plain paths
 * and as "local:" queries, and that Parse rejects other schemes with a bare EINVAL.
 */
#include "stg/local/parse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "errors/errors.h"
#include "stg/local/register.h"
#include "stg/registry.h"

namespace ostrel::stg::local {
namespace {

std::string Cwd() {
  char buf[4096];
  // An empty string when the working directory cannot be read.
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(StorageString, OpensThroughTheRegistry) {
  Register();
  struct {
    std::string cfg;
    std::string root;  // "" when opening must fail
    int mode;
    std::string err;
  } cases[] = {
      {"/data/photos", "/data/photos/", kSymlinkKeep, ""},
      {"local:base=/data/photos", "/data/photos/", kSymlinkKeep, ""},
      {"local:base=/data/photos&symlink=keep", "/data/photos/", kSymlinkKeep, ""},
      {"local:base=/data&symlink=skip", "/data/", kSymlinkSkip, ""},
      {"local:base=/data;symlink=follow", "/data/", kSymlinkFollow, ""},
      {"local:base=%2Fwith%20space%26amp", "/with space&amp/", kSymlinkKeep, ""},
      {"local:symlink=skip", Cwd() + "/", kSymlinkSkip, ""},
      {"photos", Cwd() + "/photos/", kSymlinkKeep, ""},
      {"/data/photos/../x/", "/data/x/", kSymlinkKeep, ""},
      {"local:base=/data&symlink=Follow", "", 0, "invalid symlink Follow"},
      {"local:base=%zz", "", 0, "url.ParseQuery failed"},
  };
  for (auto& c : cases) {
    std::unique_ptr<proto::Source> src;
    std::unique_ptr<proto::Destination> dst;
    error serr = stg::OpenSource(c.cfg, &src), derr = stg::OpenDest(c.cfg, &dst);
    if (c.root.empty()) {
      ASSERT_TRUE(serr) << c.cfg;
      ASSERT_TRUE(derr) << c.cfg;
      EXPECT_EQ(errors::Err(serr), errors::EINVAL_) << c.cfg;
      // The detail text marks each wrapped message with "~ ", so this finds the text given to
      // errors::Info.
      EXPECT_NE(serr.ErrorDetail().find("~ " + c.err), std::string::npos) << serr.ErrorDetail();
      continue;
    }
    ASSERT_FALSE(serr) << c.cfg << ": " << serr.Error();
    ASSERT_FALSE(derr) << c.cfg << ": " << derr.Error();
    auto* s = dynamic_cast<Storage*>(src.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Root, c.root) << c.cfg;
    EXPECT_EQ(s->SymlinkMode, c.mode) << c.cfg;
    // Root "/data/x/" gives eigen "/data/x".
    EXPECT_EQ(s->Eigen(), c.root.substr(0, c.root.size() - 1));
    EXPECT_EQ(dst->DisplayBase(), c.root);
  }
}

TEST(Parse, NeedsTheLocalPrefix) {
  ConfigEx c;
  EXPECT_EQ(Parse("zelvane:base=/x", &c), errors::EINVAL_);
  EXPECT_FALSE(Parse("zelvane:base=/x", &c).HasCause());  // bare
  // An unknown key such as "other" is ignored rather than rejected.
  ASSERT_FALSE(Parse("local:base=/x&other=1", &c));
  EXPECT_EQ(c.Root, "/x");
  EXPECT_EQ(c.SymlinkMode, "");
}

}  // namespace
}  // namespace ostrel::stg::local
