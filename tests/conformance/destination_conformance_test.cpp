// One contract for every Destination, run against the local directory, the
// cloud destination on a zelvaned child process (with and without a key
// prefix) and the fan-out over a local directory and the cloud. Each storage
// is opened through the scheme registry from its storage string, as the sync
// job opens it, and what it stored is read back behind its back: the files
// under the root, the objects through the emulator's debug endpoints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/conf/conf.h"
#include "e2e/files.h"
#include "errors/errors.h"
#include "etag/etag.h"
#include "proto/proto.h"
#include "rpc/form.h"
#include "stg/local/register.h"
#include "stg/registry.h"
#include "stg/zelvane/storage.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using zelvaned::testing::ZelvanedProcess;
using rpc::QueryEscape;

// The cloud destination's upload threshold in these tests: files above it
// that offer positioned reads go through the resumable upload.
constexpr int64_t kThreshold = 1024;
constexpr int64_t kBlock = int64_t(4) << 20;

const error kReadFailed = errors::New("read failed on purpose");

std::string Etag(const std::string& data) {
  io::StringReader r(data);
  return etag::StreamEtag(r);
}

// What a comparison prints: short texts as they are, anything else by its
// size and content etag, and "missing" for no object.
std::string Sum(const std::optional<std::string>& data) {
  if (!data) return "missing";
  bool plain = data->size() <= 40 && std::all_of(data->begin(), data->end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain) return "\"" + *data + "\"";
  return std::to_string(data->size()) + " bytes " + Etag(*data);
}

// A stream over a text held elsewhere. With failAt set, every read that
// reaches that offset fails; with endAt set, the stream ends there early.
class SeqReader : public io::Reader {
 public:
  explicit SeqReader(std::string_view data, int64_t failAt = -1, int64_t endAt = -1)
      : data_(data), failAt_(failAt), end_(endAt >= 0 ? size_t(endAt) : data.size()) {}

  io::Result Read(std::span<char> buf) override {
    if (failAt_ >= 0 && int64_t(off_) >= failAt_) return {0, kReadFailed};
    if (off_ >= end_) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), end_ - off_);
    if (failAt_ >= 0) n = std::min(n, size_t(failAt_) - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 protected:
  std::string_view data_;
  int64_t failAt_;
  size_t end_;
  size_t off_ = 0;
};

// The same with positioned reads, as an open local file offers them.
class PosReader : public SeqReader, public io::ReaderAt {
 public:
  using SeqReader::SeqReader;

  io::Result ReadAt(std::span<char> buf, int64_t off) override {
    if (failAt_ >= 0 && off + int64_t(buf.size()) > failAt_) return {0, kReadFailed};
    if (off >= int64_t(end_)) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), end_ - size_t(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return {n, n < buf.size() ? io::ErrEOF : error{}};
  }
};

enum class Kind { kLocal, kCloud, kCloudPrefixed, kFanOut };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kLocal: return "Local";
    case Kind::kCloud: return "Cloud";
    case Kind::kCloudPrefixed: return "CloudPrefixed";
    case Kind::kFanOut: return "FanOut";
  }
  return "?";
}

// A prefix with bytes that need escaping in the storage string and in every
// request that names the object.
const std::string kAwkwardPrefix = "pre fix/+%&;=#/";

class DestinationContract : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZelvanedProcess();
    ASSERT_TRUE(server_->running()) << server_->error();
    conf::RS_HOST = server_->url();
    conf::UP_HOST = server_->url();
    stg::local::Register();
    stg::zelvane::Register();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->running());
    char tmpl[] = "/tmp/ostrel-conformance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    ASSERT_TRUE(fs::create_directory(root_));
    bucket_ = "contract-" + std::to_string(++buckets_);
    kind_ = GetParam();
    usesLocal_ = kind_ == Kind::kLocal || kind_ == Kind::kFanOut;
    usesCloud_ = kind_ != Kind::kLocal;
    prefix_ = kind_ == Kind::kCloud ? "" : kAwkwardPrefix;
    std::string cloud = "zelvane:access_key=" + QueryEscape(server_->key().accessKey) +
                        "&secret_key=" + QueryEscape(server_->key().secretKey) + "&bucket=" + bucket_ +
                        "&threshold=" + std::to_string(kThreshold) + "&key_prefix=" + QueryEscape(prefix_);
    std::string cfg = kind_ == Kind::kLocal ? root_ : kind_ == Kind::kFanOut ? root_ + ";" + cloud : cloud;
    error err = stg::OpenMultiDest(cfg, &dest_);
    ASSERT_FALSE(err) << err.ErrorDetail();
  }

  void TearDown() override {
    if (dest_) {
      EXPECT_FALSE(dest_->Close());
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The bytes each destination holds under key, nullopt for no object: one
  // entry for a single storage, the local directory and the bucket for the
  // fan-out.
  std::vector<std::optional<std::string>> StoredEach(const std::string& key) {
    std::vector<std::optional<std::string>> each;
    if (usesLocal_) {
      std::optional<std::string> local;
      std::ifstream f(root_ + "/" + key, std::ios::binary);
      if (f && fs::is_regular_file(root_ + "/" + key)) local = std::string(std::istreambuf_iterator<char>(f), {});
      each.push_back(local);
    }
    if (usesCloud_) {
      std::optional<std::string> cloud;
      std::string body;
      if (server_->Get(bucket_, prefix_ + key, &body)) cloud = body;
      each.push_back(cloud);
    }
    return each;
  }

  // The bytes stored under key, or nullopt when there is no object. A
  // fan-out must hold the same bytes in both places.
  std::optional<std::string> Stored(const std::string& key) {
    auto each = StoredEach(key);
    for (size_t i = 1; i < each.size(); i++) {
      if (each[i] != each[0]) {
        ADD_FAILURE() << "the local directory and the bucket disagree on " << key << ": " << Sum(each[0]) << " vs "
                      << Sum(each[i]);
        return std::string("<different in the two destinations>");
      }
    }
    return each[0];
  }

  std::string Held(const std::string& key) { return Sum(Stored(key)); }

  // Every key the storage holds: the files under the root, the objects of
  // the bucket with the prefix removed.
  std::set<std::string> Keys() {
    std::set<std::string> local, cloud;
    if (usesLocal_ && fs::exists(root_)) {
      for (auto& e : fs::recursive_directory_iterator(root_))
        if (!e.is_directory()) local.insert(fs::relative(e.path(), root_).string());
    }
    if (usesCloud_) {
      nlohmann::json list = server_->List(bucket_);
      EXPECT_TRUE(list.is_array()) << list.dump();
      if (list.is_array()) {
        for (auto& item : list) {
          std::string key = item["key"].get<std::string>();
          EXPECT_EQ(key.rfind(prefix_, 0), 0u) << key;
          cloud.insert(key.substr(prefix_.size()));
        }
      }
    }
    if (usesLocal_ && usesCloud_) {
      EXPECT_EQ(local, cloud);
    }
    return usesLocal_ ? local : cloud;
  }

  void PutOK(const std::string& key, const std::string& data, bool positioned = true) {
    std::unique_ptr<io::Reader> r;
    if (positioned) {
      r = std::make_unique<PosReader>(data);
    } else {
      r = std::make_unique<SeqReader>(data);
    }
    error err = dest_->Put(key, *r, int64_t(data.size()), "application/octet-stream");
    ASSERT_FALSE(err) << key << ": " << err.ErrorDetail();
  }

  static ZelvanedProcess* server_;
  static int buckets_;
  Kind kind_ = Kind::kLocal;
  bool usesLocal_ = false, usesCloud_ = false;
  std::string dir_, root_, bucket_, prefix_;
  std::unique_ptr<proto::Destination> dest_;
};

ZelvanedProcess* DestinationContract::server_ = nullptr;
int DestinationContract::buckets_ = 0;

// Every byte arrives, whatever the size and whether the stream offers
// positioned reads; the content etag reported afterwards is the file's. For
// the cloud the sizes straddle the threshold (form upload at it, resumable
// above it) and the block size (a last block of a few bytes).
TEST_P(DestinationContract, PutStoresEveryByte) {
  const int64_t sizes[] = {0, 1, kThreshold, kThreshold + 1, kBlock, kBlock + 3};
  uint64_t seed = 1;
  for (int64_t size : sizes) {
    for (bool positioned : {false, true}) {
      std::string key = "sizes/" + std::to_string(size) + (positioned ? "-at" : "-seq");
      std::string data = Bytes(size_t(size), seed++);
      PutOK(key, data, positioned);
      EXPECT_EQ(Held(key), Sum(data)) << key;
      EXPECT_EQ(dest_->ContentEtag(key), Etag(data)) << key;
    }
  }
}

TEST_P(DestinationContract, PutReplacesAnExistingObject) {
  const std::string versions[] = {Bytes(5000, 1), "short", "", Bytes(kThreshold, 2)};
  for (const auto& v : versions) {
    PutOK("doc.txt", v);
    EXPECT_EQ(Held("doc.txt"), Sum(v));
    EXPECT_EQ(dest_->ContentEtag("doc.txt"), Etag(v));
  }
  EXPECT_EQ(Keys(), std::set<std::string>{"doc.txt"});
}

TEST_P(DestinationContract, DeleteAndMissingKeys) {
  EXPECT_EQ(dest_->ContentEtag("never/put"), "");
  EXPECT_EQ(dest_->Delete("never/put"), proto::ErrNoSuchEntry);

  PutOK("d/e/f.txt", "gone soon");
  PutOK("d/e/sibling.txt", "stays");
  ASSERT_FALSE(dest_->Delete("d/e/f.txt"));
  EXPECT_EQ(Held("d/e/f.txt"), Sum(std::nullopt));
  EXPECT_EQ(dest_->ContentEtag("d/e/f.txt"), "");
  // A second delete finds nothing: the bare sentinel, which the engine counts
  // as done.
  EXPECT_EQ(dest_->Delete("d/e/f.txt"), proto::ErrNoSuchEntry);
  EXPECT_EQ(Held("d/e/sibling.txt"), Sum("stays"));
  EXPECT_EQ(Keys(), std::set<std::string>{"d/e/sibling.txt"});
}

TEST_P(DestinationContract, Move) {
  std::string data = Bytes(3000, 9);
  PutOK("a/x.bin", data);
  ASSERT_FALSE(dest_->Move("a/x.bin", "b/c/y.bin"));
  EXPECT_EQ(Held("b/c/y.bin"), Sum(data));
  EXPECT_EQ(Held("a/x.bin"), Sum(std::nullopt));
  EXPECT_EQ(dest_->ContentEtag("b/c/y.bin"), Etag(data));
  EXPECT_EQ(dest_->ContentEtag("a/x.bin"), "");

  EXPECT_EQ(dest_->Move("no/such", "z"), proto::ErrNoSuchEntry);
  EXPECT_EQ(Held("z"), Sum(std::nullopt));

  // Onto an existing key the local directory replaces it, as a rename does,
  // while the service refuses and keeps both objects. The fan-out reports
  // the refusal as a partial success.
  PutOK("taken", "old");
  error err = dest_->Move("b/c/y.bin", "taken");
  switch (kind_) {
    case Kind::kLocal:
      EXPECT_FALSE(err);
      EXPECT_EQ(Held("taken"), Sum(data));
      EXPECT_EQ(Keys(), std::set<std::string>{"taken"});
      break;
    case Kind::kCloud:
    case Kind::kCloudPrefixed:
      EXPECT_EQ(err, proto::ErrEntryExists);
      EXPECT_EQ(Held("taken"), Sum("old"));
      EXPECT_EQ(Held("b/c/y.bin"), Sum(data));
      break;
    case Kind::kFanOut:
      EXPECT_EQ(errors::Err(err), proto::ErrPartialOK) << err.ErrorDetail();
      break;
  }
}

// Keys travel as file names, form fields, multipart file names, entry URIs
// and block-upload URLs; none of those may change a byte of them.
TEST_P(DestinationContract, KeysWithAwkwardBytes) {
  const std::vector<std::string> keys = {
      "with space.txt",  "two  spaces ", "quote\"d.txt",  "it's.txt",        "back\\slash.txt",
      "per%cent%41.txt", "plus+sign.txt", "semi;colon.txt", "amp&er=sand.txt", "hash#tag?q=1.txt",
"caf\xc3\xa9 \xe2\x82\xac.txt", "tab\there.txt", "star*[x].txt",
      "deep/a/b/c/d/e/f/g/h/i/j/file.txt", "-leading-dash", ".hidden", "sp ace/dir/f.txt",
  };
  std::set<std::string> want;
  uint64_t seed = 100;
  for (const auto& key : keys) {
    // Every other key above the threshold, so the cloud's resumable upload
    // names them too.
    std::string data = Bytes(seed % 2 ? 10 : size_t(kThreshold) + 7, seed);
    seed++;
    PutOK(key, data);
    EXPECT_EQ(Held(key), Sum(data)) << key;
    EXPECT_EQ(dest_->ContentEtag(key), Etag(data)) << key;
    want.insert(key);
  }
  EXPECT_EQ(Keys(), want);

  // Upload policies are JSON, which cannot carry a key that is not UTF-8:
  // the cloud refuses such a key before sending anything, and no object
  // appears under a mangled name. A local directory takes it.
  for (size_t size : {size_t(10), size_t(kThreshold) + 7}) {
    std::string key = "non-utf8-\xff\xfe\x80-" + std::to_string(size), data = Bytes(size, size);
    PosReader r(data);
    error err = dest_->Put(key, r, int64_t(size), "");
    if (kind_ == Kind::kLocal) {
      EXPECT_FALSE(err) << err.ErrorDetail();
      EXPECT_EQ(Held(key), Sum(data));
      EXPECT_FALSE(dest_->Delete(key));
    } else {
      EXPECT_TRUE(err);
      if (usesLocal_) fs::remove(root_ + "/" + key);
    }
  }
  EXPECT_EQ(Keys(), want);

  ASSERT_FALSE(dest_->Move(keys[0], keys[1] + "#moved"));
  EXPECT_TRUE(Stored(keys[1] + "#moved").has_value());
  ASSERT_FALSE(dest_->Move(keys[1] + "#moved", keys[0]));
  for (const auto& key : keys) EXPECT_FALSE(dest_->Delete(key)) << key;
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

// A put whose stream fails fails, and the object stored before stays as it
// was: no destination takes a cut-off file for the whole.
TEST_P(DestinationContract, FailedReadKeepsThePreviousObject) {
  struct Case {
    std::string name;
    size_t size;
    bool positioned;
    int64_t failAt;
  } cases[] = {
      {"small", 600, false, 300},
      {"above the threshold", 3 * size_t(kThreshold), true, 2 * kThreshold},
      {"in the second block", size_t(kBlock) + 4096, true, kBlock + 10},
  };
  std::string old = "the previous version";
  PutOK("f.txt", old);
  for (const auto& c : cases) {
    std::string data = Bytes(c.size, 77);
    std::unique_ptr<io::Reader> r;
    if (c.positioned) {
      r = std::make_unique<PosReader>(data, c.failAt);
    } else {
      r = std::make_unique<SeqReader>(data, c.failAt);
    }
    error err = dest_->Put("f.txt", *r, int64_t(data.size()), "text/plain");
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(Held("f.txt"), Sum(old)) << c.name;
    EXPECT_EQ(dest_->ContentEtag("f.txt"), Etag(old)) << c.name;
  }
  EXPECT_EQ(Keys(), std::set<std::string>{"f.txt"});
}

// A stream that ends before its announced size: the service refuses it,
// while a local directory may keep what the stream gave. Either way no
// destination holds anything but the previous object or exactly the bytes
// read, and success is only reported for the latter.
TEST_P(DestinationContract, ShortStreamStoresNoMixture) {
  std::string old = "the previous version";
  for (bool positioned : {false, true}) {
    PutOK("f.txt", old);
    std::string data = Bytes(3 * size_t(kThreshold), 78);
    int64_t endAt = 2 * kThreshold;
    std::string given = data.substr(0, size_t(endAt));
    std::unique_ptr<io::Reader> r;
    if (positioned) {
      r = std::make_unique<PosReader>(data, -1, endAt);
    } else {
      r = std::make_unique<SeqReader>(data, -1, endAt);
    }
    error err = dest_->Put("f.txt", *r, int64_t(data.size()), "text/plain");
    for (const auto& held : StoredEach("f.txt")) {
      if (err) {
        EXPECT_TRUE(Sum(held) == Sum(old) || Sum(held) == Sum(given)) << Sum(held);
      } else {
        EXPECT_EQ(Sum(held), Sum(given));
      }
    }
    if (kind_ == Kind::kCloud || kind_ == Kind::kCloudPrefixed) {
      EXPECT_TRUE(err) << positioned;
      EXPECT_EQ(Held("f.txt"), Sum(old)) << positioned;
    }
  }
}

// Operations run from several threads at once, as a fan-out and the
// resumable upload's workers do.
TEST_P(DestinationContract, ConcurrentPuts) {
  constexpr int kThreads = 6, kEach = 3;
  std::vector<std::string> data(kThreads * kEach);
  for (size_t i = 0; i < data.size(); i++) data[i] = Bytes(i % 3 == 0 ? 3 * size_t(kThreshold) : 100 + i, i);
  std::vector<error> errs(data.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kEach; j++) {
        size_t i = size_t(t * kEach + j);
        PosReader r(data[i]);
        errs[i] = dest_->Put("c/" + std::to_string(i), r, int64_t(data[i].size()), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < data.size(); i++) {
    EXPECT_FALSE(errs[i]) << i << ": " << errs[i].ErrorDetail();
    EXPECT_EQ(Held("c/" + std::to_string(i)), Sum(data[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Storages, DestinationContract,
                         ::testing::Values(Kind::kLocal, Kind::kCloud, Kind::kCloudPrefixed, Kind::kFanOut), KindName);

}  // namespace
}  // namespace ostrel
