// CloudRunTest: a fixture for tests that run the ostrel command as a real
// process against a zelvaned child process. It gives each test a temporary
// directory with a source tree (src_) and a HOME (home_), a task file
// pointing at a bucket, and ways to look at what the bucket and the state
// database hold afterwards. Every output of the command is kept; at the end
// of each test no output and no file under HOME may show a secret key, and
// all of it is handed to the suite-wide secrets audit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "e2e/files.h"
#include "e2e/ostrel_process.h"
#include "e2e/secrets_audit.h"
#include "etag/etag.h"
#include "proto/proto.h"
#include "rpc/form.h"
#include "syncjob/syncjob.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel::e2e {

namespace fs = std::filesystem;
using zelvaned::testing::ZelvanedOptions;
using zelvaned::testing::ZelvanedProcess;
using rpc::QueryEscape;

inline const std::string kAccessKey = "e2e-access-key";
inline const std::string kSecretKey = "Sekr1t-e2e-9c4f7a2b";
inline const std::string kWrongSecretKey = "Wr0ng-e2e-51d3e8f0";
inline const std::string kBucket = "photos";

inline std::string FileEtag(const std::string& path) {
  std::string data = ReadFile(path);
  io::StringReader r(data);
  return etag::StreamEtag(r);
}

// What the state database records for a local file.
inline std::string Fingerprint(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  int64_t t = (int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100;
  return proto::EtagOf(st.st_size, t);
}

using Counts = std::map<std::string, int64_t>;

class CloudRunTest : public ::testing::Test {
 protected:
  // zelvaned arguments for the test; fault injection overrides it.
  virtual std::vector<std::string> ServerArgs() { return {}; }

  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-e2e-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    src_ = dir_ + "/src";
    fs::create_directories(home_);
    fs::create_directories(src_);
    ZelvanedOptions opts;
    opts.keys = {{kAccessKey, kSecretKey}};
    opts.args = ServerArgs();
    server_ = std::make_unique<ZelvanedProcess>(opts);
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  void TearDown() override {
    ExpectNoSecretLeaked();
    audit::Keep(outputs_, home_, {{kAccessKey, kSecretKey}, {kAccessKey, kWrongSecretKey}});
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Neither key of any test reaches the command's outputs, or a name or the
  // contents of a file under its HOME (the task file, which must hold the key,
  // lives outside HOME).
  void ExpectNoSecretLeaked() {
    for (const std::string& secret : {kSecretKey, kWrongSecretKey}) {
      for (size_t i = 0; i < outputs_.size(); i++) {
        EXPECT_EQ(outputs_[i].find(secret), std::string::npos) << "output " << i << " shows a secret key";
      }
      if (!fs::exists(home_)) continue;
      for (auto& e : fs::recursive_directory_iterator(home_)) {
        std::string path = e.path().string();
        EXPECT_EQ(path.find(secret), std::string::npos) << path;
        if (e.is_regular_file()) {
          EXPECT_EQ(ReadFile(path).find(secret), std::string::npos) << path;
        }
      }
    }
  }

  std::string Dest(const std::string& extra = "", const std::string& secret = kSecretKey) {
    return "zelvane:access_key=" + kAccessKey + "&secret_key=" + QueryEscape(secret) + "&bucket=" + kBucket + extra;
  }

  std::string Task(const std::string& dest, int debugLevel = 1) {
    std::string path = dir_ + "/task.json";
    std::ofstream(path) << "{\"src\": \"" << src_ << "\", \"dest\": \"" << dest << "\", \"debug_level\": " << debugLevel
                        << "}\n";
    return path;
  }

  // The command's environment: HOME, both service endpoints on the test's
  // server, and no proxy.
  EnvOverrides CommandEnv(const std::string& home) {
    return {
        {"HOME", home},          {"HOMEDRIVE", std::nullopt},   {"HOMEPATH", std::nullopt},
        {"OSTREL_RS_HOST", server_->url()}, {"OSTREL_UP_HOST", server_->url()},
        {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
    };
  }

  ProcessResult Ostrel(const std::vector<std::string>& args) {
    ProcessResult r =
        RunProcess(std::string(OSTREL_BIN_DIR) + "/ostrel", args, CommandEnv(home_), std::chrono::seconds(120));
    EXPECT_FALSE(r.timedOut) << "ostrel did not finish";
    outputs_.push_back(r.out);
    outputs_.push_back(r.err);
    return r;
  }

  std::string Write(const std::string& key, const std::string& data) {
    std::string path = src_ + "/" + key;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Rewrites a file and moves its modification time on, so that its
  // fingerprint changes whatever the clock's resolution.
  void Change(const std::string& key, const std::string& data) {
    std::string path = Write(key, data);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::set<std::string> SourceKeys() {
    std::set<std::string> keys;
    for (auto& e : fs::recursive_directory_iterator(src_))
      if (e.is_regular_file()) keys.insert(fs::relative(e.path(), src_).string());
    return keys;
  }

  // Requests that reached the service, per endpoint, since the last call.
  Counts NewRequests() {
    nlohmann::json stats = server_->Stats();
    EXPECT_TRUE(stats.is_object());
    Counts now, delta;
    if (stats.is_object())
      for (auto& [name, n] : stats["requests"].items()) now[name] = n.get<int64_t>();
    for (auto& [name, n] : now)
      if (n != seen_[name]) delta[name] = n - seen_[name];
    seen_ = now;
    return delta;
  }

  std::map<std::string, nlohmann::json> Objects() {
    std::map<std::string, nlohmann::json> objects;
    nlohmann::json list = server_->List(kBucket);
    EXPECT_TRUE(list.is_array()) << list.dump();
    if (list.is_array())
      for (auto& item : list) objects[item["key"].get<std::string>()] = item;
    return objects;
  }

  // The bucket holds every source file under prefix + key, with the content
  // etag of the local file, and nothing else.
  void ExpectBucketMirrorsSource(const std::string& prefix = "") {
    auto objects = Objects();
    std::set<std::string> want, have;
    for (const auto& key : SourceKeys()) want.insert(prefix + key);
    for (const auto& [key, item] : objects) have.insert(key);
    EXPECT_EQ(have, want);
    for (const auto& key : SourceKeys()) {
      auto it = objects.find(prefix + key);
      if (it == objects.end()) continue;
      EXPECT_EQ(it->second["hash"], FileEtag(src_ + "/" + key)) << key;
      EXPECT_EQ(it->second["fsize"], fs::file_size(src_ + "/" + key)) << key;
    }
  }

  std::string DbPath(const std::string& destEigen) {
    return home_ + "/.ostrel/" + syncjob::DBName(destEigen + ":" + src_);
  }

  // Every record of the state database; empty when there is none.
  std::map<std::string, std::string> DbRecords(const std::string& destEigen = kBucket) {
    std::map<std::string, std::string> records;
    if (!fs::exists(DbPath(destEigen))) return records;
    ::leveldb::DB* raw = nullptr;
    ::leveldb::Status s = ::leveldb::DB::Open(::leveldb::Options(), DbPath(destEigen), &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    if (!s.ok()) return records;
    std::unique_ptr<::leveldb::DB> db(raw);
    std::unique_ptr<::leveldb::Iterator> it(db->NewIterator(::leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) records[it->key().ToString()] = it->value().ToString();
    return records;
  }

  std::map<std::string, std::string> SourceFingerprints() {
    std::map<std::string, std::string> fps;
    for (const auto& key : SourceKeys()) fps[key] = Fingerprint(src_ + "/" + key);
    return fps;
  }

  std::string dir_, home_, src_;
  std::unique_ptr<ZelvanedProcess> server_;
  std::vector<std::string> outputs_;
  Counts seen_;
};

}  // namespace ostrel::e2e
