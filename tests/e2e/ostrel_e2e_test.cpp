// The ostrel command as a real process: its outputs and exit statuses, bad
// task files, and whole sync runs with the state database read back.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/files.h"
#include "e2e/ostrel_process.h"
#include "e2e/secrets_audit.h"
#include "proto/proto.h"
#include "syncjob/syncjob.h"

namespace ostrel::e2e {
namespace {

// Whole sync runs need the local storage registered by main. Set to true once
// it is.
constexpr bool kLocalStorageRegistered = true;

namespace fs = std::filesystem;

class OstrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array; if
    // the assertion fails, dir_ stays empty and TearDown returns early.
    char tmpl[] = "/tmp/ostrel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    // dir_ already exists here, so a single create_directory is enough for home_.
    fs::create_directory(home_);
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped before set-up
    // Every stdout and stderr collected during the test is handed to the suite-wide audit before
    // the directory goes away.
    audit::Keep(outputs_, home_);
    // Adds owner read, write and execute to every entry so that remove_all can enter and delete
    // anything left without those permissions; skip_permission_denied keeps the walk itself from
    // throwing on an unreadable directory.
    for (auto& e : fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Runs ostrel with HOME in the test's directory (unless env says otherwise).
  ProcessResult ostrel(const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    // try_emplace leaves a caller's entry alone, so a test that maps HOME to nullopt runs with
    // HOME unset instead of getting home_.
    env.try_emplace("HOME", home_);
    // HOMEDRIVE and HOMEPATH are removed by default so that the runner's own values cannot serve
    // as a fallback when a test unsets HOME.
    env.try_emplace("HOMEDRIVE", std::nullopt);
    env.try_emplace("HOMEPATH", std::nullopt);
    ProcessResult r = RunProcess(std::string(OSTREL_BIN_DIR) + "/ostrel", args, env);
    EXPECT_FALSE(r.timedOut) << "ostrel did not finish";
    // Both streams are kept, stdout first, so the audit in TearDown sees every byte the command
    // printed.
    outputs_.push_back(r.out);
    outputs_.push_back(r.err);
    return r;
  }

  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  std::string dir_, home_;
  std::vector<std::string> outputs_;
};

// Expected byte for byte on stdout whenever no task file is given, including the trailing spaces
// after some lines.
const char* kUsage =
    "\n"
    "Usage: ostrel [--check-exist] <SyncTaskFile> \n"
    "\n"
    "--check-exist   If check-exist, ostrel won't upload same files on dest again. \n"
    "\n"
    "SyncTaskFile is json format file. Here is an example:\n"
    "\n"
    "{\n"
    "\t\"src\": \"/home/your/sync_dir\",\n"
    "\t\"dest\": \"zelvane:access_key=<AccessKey>&secret_key=<SecretKey>&bucket=<Bucket>&key_prefix=<KeyPrefix>&"
    "persistent_ops=<PersistentOps>&persistent_pipeline=<PersistentPipeline>&persistent_notify_url=<PersistentNotifyUrl>&...\",\n"
    "\t\"deletable\": 0,\n"
    "\t\"debug_level\": 1\n"
    "}\n"
    "\n"
    "BuildVersion:\n"
    "  ostrel v3.0.20150529\n";

TEST_F(OstrelTest, UsageWithoutTaskFile) {
  ProcessResult r = ostrel({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
  // The configuration directory under HOME is made even on a run that only prints usage.
  EXPECT_TRUE(fs::is_directory(home_ + "/.ostrel"));  // created on every start
  r = ostrel({"--check-exist"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
}

// Each case stops at switch parsing with status 2 and nothing on stdout; stderr holds the case's
// message, if any, followed by the switch list.
TEST_F(OstrelTest, SwitchErrorsAndHelp) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help", "task.json"}, ""},
      {{"--nope", "task.json"}, "unknown switch: -nope\n"},
      {{"--check-exist=maybe", "task.json"}, "invalid value \"maybe\" for switch -check-exist: not a boolean\n"},
      {{"---check-exist"}, "bad switch syntax: ---check-exist\n"},
  };
  for (auto& c : cases) {
    ProcessResult r = ostrel(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    // Help requests have an empty message, so stderr is the switch list alone; errors name the
    // switch with one dash even when it was given with two.
    EXPECT_EQ(r.err, c.message +
                         "Switches of ostrel:\n  --check-exist   whether needs to check exist on dest \n"
                         "  --watch         keep syncing changes until interrupted\n")
        << c.args[0];
  }
}

TEST_F(OstrelTest, ConfigurationDirectory) {
  // With HOME unset and no HOMEDRIVE or HOMEPATH, finding the configuration directory fails and
  // the command exits 255 before printing usage.
  ProcessResult r = ostrel({}, {{"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[WARN] shell/run.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": GetConfigDir failed failed:\n ==> $HOME not found ~ GetConfigDir failed\n ==> $HOME not found\n"),
            std::string::npos)
      << r.err;

  write("file", "x");
  // HOME names a regular file, so making .ostrel fails with 255, and -h never gets the chance to
  // yield status 2.
  r = ostrel({"-h"}, {{"HOME", dir_ + "/file"}});  // fails before the switches are read
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("mkdir " + dir_ + "/file: not a directory"), std::string::npos) << r.err;

  // With HOME unset, HOMEDRIVE and HOMEPATH are joined, here dir_ + "/drive", and .ostrel is made
  // there; status 1 is the missing-task-file usage exit.
  r = ostrel({}, {{"HOME", std::nullopt}, {"HOMEDRIVE", dir_}, {"HOMEPATH", "/drive"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_directory(dir_ + "/drive/.ostrel"));
}

// Task files that cannot be used: status 1 with the load report naming the
// file, and no raw bytes of the file on the terminal.
TEST_F(OstrelTest, BadTaskFiles) {
  std::string big = write("big.json", "{}");
  // Extends the file to 100 MiB, past the 16 MiB limit, without writing the bytes.
  ASSERT_EQ(truncate(big.c_str(), 100 << 20), 0);
  struct {
    std::string path, fragment;
  } cases[] = {
      {dir_, "read " + dir_ + ": is a directory"},
      {dir_ + "/missing.json", "open " + dir_ + "/missing.json: no such file or directory"},
      {write("empty.json", ""), "parse error at line 1, column 1"},
      {write("binary.json", std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe", 12)), "parse error"},
      {big, "file is larger than 16 MiB"},
      {write("deep.json", "{\"x\":" + std::string(1 << 20, '[')), "nesting deeper than 1000 levels"},
      {write("utf8.json", "{\"src\": \"/data/caf\xe9\", \"dest\": \"x\"}"), "ill-formed UTF-8"},
      {write("bool.json", R"({"src": "a", "dest": "b", "deletable": true})"),
       R"(cannot decode bool into "deletable" (an integer))"},
      {write("fraction.json", R"({"src": "a", "dest": "b", "debug_level": 1.5})"), "cannot decode number 1.5"},
      {write("string.json", R"({"src": "a", "dest": "b", "deletable": "1"})"), "cannot decode string"},
      {write("array.json", R"(["src", "dest"])"), "cannot decode array into an object"},
      {write("trailing.json", R"({"src": "a", "dest": "b"} {})"), "parse error"},
  };
  for (auto& c : cases) {
    ProcessResult r = ostrel({c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_NE(r.err.find("[WARN] shell/run.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": config.Load failed: failed:\n ==> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ~ config.Load failed:" + c.path + "\n ==> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << c.path << ": " << r.err;
    // Every stderr byte must be printable ASCII or a newline, so the raw bytes of binary.json and
    // the invalid UTF-8 byte in utf8.json must not be echoed as they are.
    for (unsigned char ch : r.err) ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << c.path << ": " << r.err;
  }
}

TEST_F(OstrelTest, TaskChecksAndOpenFailure) {
  struct {
    std::string json;
    std::string fragment;  // "" for no output at all
  } cases[] = {
      {R"({"dest": "x"})", "[WARN] shell/run.cpp:"},
      {R"({"src": "x", "dest": ""})", ": Invalid conf: src or dest is not specified\n"},
      // The log level is set before the check, so level 3 hides the warning.
      {R"({"src": "x", "debug_level": 3})", ""},
      // Keys match without regard to case; comments are removed, "#" inside
      // quotes stays.
      {"{\n  # a task\n  \"Src\": \"nosuch:a#b\", # the source\n  \"DEST\": \"nosuch:c\"\n}\n",
       ": ostrel.Open failed failed:\n ==> invalid argument ~ ostrel.Open failed\n ==> syncjob/syncjob.cpp:"},
      {R"({"src": "nosuch:a#b", "dest": "nosuch:c", "unknown": {"deep": [1, 2.5, null]}})",
       ": invalid argument ~ ostrel.Open: OpenSource failed nosuch:a#b\n ==> invalid argument\n"},
  };
  for (auto& c : cases) {
    ProcessResult r = ostrel({write("task.json", c.json)});
    EXPECT_EQ(r.status, 1) << c.json;
    EXPECT_EQ(r.out, "") << c.json;
    // An empty fragment means stderr must be wholly empty, not merely free of some text.
    if (c.fragment.empty()) {
      EXPECT_EQ(r.err, "") << c.json;
    } else {
      EXPECT_NE(r.err.find(c.fragment), std::string::npos) << c.json << "\n" << r.err;
    }
  }
}

// Whole runs over two local directories.
class SyncRunTest : public OstrelTest {
 protected:
  void SetUp() override {
    // Skipping before the base SetUp leaves dir_ empty, so TearDown returns at once and removes
    // nothing.
    if (!kLocalStorageRegistered) GTEST_SKIP() << "the local storage is not registered yet";
    OstrelTest::SetUp();
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  // extra is pasted after the closing quote of dest, so it must begin with a comma, as in ",
  // \"deletable\": 1".
  std::string task(const std::string& extra = "") {
    return write("task.json", R"({"src": ")" + src_ + R"(", "dest": ")" + dst_ + "\"" + extra + "}");
  }
  // Size plus modification time in 100 ns units; for example, tv_sec 1 and tv_nsec 500 give
  // (1000000000 + 500) / 100 = 10000005. A failed stat is not checked.
  static std::string fingerprint(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    int64_t t = (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100;
    return proto::EtagOf(st.st_size, t);
  }
  // The database name is derived from "dst:src", so each source and destination pair has a
  // database of its own under .ostrel.
  std::string dbPath() { return home_ + "/.ostrel/" + syncjob::DBName(dst_ + ":" + src_); }

  std::string src_, dst_;
};

TEST_F(SyncRunTest, CopiesOnceAndRecordsFingerprints) {
  write("src/a.txt", "alpha");
  write("src/sub/b.txt", "beta");
  ProcessResult r = ostrel({task()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nSync done!\n");
  EXPECT_EQ(ReadFile(dst_ + "/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dst_ + "/sub/b.txt"), "beta");

  ::leveldb::DB* raw = nullptr;
  // The test opens the database itself to compare records; keys are paths relative to src_, values
  // are the fingerprints.
  ASSERT_TRUE(::leveldb::DB::Open(::leveldb::Options(), dbPath(), &raw).ok()) << dbPath();
  std::unique_ptr<::leveldb::DB> db(raw);
  std::map<std::string, std::string> records;
  std::unique_ptr<::leveldb::Iterator> it(db->NewIterator(::leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) records[it->key().ToString()] = it->value().ToString();
  EXPECT_EQ(records, (std::map<std::string, std::string>{{"a.txt", fingerprint(src_ + "/a.txt")},
                                                         {"sub/b.txt", fingerprint(src_ + "/sub/b.txt")}}));

  // While the database is open here, a run on the same pair cannot open it.
  r = ostrel({task()});
  EXPECT_EQ(r.status, 1);
  // The second run fails on opening the database, not while copying, and exits 1.
  EXPECT_NE(r.err.find("ostrel.Open: openDB failed"), std::string::npos) << r.err;
  // The iterator is released before the database, since leveldb requires every iterator to be
  // deleted before its DB.
  it.reset();
  db.reset();

  r = ostrel({task()});
  ASSERT_EQ(r.status, 0) << r.err;
  // With fingerprints unchanged, the third run must not put either file again.
  EXPECT_EQ(r.err.find("Putting"), std::string::npos) << r.err;
}

TEST_F(SyncRunTest, MissingSourceExitsThree) {
  fs::remove_all(src_);
  ProcessResult r = ostrel({task()});
  EXPECT_EQ(r.status, 3);
  // Even with the source gone, the run prints its done message, then reports the startup failure
  // and exits 3.
  EXPECT_EQ(r.out, "\nSync done!\n");
  EXPECT_NE(r.err.find("[ERROR] syncjob/syncjob.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": Startup failed:\n"), std::string::npos) << r.err;
}

// A destination path taken by a directory cannot be written: the key is
// retried until the queue closes and then reported as left behind.
TEST_F(SyncRunTest, KeyLeftBehindExitsThree) {
  write("src/ok.txt", "ok");
  write("src/taken.txt", "data");
  // A directory at dst/taken.txt keeps the copy of taken.txt from being written there.
  write("dst/taken.txt/keep", "");
  ProcessResult r = ostrel({task()});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "\nSync done!\n");
  EXPECT_NE(r.err.find(": Put " + src_ + "/taken.txt => " + dst_ + "/taken.txt failed:\n"), std::string::npos) << r.err;
  // Retries of the failed key meet a queue that has already been closed.
  EXPECT_NE(r.err.find(": Push value to closed mq\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[ERROR] shell/run.cpp:"), std::string::npos) << r.err;
  // The count of keys left for the next run is printed once the run ends; the other file is still
  // copied.
  EXPECT_NE(r.err.find(": 1 key was left unsynced for the next run\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dst_ + "/ok.txt"), "ok");

  // The next run takes the key up again, and succeeds once the way is clear.
  fs::remove_all(dst_ + "/taken.txt");
  // With the directory removed, the same task copies taken.txt and exits 0.
  r = ostrel({task()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dst_ + "/taken.txt"), "data");
}

}  // namespace
}  // namespace ostrel::e2e
