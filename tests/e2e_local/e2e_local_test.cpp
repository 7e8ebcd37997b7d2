// Runs the ostrel command on local directories and checks the result against
// the source byte for byte, and with rsync's own comparison.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "e2e/files.h"
#include "e2e/secrets_audit.h"

// The POSIX environment block, read by Exec so each child inherits it with HOME replaced.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ostrel::e2e::ReadFile;
using ostrel::e2e::Tree;

// Status is -1 when the spawn fails or the child does not exit normally; out and err then stay
// empty after a failed spawn.
struct Outcome {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv with extra environment entries, its output collected in files
// below dir; the child is ended by timeout(1) if it hangs.
Outcome Exec(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
  // timeout(1) sends TERM after 120 seconds and KILL 5 seconds later, so a hung command shows up
  // as timeout's exit status rather than its own.
  std::vector<std::string> args = {"/usr/bin/timeout", "-k", "5", "120"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  // posix_spawn takes non-const char pointers but does not write through them; the pointers stay
  // valid only while args lives.
  for (auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  // The caller's entries come first and every inherited HOME is dropped, so the HOME that Sync
  // passes is the only one the child sees.
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) != 0) envs.push_back(kv);
  }
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // Output goes to files, not pipes, so nothing has to be drained while the child runs; O_TRUNC
  // overwrites the previous call's files in the same dir.
  std::string outFile = dir + "/stdout", errFile = dir + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome r;
  pid_t pid;
  // posix_spawn does not search PATH, so cargs[0] must be the absolute path of timeout.
  int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFile(outFile);
  r.err = ReadFile(errFile);
  return r;
}

// Maps each path under root to its inode; lstat keeps symlinks from being followed. A file that
// was replaced gets a new inode, so two equal maps mean nothing was rewritten.
std::map<std::string, ino_t> Inodes(const std::string& root) {
  std::map<std::string, ino_t> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    m[e.path().string()] = st.st_ino;
  }
  return m;
}

// Counts matching lines, not occurrences, so a needle that appears twice on one line counts once.
int CountLines(const std::string& log, const std::string& needle) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

class LocalSync : public ::testing::Test {
 protected:
  // src_ is not created here; Write makes it on first use.
  void SetUp() override {
    char tmpl[] = "/tmp/e2e_local.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    src_ = dir_ + "/src";
    fs::create_directories(dir_ + "/home");
    bin_ = std::string(OSTREL_BIN_DIR) + "/ostrel";
    // dir_ is already set when the test skips, so TearDown still keeps and removes it.
    if (access(bin_.c_str(), X_OK) != 0) GTEST_SKIP() << "no ostrel binary at " << bin_;
  }
  void TearDown() override {
    // dir_ is empty only when mkdtemp failed. Keep must run before remove_all because it copies
    // the home directory.
    if (dir_.empty()) return;
    ostrel::e2e::audit::Keep(outputs_, dir_ + "/home");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Write(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(src_ + "/" + rel).parent_path());
    std::ofstream(src_ + "/" + rel, std::ios::binary) << body;
  }

  // A source tree with the names and shapes that tend to break things.
  void MakeSource() {
    std::string deep;
    // 100 nested levels: d0/ to d9/ take 30 characters and d10/ to d99/ take 360, a 390-character
    // prefix before leaf.
    for (int i = 0; i < 100; i++) deep += "d" + std::to_string(i) + "/";
    std::string big(300 * 1024 + 17, '\0');
    // The i/4096 term offsets each 4096-byte stretch: byte 0 is 0 while byte 4096 is 1, so no
    // block repeats another.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + i / 4096);
    // These rules match the entries erased in Expected and the rsync filters below.
    Write(".ostrelignore", "*.log\n!keep.log\ncache/\n");
    Write("a.txt", "alpha\n");
    Write("empty", "");
    Write("big.bin", big);
    Write("dir/sub/file.md", "# title\n");
    Write("with space and 'quotes\" and \\ back", "1");
    Write("new\nline", "2");
    Write("per%cent+plus;semi&amp=eq", "3");
    Write("\xff\xfe latin", "4");
    // 255 bytes is the longest name most Linux filesystems accept.
    Write(std::string(255, 'n'), "5");
    Write(deep + "leaf", "6");
    Write("debug.log", "ignored");
    Write("keep.log", "kept");
    Write("x/cache/blob", "ignored");
  }

  // Destination directories must exist: a missing one fails every put.
  Outcome Sync(const std::string& dest, int deletable = 0) {
    std::string task = dir_ + "/task.json";
    // The '#' comments test that the task parser accepts them. src_ and dest are inserted without
    // escaping.
    std::ofstream(task) << "# written by the test\n{\n  \"src\": \"" << src_ << "\",\n  \"dest\": \"" << dest
                        << "\",  # comment after a value\n  \"deletable\": " << deletable
                        << ",\n  \"debug_level\": 1\n}\n";
    // HOME points inside dir_, so whatever ostrel stores there is what TearDown hands to the
    // audit.
    Outcome o = Exec({bin_, task}, {"HOME=" + dir_ + "/home"}, dir_);
    outputs_.push_back(o.out);
    outputs_.push_back(o.err);
    return o;
  }

  // The source as the destination must hold it: without what the ignore file
  // names.
  std::map<std::string, std::string> Expected() {
    auto t = Tree(src_);
    t.erase("debug.log");
    // x holds only the ignored cache directory, so neither directory should exist in the
    // destination.
    t.erase("x");
    t.erase("x/cache");
    t.erase("x/cache/blob");
    return t;
  }

  std::string dir_, src_, bin_;
  std::vector<std::string> outputs_;
};

TEST_F(LocalSync, CopiesTheTreeAndSendsNothingTwice) {
  MakeSource();
  std::string dest = dir_ + "/dest";
  fs::create_directories(dest);
  Outcome first = Sync(dest);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "\nSync done!\n");
  EXPECT_TRUE(Tree(dest) == Expected());  // byte for byte
  int files = 0;
  // An entry whose body is "/" is a directory, so only files count, and each file should produce
  // one "Put " log line.
  for (auto& [name, body] : Expected()) files += body != "/";
  EXPECT_EQ(CountLines(first.err, "Put "), files) << first.err;

  // rsync with checksums finds nothing to send, create or delete; only file
  // times and modes (which a sync does not carry over) may differ. Keys are
  // files, so a directory left empty by the ignore rules is not made (-m).
  Outcome rs = Exec({"/usr/bin/rsync", "-a", "--checksum", "--dry-run", "--itemize-changes", "--delete", "-m",
                 "--exclude=*.log", "--include=keep.log", "--exclude=cache/", src_ + "/", dest + "/"},
                {}, dir_);
  // rs.status is -1 when the spawn failed.
  if (rs.status == -1 || access("/usr/bin/rsync", X_OK) != 0) {
    ADD_FAILURE() << "rsync is not installed";
  } else {
    ASSERT_EQ(rs.status, 0) << rs.err;
    std::istringstream in(rs.out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      std::string code = line.substr(0, line.find(' '));
      // In an 11-character itemize code, a '.' first means nothing was transferred, and '.' at
      // positions 2 and 3 means neither the checksum nor the size differs; "*deleting" lines fail
      // this test.
      bool attrsOnly = code.size() == 11 && code[0] == '.' && code[2] == '.' && code[3] == '.';
      EXPECT_TRUE(attrsOnly) << "rsync reports a difference: " << line;
    }
  }

  auto inodes = Inodes(dest);
  Outcome second = Sync(dest);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(CountLines(second.err, "Put "), 0) << second.err;
  EXPECT_TRUE(Inodes(dest) == inodes);  // every put replaces the file, so nothing was put

  // A changed and a new file travel, nothing else.
  Write("a.txt", "alpha, changed and longer\n");
  Write("dir/new", "new");
  Outcome third = Sync(dest);
  ASSERT_EQ(third.status, 0) << third.err;
  // Only a.txt and dir/new: every other key is unchanged in the state database.
  EXPECT_EQ(CountLines(third.err, "Put "), 2) << third.err;
  EXPECT_TRUE(Tree(dest) == Expected());
}

TEST_F(LocalSync, SeveralDestinations) {
  MakeSource();
  std::string a = dir_ + "/a", b = "local:base=" + dir_ + "/b";
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  Outcome r = Sync(a + ";" + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Tree(a) == Expected());
  EXPECT_TRUE(Tree(dir_ + "/b") == Expected());
}

TEST_F(LocalSync, ADestinationThatCannotBeWrittenIsFinishedByTheNextRun) {
  Write("f1", "one");
  Write("sub/f2", "two");
  std::string dest = dir_ + "/dest";
  fs::create_directories(dest);
  // A regular file where the sub directory must go makes the put of sub/f2 fail, while f1 still
  // arrives.
  std::ofstream(dest + "/sub") << "a file where a directory must go";
  Outcome first = Sync(dest);
  EXPECT_NE(first.status, 0) << first.err;  // a key was left for the next run
  EXPECT_GE(CountLines(first.err, "[WARN]"), 1) << first.err;
  EXPECT_EQ(ReadFile(dest + "/f1"), "one");

  fs::remove(dest + "/sub");
  Outcome second = Sync(dest);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ReadFile(dest + "/sub/f2"), "two");
  // f1 was recorded by the first run, so only sub/f2 is put.
  EXPECT_EQ(CountLines(second.err, "Put "), 1) << second.err;
}

TEST_F(LocalSync, MissingSourceOrDestinationIsReported) {
  Write("sub/f", "x");
  Outcome noDest = Sync(dir_ + "/no-dest");
  EXPECT_NE(noDest.err.find("mkdir " + dir_ + "/no-dest/sub: no such file or directory"), std::string::npos)
      << noDest.err;
  // The destination directory itself is never created, so the error names its subdirectory.
  EXPECT_FALSE(fs::exists(dir_ + "/no-dest"));

  // Sync writes src_ into the task file, so the next run reads a source that does not exist.
  src_ = dir_ + "/does-not-exist";
  fs::create_directories(dir_ + "/dest");
  Outcome noSrc = Sync(dir_ + "/dest");
  EXPECT_NE(noSrc.err.find("no such file or directory"), std::string::npos) << noSrc.err;
  EXPECT_TRUE(fs::is_empty(dir_ + "/dest"));
}

}  // namespace
