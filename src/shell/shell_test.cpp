/*
 * Tests the shell front end in three ways. A table of switch parses checks the flag, the remaining
 * arguments and what reaches err. One test checks the exact usage text. Whole runs of Run go
 * in-process over in-memory storages under the "mem" scheme, checking the exit status, the
 * completion line, the destination's puts and the captured log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "shell/run.h"
#include "shell/switches.h"
#include "stg/registry.h"
#include "sync/memstorage_test.h"

namespace ostrel::shell {
namespace {

using testing::LogCapture;
using testing::MemDest;
using testing::MemSource;
using testing::MemStore;

// Each case gives the parse result, the flag's final value, the remaining arguments when parsing
// succeeds, and a fragment expected in err.
TEST(Switches, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool checkExist;
    std::vector<std::string> rest;
    std::string errFragment;  // "" when nothing is written
  } cases[] = {
      {{}, true, false, {}, ""},
      {{"t.json"}, true, false, {"t.json"}, ""},
      {{"--check-exist", "t.json"}, true, true, {"t.json"}, ""},
      {{"-check-exist", "t.json", "x"}, true, true, {"t.json", "x"}, ""},
      {{"--check-exist=true", "t.json"}, true, true, {"t.json"}, ""},
      {{"--check-exist", "-check-exist=false", "t.json"}, true, false, {"t.json"}, ""},
      {{"-check-exist=0"}, true, false, {}, ""},
      {{"t.json", "--check-exist"}, true, false, {"t.json", "--check-exist"}, ""},  // stops at the file
      {{"--", "--check-exist"}, true, false, {"--check-exist"}, ""},
      {{"-", "--check-exist"}, true, false, {"-", "--check-exist"}, ""},
      {{"--check-exist", "false"}, true, true, {"false"}, ""},  // a boolean takes no separate value
      {{"-h"}, false, false, {}, "Switches of ostrel:\n"},
      {{"--help", "t.json"}, false, false, {}, "Switches of ostrel:\n"},
      {{"-x", "t.json"}, false, false, {}, "unknown switch: -x\n"},
      {{"--check-exist=maybe"}, false, false, {}, "invalid value \"maybe\" for switch -check-exist: not a boolean\n"},
      {{"--check-exist="}, false, false, {}, "invalid value \"\" for switch -check-exist"},
      {{"---check-exist"}, false, false, {}, "bad switch syntax: ---check-exist\n"},
      {{"-=x"}, false, false, {}, "bad switch syntax: -=x\n"},
  };
  for (auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    bool checkExist = false;
    // A fresh flag and table per case, so a value set by one case cannot carry into the next.
    std::vector<Switch> table = {{"check-exist", "whether needs to check exist on dest ", &checkExist}};
    std::vector<std::string> rest;
    io::StringWriter err;
    EXPECT_EQ(ParseSwitches("ostrel", table, c.args, &rest, err), c.ok) << label;
    EXPECT_EQ(checkExist, c.checkExist) << label;
    // rest is compared only on success, since ParseSwitches returns before assigning it on every
    // failure.
    if (c.ok) {
      EXPECT_EQ(rest, c.rest) << label;
    }
    if (c.errFragment.empty()) {
      EXPECT_EQ(err.s, "") << label;
    } else {
      // -h and --help write no message line, so their fragment is the list header itself.
      EXPECT_NE(err.s.find(c.errFragment), std::string::npos) << label << ": " << err.s;
      // Every failure lists the switches with their help text.
      EXPECT_NE(err.s.find("  --check-exist   whether needs to check exist on dest \n"), std::string::npos) << err.s;
    }
  }
}

// The expected text spells out the version, so a change to kBuildVersion must be made here too.
TEST(Usage, Text) {
  std::string want =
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
  EXPECT_EQ(Usage(), want);
}

// The run in-process over in-memory storages named "mem:src" and "mem:dst",
// with HOME in a temporary directory.
class RunTest : public ::testing::Test {
 protected:
  // mkdtemp fills the XXXXXX in place, so tmpl holds the created directory's path afterwards.
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-shell-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* home = getenv("HOME");
    // The old HOME, or its absence, is kept so TearDown restores exactly that.
    oldHome_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", dir_.c_str(), 1);
    src_ = std::make_shared<MemStore>();
    dst_ = std::make_shared<MemStore>();
    // Both factories ignore their configuration string and wrap the fixture's shared stores, so a
    // test seeds src_ and inspects dst_ directly.
    stg::RegisterSource("mem", [this](const std::string&, std::unique_ptr<proto::Source>* out) {
      *out = std::make_unique<MemSource>(src_, "src");
      return error();
    });
    stg::RegisterDest("mem", [this](const std::string&, std::unique_ptr<proto::Destination>* out) {
      *out = std::make_unique<MemDest>(dst_, "dst");
      return error();
    });
    // debug_level 1 is what makes CleanRunExitsZero see no Debug lines, though the capture accepts
    // them.
    std::ofstream(dir_ + "/task.json") << R"({"src": "mem:src", "dest": "mem:dst", "debug_level": 1})";
  }
  void TearDown() override {
    oldHome_ ? setenv("HOME", oldHome_->c_str(), 1) : unsetenv("HOME");
    std::filesystem::remove_all(dir_);
  }

  int run(std::vector<std::string> args) {
    // Capturing at debug level leaves it to the task's debug_level to decide which lines are
    // dropped.
    LogCapture cap(log::Ldebug);
    int status = shell::Run(args, out_, err_);
    logs_ = cap.Text();
    return status;
  }

  std::string dir_;
  std::optional<std::string> oldHome_;
  std::shared_ptr<MemStore> src_, dst_;
  io::StringWriter out_, err_;
  std::string logs_;
};

TEST_F(RunTest, CleanRunExitsZero) {
  src_->files = {{"a", {"1", "1/1"}}};
  EXPECT_EQ(run({dir_ + "/task.json"}), kExitOK);
  EXPECT_EQ(out_.s, "\nSync done!\n");
  EXPECT_EQ(dst_->puts, std::vector<std::string>{"a"});
  EXPECT_EQ(logs_.find("[ERROR]"), std::string::npos) << logs_;
  // The task's debug level took effect: Debug lines were dropped.
  EXPECT_EQ(logs_.find("[DEBUG]"), std::string::npos) << logs_;
  // The state directory lands under the temporary HOME, which lets CheckExistOnlyBeforeTheTaskFile
  // remove it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/.ostrel"));
}

TEST_F(RunTest, KeysLeftBehindExitThree) {
  src_->files = {{"a", {"1", "1/1"}}, {"b", {"2", "1/1"}}, {"c", {"3", "1/1"}}};
  // Two of three uploads fail, giving the plural message with a count of 2 and exit status 3.
  dst_->putErr = {{"a", errors::Errno(5)}, {"c", errors::Errno(5)}};
  EXPECT_EQ(run({dir_ + "/task.json"}), kExitLeftover);
  EXPECT_EQ(out_.s, "\nSync done!\n");
  EXPECT_NE(logs_.find("[ERROR] shell/run.cpp:"), std::string::npos) << logs_;
  EXPECT_NE(logs_.find(": 2 keys were left unsynced for the next run\n"), std::string::npos) << logs_;
}

TEST_F(RunTest, FailedScanExitsThree) {
  // With the scan failing, the exit status comes from ScanFailed, and no leftover line is logged.
  src_->walkErr = errors::PathError("lstat", "/mnt/backup", 2);
  EXPECT_EQ(run({dir_ + "/task.json"}), kExitLeftover);
  EXPECT_EQ(out_.s, "\nSync done!\n");
  EXPECT_NE(logs_.find(": Startup failed:\n"), std::string::npos) << logs_;
  EXPECT_EQ(logs_.find("left unsynced"), std::string::npos) << logs_;
}

TEST_F(RunTest, CheckExistOnlyBeforeTheTaskFile) {
  src_->files = {{"a", {"1", "1/1"}}};
  // After the task file the switch lands in rest unread, so checkExist stays false and no etag is
  // queried.
  EXPECT_EQ(run({dir_ + "/task.json", "--check-exist"}), kExitOK);
  EXPECT_TRUE(dst_->etagQueries.empty());
  std::filesystem::remove_all(dir_ + "/.ostrel");  // forget the first run
  // Before the file it sets checkExist, and the fresh state makes "a" new again, so its etag is
  // queried once.
  EXPECT_EQ(run({"--check-exist", dir_ + "/task.json"}), kExitOK);
  EXPECT_EQ(dst_->etagQueries, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ostrel::shell
