/*
 * Tests the LevelDB store. It checks that records survive a close and reopen, and that deleted and
 * never-written keys give ErrNotFound. It also checks the directory lock against a second open,
 * and concurrent Put and Get from several threads. Each test works in a fresh directory under
 * /tmp.
 */
#include "db/leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace ostrel::leveldb {
namespace {

class LevelDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-leveldb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LevelDBTest, RecordsSurviveReopenAndMissingKeysAreNotFound) {
  std::string path = dir_ + "/state.db";
  {
    std::unique_ptr<DB> d;
    ASSERT_FALSE(OpenFile(path, &d));
    ASSERT_FALSE(d->Put("a/b.txt", "sg/0"));
    ASSERT_FALSE(d->Put("gone", "1/1"));
    // The empty string is stored as an ordinary key.
    ASSERT_FALSE(d->Put("", "empty key"));
    ASSERT_FALSE(d->Delete("gone"));
    std::string v;
    EXPECT_EQ(d->Get("gone", &v), db::ErrNotFound);
    EXPECT_EQ(d->Get("never", &v), db::ErrNotFound);
    // Closed explicitly so the directory lock is released before the reopen below.
    EXPECT_FALSE(d->Close());
  }
  std::unique_ptr<DB> d;
  ASSERT_FALSE(OpenFile(path, &d));
  std::string v;
  ASSERT_FALSE(d->Get("a/b.txt", &v));
  EXPECT_EQ(v, "sg/0");
  ASSERT_FALSE(d->Get("", &v));
  EXPECT_EQ(v, "empty key");
}

TEST_F(LevelDBTest, DirectoryIsLockedWhileOpen) {
  std::string path = dir_ + "/state.db";
  std::unique_ptr<DB> first, second;
  ASSERT_FALSE(OpenFile(path, &first));
  error err = OpenFile(path, &second);
  // The second open fails while the first holds the lock, and leaves second null.
  EXPECT_TRUE(err);
  EXPECT_EQ(second, nullptr);
  // Close releases the lock, so the same directory opens again.
  first->Close();
  EXPECT_FALSE(OpenFile(path, &second));
}

TEST_F(LevelDBTest, ConcurrentReadersAndWriters) {
  std::unique_ptr<DB> d;
  ASSERT_FALSE(OpenFile(dir_ + "/state.db", &d));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Each thread writes its own keys, t/i, so every value can be checked without interference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        std::string k = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_FALSE(d->Put(k, k));
        std::string v;
        EXPECT_FALSE(d->Get(k, &v));
        EXPECT_EQ(v, k);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace ostrel::leveldb
