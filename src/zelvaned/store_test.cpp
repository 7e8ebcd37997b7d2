/*
 * Tests the object store, with sync off, on a fresh data directory for each test. It checks that
 * overwrite, copy, move, delete and MIME changes keep one blob per object, that reopening sweeps
 * what a crash leaves, and that listing follows key bytes. It also checks that block contexts
 * parse strictly.
 */
#include "zelvaned/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zelvaned/blocks.h"

namespace ostrel::zelvaned {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PID and test name keep concurrent test binaries and tests apart; remove_all drops what
    // an earlier run with the same PID left.
    dir_ = fs::temp_directory_path() / ("zelvaned-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_FALSE(store_.Open(dir_.string(), false));
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Put(const std::string& bucket, const std::string& key, const std::string& content, bool insertOnly = false) {
    std::unique_ptr<NewBlob> blob;
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_FALSE(store_.CreateBlob(&blob));
    EXPECT_FALSE(blob->Write(content.data(), content.size()));
    ObjectMeta m;
    m.bucket = bucket;
    m.key = key;
    // The hash records the content, so a later Stat shows which upload is current.
    m.hash = "h-" + content;
    m.mimeType = "text/plain";
    return store_.Put(m, std::move(blob), insertOnly);
  }

  size_t Files(const std::string& sub) {
    size_t n = 0;
    // Counts regular files in the whole subtree, so Files("blobs") is the number of blob files on
    // disk.
    for (auto& e : fs::recursive_directory_iterator(dir_ / sub)) n += e.is_regular_file();
    return n;
  }

  fs::path dir_;
  ObjectStore store_;
};

TEST_F(StoreTest, OverwriteCopyMoveDeleteKeepOneBlobPerObject) {
  ASSERT_TRUE(Put("b", "k", "one").ok());
  ASSERT_TRUE(Put("b", "k", "two").ok());
  // insertOnly onto an existing key gives 614 and leaves "two", 3 bytes, in place.
  EXPECT_EQ(Put("b", "k", "three", true).code, kEntryExists);
  ObjectMeta m;
  ASSERT_TRUE(store_.Stat("b", "k", &m).ok());
  EXPECT_EQ(m.hash, "h-two");
  EXPECT_EQ(m.fsize, 3);
  // One blob after three puts: the first blob was removed on overwrite, and the refused one was
  // removed with its NewBlob.
  EXPECT_EQ(Files("blobs"), 1u);

  EXPECT_TRUE(store_.Copy("b", "k", "b2", "c", false).ok());
  EXPECT_EQ(store_.Copy("b", "k", "b2", "c", false).code, kEntryExists);
  // Moving c back over b/k with force removes both the old destination blob and the source entry,
  // so one blob remains.
  EXPECT_TRUE(store_.Move("b2", "c", "b", "k", true).ok());
  EXPECT_EQ(store_.Stat("b2", "c", &m).code, kNoSuchEntry);
  EXPECT_EQ(Files("blobs"), 1u);

  // Onto itself: refused without force, a no-op with it, never a loss.
  EXPECT_EQ(store_.Move("b", "k", "b", "k", false).code, kEntryExists);
  EXPECT_TRUE(store_.Move("b", "k", "b", "k", true).ok());
  EXPECT_TRUE(store_.Copy("b", "k", "b", "k", true).ok());
  ASSERT_TRUE(store_.Stat("b", "k", &m).ok());
  EXPECT_EQ(m.hash, "h-two");

  EXPECT_TRUE(store_.ChangeMime("b", "k", "image/png").ok());
  ASSERT_TRUE(store_.Stat("b", "k", &m).ok());
  EXPECT_EQ(m.mimeType, "image/png");

  EXPECT_TRUE(store_.Delete("b", "k").ok());
  EXPECT_EQ(store_.Delete("b", "k").code, kNoSuchEntry);
  EXPECT_EQ(store_.Move("b", "k", "b", "x", true).code, kNoSuchEntry);
  // After the delete no blob file is left.
  EXPECT_EQ(Files("blobs"), 0u);
}

TEST_F(StoreTest, OpenRemovesLeftoversOfACrash) {
  ASSERT_TRUE(Put("b", "kept", "data").ok());
  // What a crash leaves: the blob of an upload that never committed and a
  // half-written metadata file.
  { std::ofstream(dir_ / "blobs" / "0123456789abcdef0123456789abcdef") << "orphan"; }
  { std::ofstream(dir_ / "tmp" / "partial") << "{\"bucket\":"; }
  // The orphan has the shape of a real blob name, 32 lowercase hex characters, so its removal
  // shows it was swept for being unnamed, not for its name.
  ObjectStore reopened;
  ASSERT_FALSE(reopened.Open(dir_.string(), false));
  EXPECT_EQ(Files("tmp"), 0u);
  EXPECT_EQ(Files("blobs"), 1u);
  ObjectMeta m;
  EXPECT_TRUE(reopened.Stat("b", "kept", &m).ok());
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "0123456789abcdef0123456789abcdef"));
}

TEST_F(StoreTest, ListIsOrderedByKeyBytes) {
  // The keys include the empty key, a NUL byte, a slash and 0xff; the second bucket checks that
  // List does not mix buckets.
  for (const std::string& k : std::vector<std::string>{"b", "a/z", "\xff", std::string("a\0b", 3), ""}) ASSERT_TRUE(Put("bk", k, k).ok());
  ASSERT_TRUE(Put("other", "x", "x").ok());
  std::vector<ObjectMeta> items;
  ASSERT_FALSE(store_.List("bk", &items));
  std::vector<std::string> keys;
  for (auto& m : items) keys.push_back(m.key);
  // Byte order: "\0" sorts before "/", and 0xff, compared unsigned, sorts after "b".
  EXPECT_EQ(keys, (std::vector<std::string>{"", std::string("a\0b", 3), "a/z", "b", "\xff"}));
  // A bucket never written to lists as empty without an error.
  ASSERT_FALSE(store_.List("none", &items));
  EXPECT_TRUE(items.empty());
}

TEST(BlockContext, ParseIsStrict) {
  BlockRef r;
  EXPECT_TRUE(ParseContext("0123456789abcdef0123456789abcdef_42", &r));
  EXPECT_EQ(r.offset, 42);
  EXPECT_EQ(MakeContext(r), "0123456789abcdef0123456789abcdef_42");
  // Each of these must be refused: empty text, no offset, an empty offset, uppercase hex, a path,
  // a negative offset and 31 hex digits.
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef_",
                          "0123456789ABCDEF0123456789abcdef_1", "../../../../../../../../../etc/x_1",
                          "0123456789abcdef0123456789abcdef_-1", "0123456789abcdef0123456789abcde_12"}) {
    EXPECT_FALSE(ParseContext(bad, &r)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::zelvaned
