// The ostrel command against a zelvaned child process that injects faults at
// rates well above everyday ones: 503 replies, dropped connections, wrong
// CRC-32 in block replies and lost block contexts (701). The command is run
// again until it exits 0. After every run, whatever its exit status, nothing
// wrong is stored (every object holds exactly its source file's bytes) and
// nothing wrong is recorded (every state database record names a key whose
// object is complete and matches the source); exit 0 only when the bucket
// mirrors the source. The figures of each case are printed for reference.
#include <iostream>

#include "e2e/cloud_run.h"

namespace ostrel::e2e {
namespace {

constexpr size_t kKiB = 1 << 10;
constexpr size_t kMiB = 1 << 20;
// Files above it go through the resumable upload, one 4 MiB block at a time
// in chunks of 256 KiB.
constexpr size_t kThreshold = 4 * kKiB;

struct FaultLevel {
  const char* name;
  const char* reply5xx;
  const char* drop;
  const char* crc;
  const char* bput701;
  // Files of more than one 4 MiB block. A block is 16 chunks, and a 701 on
  // any of them starts the block over: at the highest rates a block hardly
  // ever gets through, so such files are left to the lower levels.
  bool multiBlock;
  // Reruns look each key up in the bucket first, which finds the uploads
  // whose reply was lost.
  bool checkExist;
  int maxRuns;
};

void PrintTo(const FaultLevel& level, std::ostream* os) { *os << level.name; }

// A failed upload is retried within a run only while the scan still runs;
// after that it waits for the next run, and the form upload has no retries
// of its own. So at the highest rates a small file fails about 4 runs in 10,
// and a file of several chunks most runs: the bound leaves room for that.
const FaultLevel kLevels[] = {
    {"Moderate", "0.1", "0.05", "0.1", "0.1", true, false, 20},
    {"Heavy", "0.2", "0.1", "0.15", "0.2", false, true, 20},
    {"Severe", "0.3", "0.15", "0.2", "0.3", false, false, 20},
};

class FaultsTest : public CloudRunTest {
 protected:
  // The source tree: some dozens of small files through the form upload
  // (an empty one among them), single-block files of one and of several
  // chunks, and optionally files of two blocks.
  void WriteTree(bool multiBlock) {
    for (int i = 0; i < 36; i++)
      Write("small/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".txt", Bytes(size_t(i) * 113, uint64_t(i)));
    for (int i = 0; i < 4; i++)
      Write("chunks/one-" + std::to_string(i) + ".bin", Bytes(5 * kKiB + 777 * size_t(i), 50 + i));
    for (int i = 0; i < 3; i++)
      Write("chunks/several-" + std::to_string(i) + ".bin", Bytes(300 * kKiB + 150 * kKiB * size_t(i), 60 + i));
    if (multiBlock)
      for (int i = 0; i < 2; i++)
        Write("blocks/" + std::to_string(i) + ".bin", Bytes(4 * kMiB + 4099 * size_t(i + 1), 70 + i));
  }

  // Everything that must hold after any run, exit 0 or not. dbEigen names the
  // state database; mirror, when set, is a local destination synced together
  // with the bucket.
  void ExpectNothingWrong(int run, const std::string& dbEigen, const std::string& mirror = "") {
    auto sourceKeys = SourceKeys();
    auto objects = Objects();
    // Stored: only source keys, each with its source's etag, size and bytes.
    for (const auto& [key, item] : objects) {
      ASSERT_TRUE(sourceKeys.count(key)) << "run " << run << " stored " << key << ", which is no source key";
      std::string path = src_ + "/" + key;
      EXPECT_EQ(item["hash"], FileEtag(path)) << "run " << run << ": " << key;
      EXPECT_EQ(item["fsize"], fs::file_size(path)) << "run " << run << ": " << key;
      std::string body;
      EXPECT_TRUE(server_->Get(kBucket, key, &body)) << "run " << run << ": " << key;
      EXPECT_TRUE(body == ReadFile(path)) << "run " << run << ": the bytes of " << key << " differ";
    }
    if (!mirror.empty()) {
      for (auto& e : fs::recursive_directory_iterator(mirror)) {
        if (!e.is_regular_file()) continue;
        std::string key = fs::relative(e.path(), mirror).string();
        ASSERT_TRUE(sourceKeys.count(key)) << "run " << run << " wrote " << key << ", which is no source key";
        EXPECT_TRUE(ReadFile(e.path().string()) == ReadFile(src_ + "/" + key))
            << "run " << run << ": the local copy of " << key << " differs";
      }
    }
    // Recorded: only keys stored in full, with the source's fingerprint.
    auto fingerprints = SourceFingerprints();
    for (const auto& [key, fp] : DbRecords(dbEigen)) {
      EXPECT_EQ(fp, fingerprints[key]) << "run " << run << ": " << key;
      EXPECT_TRUE(objects.count(key)) << "run " << run << " recorded " << key << ", which the bucket lacks";
      if (!mirror.empty()) {
        EXPECT_TRUE(fs::exists(mirror + "/" + key))
            << "run " << run << " recorded " << key << ", which the mirror lacks";
      }
    }
  }

  // Runs the task until it exits 0, at most maxRuns times, checking after
  // every run. Returns the number of runs made.
  int RunUntilDone(const std::vector<std::string>& args, int maxRuns, const std::string& dbEigen,
                   const std::string& mirror = "") {
    int run = 0, status = -1;
    while (run < maxRuns && status != 0) {
      run++;
      ProcessResult r = Ostrel(args);
      status = r.status;
      EXPECT_TRUE(status == 0 || status == 3) << "run " << run << " exited " << status << "\n" << r.err;
      EXPECT_EQ(r.out, "\nSync done!\n") << "run " << run;
      if (status == 3) {
        EXPECT_NE(r.err.find("left unsynced"), std::string::npos) << "run " << run << "\n" << r.err;
      }
      ExpectNothingWrong(run, dbEigen, mirror);
      if (::testing::Test::HasFatalFailure()) return run;
      if (status == 0) {
        ExpectBucketMirrorsSource();
        EXPECT_EQ(DbRecords(dbEigen), SourceFingerprints()) << "run " << run << " exited 0";
      }
    }
    EXPECT_EQ(status, 0) << "still failing after " << run << " runs";
    return run;
  }

  // Prints the figures of the case: faults injected per kind, requests per
  // endpoint, runs needed.
  void Report(const std::string& name, int runs) {
    nlohmann::json stats = server_->Stats();
    ASSERT_TRUE(stats.is_object());
    std::cout << "[ figures  ] " << name << ": runs " << runs << "; faults " << stats["faults"].dump() << "; requests "
              << stats["requests"].dump() << std::endl;
    RecordProperty("runs", runs);
    RecordProperty("faults", stats["faults"].dump());
    RecordProperty("requests", stats["requests"].dump());
  }
};

class FaultLevelTest : public FaultsTest, public ::testing::WithParamInterface<FaultLevel> {
 protected:
  std::vector<std::string> ServerArgs() override {
    const FaultLevel& l = GetParam();
    return {
        "--fault-seed", "5",         //
        "--fault-5xx",  l.reply5xx,  //
        "--fault-drop", l.drop,      //
        "--fault-crc",  l.crc,       //
        "--fault-701",  l.bput701,
    };
  }
};

TEST_P(FaultLevelTest, RerunsConvergeAndNothingWrongIsKept) {
  const FaultLevel& level = GetParam();
  WriteTree(level.multiBlock);
  std::string task = Task(Dest("&threshold=" + std::to_string(kThreshold)));
  std::vector<std::string> args = {task};
  if (level.checkExist) args.insert(args.begin(), "--check-exist");
  int runs = RunUntilDone(args, level.maxRuns, kBucket);

  // With the tree, these rates and the seed every kind of fault strikes; a
  // change of the client's requests that makes one of these fail, or makes
  // a case need more runs than its bound, needs another seed.
  nlohmann::json faults = server_->Stats()["faults"];
  for (const char* f : {"5xx", "drop", "crc", "701"}) EXPECT_GT(faults[f].get<int64_t>(), 0) << f << " never injected";
  Report(level.name, runs);

  // Once done, a rerun sends nothing.
  NewRequests();
  ProcessResult r = Ostrel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), Counts{});
}

INSTANTIATE_TEST_SUITE_P(Levels, FaultLevelTest, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<FaultLevel>& info) { return info.param.name; });

// A local directory and the bucket as destinations of one task: each put
// streams the file to both, a failed upload fails the key for both, and the
// local copy stays right through it all. The bucket's side of a fan-out is
// always a form upload (the stream cannot be read at an offset, which the
// resumable upload needs), so only the faults that strike it are injected.
class LocalAndCloudTest : public FaultsTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> ServerArgs() override {
    return {"--fault-seed", "31", "--fault-5xx", "0.25", "--fault-drop", "0.1"};
  }
};

// The fan-out hands each chunk to the destinations in their order, so both
// orders are tried.
TEST_P(LocalAndCloudTest, BothDestinationsEndRight) {
  const bool cloudFirst = GetParam();
  WriteTree(true);
  std::string mirror = dir_ + "/mirror";
  fs::create_directories(mirror);
  std::string cloud = Dest("&threshold=" + std::to_string(kThreshold));
  std::string task = Task(cloudFirst ? cloud + ";" + mirror : mirror + ";" + cloud);
  int runs = RunUntilDone({task}, 20, cloudFirst ? kBucket + ";" + mirror : mirror + ";" + kBucket, mirror);
  Report(cloudFirst ? "CloudThenLocal" : "LocalThenCloud", runs);

  std::set<std::string> local;
  for (auto& e : fs::recursive_directory_iterator(mirror))
    if (e.is_regular_file()) local.insert(fs::relative(e.path(), mirror).string());
  EXPECT_EQ(local, SourceKeys());
}

INSTANTIATE_TEST_SUITE_P(Orders, LocalAndCloudTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "CloudThenLocal" : "LocalThenCloud";
});

}  // namespace
}  // namespace ostrel::e2e
