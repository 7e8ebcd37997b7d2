// Crash consistency of the ostrel command: the real binary is killed with
// SIGKILL at points spread over its run (process start and scan, many small
// files, the middle of large multi-block files), against a local directory
// and against a zelvaned child process. After every kill the destination may
// lack files but never holds a partial one, the state database opens with
// paranoid checks, and every record it holds is backed by a complete copy of
// the file version it names. Between kills part of the source is rewritten,
// so that every later run has work left and overwrites existing copies. A
// last run must finish and leave an exact mirror.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash/child.h"
#include "e2e/cloud_run.h"
#include "stg/local/leftovers.h"

namespace ostrel::crash {
namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using e2e::FileEtag;
using e2e::Fingerprint;
using Clock = std::chrono::steady_clock;

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;
// Cloud uploads above this go through the resumable block upload.
constexpr size_t kThreshold = 256 * kKiB;
constexpr int kKills = 16;

enum class Kind { Local, Cloud };

std::string KindName(Kind k) { return k == Kind::Local ? "local" : "cloud"; }
void PrintTo(Kind k, std::ostream* os) { *os << KindName(k); }

// One content a source file has had, and the fingerprint it had with it.
struct Version {
  std::string fingerprint, etag;
  int64_t size = 0;
};

// What the destination holds for a key.
struct Copy {
  std::string etag;
  int64_t size = 0;
};

// Where a kill landed, read from the run's log: the last key the run began
// to put and had not finished.
std::string PhaseOf(const std::string& log, const std::set<std::string>& large) {
  std::string inFlight;
  bool anyPut = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(": Putting ");
    if (at != std::string::npos) {
      inFlight = line.substr(at + 10);
      anyPut = true;
    } else if (line.find(": Put ") != std::string::npos) {
      inFlight.clear();
    }
  }
  if (!anyPut) return "startup or scan";
  if (inFlight.empty()) return "between files";
  return large.count(inFlight) ? "inside a large file" : "inside a small file";
}

class CrashTest : public e2e::CloudRunTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    CloudRunTest::SetUp();
    dest_ = dir_ + "/dest";
    fs::create_directories(dest_);
    fs::create_directories(dir_ + "/runs");
  }

  bool cloud() const { return GetParam() == Kind::Cloud; }

  std::string DestString() { return cloud() ? Dest("&threshold=" + std::to_string(kThreshold)) : dest_; }
  std::string DestEigen() { return cloud() ? e2e::kBucket : dest_; }

  // Writes key with fresh content and a modification time of its own for
  // this round, so that every version has a distinct fingerprint.
  void WriteVersion(const std::string& key, size_t size, int round) {
    uint64_t seed = std::hash<std::string>()(key) * 31 + uint64_t(round);
    std::string path = Write(key, Bytes(size, seed));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000 + round * 1000, long(history_.size() % 1000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    history_[key].push_back({Fingerprint(path), FileEtag(path), int64_t(size)});
  }

  // A few hundred small files in nested directories, some files above the
  // upload threshold, and a few of several blocks, placed among the small
  // ones so that the walk reaches them in the middle of the run.
  void MakeTree() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 320; i++) {
      std::string key = "d" + std::to_string(i % 10) + "/s" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
      unsigned bits = 8 + unsigned(rng() % 7);
      size_t size = 100 + rng() % (size_t{1} << bits);  // 100 B to 16 KiB, mostly small
      WriteVersion(key, size, 0);
      sizes_[key] = size;
    }
    const std::pair<std::string, size_t> big[] = {
        {"d2/mid-a.bin", 300 * kKiB},     {"d4/mid-b.bin", 700 * kKiB},     {"d6/mid-c.bin", 1 * kMiB + 3},
        {"d3/two-blocks.bin", 4 * kMiB + 1}, {"d5/large.bin", 9 * kMiB + 5}, {"d8/larger.bin", 13 * kMiB + 77},
    };
    for (const auto& [key, size] : big) {
      WriteVersion(key, size, 0);
      sizes_[key] = size;
      large_.insert(key);
    }
  }

  // Rewrites about half of the large files and a fifth of the small ones,
  // and adds a few new files.
  void Mutate(int round, std::mt19937_64& rng) {
    for (const auto& [key, size] : sizes_) {
      bool isLarge = large_.count(key) > 0;
      if (rng() % (isLarge ? 2 : 5) == 0) WriteVersion(key, size + size_t(round), round);
    }
    for (int i = 0; i < 3; i++) {
      std::string key = "new/r" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
      sizes_[key] = 500 + rng() % 4000;
      WriteVersion(key, sizes_[key], round);
    }
  }

  std::unique_ptr<Child> Start(const std::string& task, const std::string& home) {
    std::string base = dir_ + "/runs/" + std::to_string(runs_++);
    auto child = std::make_unique<Child>(std::string(OSTREL_BIN_DIR) + "/ostrel", std::vector<std::string>{task},
                                         CommandEnv(home), base + ".out", base + ".err");
    EXPECT_TRUE(child->started());
    return child;
  }

  void Keep(const Child& c) {
    outputs_.push_back(c.out());
    outputs_.push_back(c.err());
  }

  // Runs the task to its end; returns the run's wall time.
  Clock::duration RunToEnd(const std::string& task, const std::string& home) {
    auto t0 = Clock::now();
    auto child = Start(task, home);
    bool ended = child->WaitFor(std::chrono::seconds(120));
    auto took = Clock::now() - t0;
    EXPECT_TRUE(ended) << "ostrel did not finish";
    child->Kill();
    Keep(*child);
    EXPECT_EQ(child->exitStatus(), 0) << child->err();
    EXPECT_EQ(child->out(), "\nSync done!\n");
    return took;
  }

  // The records of the state database. It is read from a copy, opened with
  // paranoid checks and read with checksums verified, so that the test
  // neither repairs the store before the next run nor holds its lock.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    std::string live = DbPath(DestEigen());
    if (!fs::exists(live)) return records;
    std::string copy = dir_ + "/db-copy";
    fs::remove_all(copy);
    fs::copy(live, copy, fs::copy_options::recursive);
    ::leveldb::Options options;
    options.paranoid_checks = true;
    // As the command opens it: a kill before the store wrote its first file
    // leaves a directory that opens as an empty store.
    options.create_if_missing = true;
    ::leveldb::DB* raw = nullptr;
    ::leveldb::Status s = ::leveldb::DB::Open(options, copy, &raw);
    EXPECT_TRUE(s.ok()) << "the state database does not open: " << s.ToString();
    if (!s.ok()) return records;
    std::unique_ptr<::leveldb::DB> db(raw);
    ::leveldb::ReadOptions read;
    read.verify_checksums = true;
    std::unique_ptr<::leveldb::Iterator> it(db->NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) records[it->key().ToString()] = it->value().ToString();
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    return records;
  }

  // What the destination holds, by key; temporary files of the local
  // storage are listed apart.
  std::map<std::string, Copy> DestCopies(std::vector<std::string>* temps) {
    std::map<std::string, Copy> copies;
    if (!cloud()) {
      for (auto& e : fs::recursive_directory_iterator(dest_)) {
        if (!e.is_regular_file()) continue;
        // The local storage writes each file under a temporary name in the
        // target directory and renames it into place.
        if (stg::local::TempNameOwner(e.path().filename().string()) > 0) {
          temps->push_back(fs::relative(e.path(), dest_).string());
          continue;
        }
        copies[fs::relative(e.path(), dest_).string()] = {FileEtag(e.path().string()), int64_t(e.file_size())};
      }
      return copies;
    }
    for (const auto& [key, item] : Objects()) {
      Copy c{item["hash"].get<std::string>(), item["fsize"].get<int64_t>()};
      // The listed hash is the service's claim; the bytes it serves must
      // hash to it. Each stored content is fetched once.
      if (fetched_[key] != c.etag) {
        std::string body;
        EXPECT_TRUE(server_->Get(e2e::kBucket, key, &body)) << key;
        io::StringReader r(body);
        EXPECT_EQ(etag::StreamEtag(r), c.etag) << "object " << key << " does not hold the bytes of its hash";
        EXPECT_EQ(int64_t(body.size()), c.size) << key;
        fetched_[key] = c.etag;
      }
      copies[key] = c;
    }
    return copies;
  }

  // The invariants that must hold at any moment, a crash included: every
  // copy at the destination is a whole version of its source file, and every
  // record names a version whose copy (or a later one) is at the
  // destination.
  void ExpectConsistent(const std::string& when, std::vector<std::string>* temps) {
    auto copies = DestCopies(temps);
    for (const auto& [key, copy] : copies) {
      auto h = history_.find(key);
      if (h == history_.end()) {
        ADD_FAILURE() << when << ": the destination holds " << key << ", which the source never had";
        continue;
      }
      bool whole = false;
      for (const auto& v : h->second) whole |= v.etag == copy.etag && v.size == copy.size;
      EXPECT_TRUE(whole) << when << ": " << key << " at the destination (" << copy.size
                         << " bytes) is no version of its source file";
    }
    auto records = Records();
    for (const auto& [key, fp] : records) {
      auto h = history_.find(key);
      if (h == history_.end()) {
        ADD_FAILURE() << when << ": a record for " << key << ", which the source never had";
        continue;
      }
      const auto& versions = h->second;
      size_t named = versions.size();
      for (size_t i = 0; i < versions.size(); i++)
        if (versions[i].fingerprint == fp) named = i;
      if (named == versions.size()) {
        ADD_FAILURE() << when << ": the record of " << key << " names a fingerprint the file never had";
        continue;
      }
      auto c = copies.find(key);
      bool backed = false;
      if (c != copies.end())
        for (size_t i = named; i < versions.size(); i++) backed |= versions[i].etag == c->second.etag;
      EXPECT_TRUE(backed) << when << ": " << key << " is recorded as transferred, but the destination "
                          << (c == copies.end() ? "lacks it" : "holds an older version");
    }
  }

  // The share of the work a run has still to do, half by files and half by
  // bytes: keys without a record of their current fingerprint.
  double Pending() {
    auto records = Records();
    size_t pendingKeys = 0;
    int64_t pendingBytes = 0, allBytes = 0;
    for (const auto& [key, versions] : history_) {
      allBytes += versions.back().size;
      auto r = records.find(key);
      if (r == records.end() || r->second != versions.back().fingerprint) {
        pendingKeys++;
        pendingBytes += versions.back().size;
      }
    }
    return 0.5 * double(pendingKeys) / double(history_.size()) + 0.5 * double(pendingBytes) / double(allBytes);
  }

  // After a finished run: the destination holds exactly the source, and the
  // records are the source's fingerprints. Differences are named key by key.
  void ExpectMirror(const std::string& when) {
    std::vector<std::string> temps;
    auto copies = DestCopies(&temps);
    auto records = Records();
    for (const auto& [key, versions] : history_) {
      auto c = copies.find(key);
      if (c == copies.end()) {
        ADD_FAILURE() << when << ": the destination lacks " << key;
      } else {
        EXPECT_EQ(c->second.etag, versions.back().etag) << when << ": " << key << " differs from its source";
      }
      auto r = records.find(key);
      EXPECT_TRUE(r != records.end() && r->second == versions.back().fingerprint)
          << when << ": the record of " << key << " is not the source's fingerprint";
    }
    for (const auto& [key, copy] : copies)
      EXPECT_TRUE(history_.count(key)) << when << ": the destination holds " << key << ", which the source never had";
    for (const auto& [key, fp] : records)
      EXPECT_TRUE(history_.count(key)) << when << ": a record for " << key << ", which the source never had";
  }

  std::string dest_;
  std::map<std::string, std::vector<Version>> history_;
  std::map<std::string, size_t> sizes_;
  std::set<std::string> large_;
  std::map<std::string, std::string> fetched_;
  int runs_ = 0;
};

TEST_P(CrashTest, KilledRunsLeaveNothingPartialAndFinishLater) {
  const Kind kind = GetParam();
  MakeTree();

  // How long a full run and a run with nothing to do take here and now,
  // measured on a destination and HOME of their own.
  std::string calibHome = dir_ + "/calibration-home";
  fs::create_directories(calibHome);
  std::string calibDest = dir_ + "/calibration";
  if (cloud()) {
    calibDest = DestString();
    calibDest.replace(calibDest.find("bucket=" + e2e::kBucket), 7 + e2e::kBucket.size(), "bucket=calibration");
  }
  if (!cloud()) fs::create_directories(calibDest);
  std::string calibTask = Task(calibDest);
  auto full = RunToEnd(calibTask, calibHome);
  auto idle = RunToEnd(calibTask, calibHome);
  if (!cloud()) fs::remove_all(calibDest);
  if (HasFailure()) return;
  if (idle > full) idle = full;

  // Kill points are stratified: half of them over the time a run with
  // nothing to do takes (process start, state database, scan), half over the
  // transfers still pending, with a fifth more past their expected end. Their
  // order and offsets come from a fixed seed.
  std::mt19937_64 rng(kind == Kind::Local ? 20240611 : 20240612);
  std::vector<int> strata(kKills);
  for (int i = 0; i < kKills; i++) strata[size_t(i)] = i;
  for (int i = kKills - 1; i > 0; i--) std::swap(strata[size_t(i)], strata[size_t(rng() % uint64_t(i + 1))]);

  const std::string task = Task(DestString());
  std::map<std::string, int> phases;
  int landed = 0, afterEnd = 0;
  size_t maxTemps = 0;
  double pending = 1.0;
  for (int k = 0; k < kKills; k++) {
    double u = (strata[size_t(k)] + double(rng() >> 11) / double(1ull << 53)) / kKills;
    auto transfers = (full - idle) * pending;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
        u < 0.5 ? idle * (2 * u) : idle + transfers * 1.2 * (2 * u - 1));
    auto child = Start(task, home_);
    bool endedByItself = child->WaitFor(delay);
    bool killed = !endedByItself && child->Kill();
    Keep(*child);
    std::string when = "after kill " + std::to_string(k) + " at " + std::to_string(delay.count() / 1000) + " ms";
    if (killed) {
      landed++;
      phases[PhaseOf(child->err(), large_)]++;
    } else {
      afterEnd++;
      EXPECT_EQ(child->exitStatus(), 0) << when << "\n" << child->err();
      EXPECT_EQ(child->out(), "\nSync done!\n") << when;
      ExpectMirror(when + ", a run that ended by itself");
    }
    std::vector<std::string> temps;
    ExpectConsistent(when, &temps);
    maxTemps = std::max(maxTemps, temps.size());
    if (HasFailure()) break;
    Mutate(k + 1, rng);
    pending = Pending();
  }

  RunToEnd(task, home_);
  ExpectMirror("after the final run");
  std::vector<std::string> temps;
  ExpectConsistent("after the final run", &temps);

  std::ostringstream summary;
  summary << "crash " << KindName(kind) << ": full run " << std::chrono::duration_cast<std::chrono::milliseconds>(full).count()
          << " ms, idle run " << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() << " ms; "
          << landed << " kills landed, " << afterEnd << " after the natural end;";
  for (const auto& [phase, n] : phases) summary << " " << phase << ": " << n << ";";
  if (!cloud()) {
    // A killed put leaves its temporary file; the next run that writes into
    // the same directory removes it, and every killed put is redone.
    summary << " temporary files left at most " << maxTemps;
    for (const auto& t : temps) ADD_FAILURE() << "the final run left the temporary file " << t;
  }
  std::cout << summary.str() << std::endl;
  RecordProperty("kills_landed", landed);
  RecordProperty("kills_after_end", afterEnd);
  RecordProperty("summary", summary.str());
}

INSTANTIATE_TEST_SUITE_P(Destinations, CrashTest, ::testing::Values(Kind::Local, Kind::Cloud),
                         [](const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

}  // namespace
}  // namespace ostrel::crash
