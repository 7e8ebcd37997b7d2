// The ostrel command on a source tree of awkward names (spaces, quotes,
// control characters, URL and shell metacharacters, Unicode, bytes that are
// not UTF-8, the longest names and paths the file system takes) and awkward
// contents, synced into a local directory and into a zelvaned child process.
#include <climits>

#include "e2e/cloud_run.h"

namespace ostrel::e2e {
namespace {

constexpr size_t kThreshold = 1000;

// Names that every upload path must carry unchanged.
const std::vector<std::string> kNames = {
    "with space.txt",
    " leading space",
    "trailing space ",
    "  ",
    "quote's",
    "dquote\"s",
    "back\\slash",
    "\\",
    "new\nline",
    "cr\rlf\r\n",
    "tab\there",
    "100%.txt",
    "%41%2F%zz.txt",
    "a+b c",
    "semi;colon",
    "amp&ersand",
    "hash#tag",
    "question?",
    "equals=sign",
    "q?a=1&b=2#frag",
    "-rf",
    "--help",
    "...",
    ".hidden",
    "x\"; name=\"token\"; filename=\"evil.txt",
    "e\xcc\x81t\xc3\xa9",                                      // e + combining acute, then a precomposed e acute
    "emoji \xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",  // with a skin-tone modifier
    "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\xaegpj.exe",    // right-to-left text and an override
    "\xef\xbb\xbf" + std::string("bom"),                       // a byte-order mark
    "zero\xe2\x80\x8bwidth",
    std::string(251, 'n') + ".txt",  // 255 bytes, the longest name
    [] {                             // 255 bytes of two-byte characters and one more
      std::string s;
      for (int i = 0; i < 127; i++) s += "\xc3\xa9";
      return s + "x";
    }(),
};

// Names the service cannot take as keys.
const std::vector<std::string> kNotUTF8 = {"\xff\xfe.bin", "caf\xe9", "latin\xe9/inner.txt"};

// Contents that look like protocol framing, or are nothing at all.
const std::vector<std::pair<std::string, std::string>> kContents = {
    {"contents/empty", ""},
    {"contents/nul-small.bin", std::string(100, '\0')},
    {"contents/nul-large.bin", std::string(70000, '\0')},
    {"contents/boundary.txt",
     "--------------------------boundary\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nother\r\n"
     "--------------------------boundary--\r\n"},
    {"contents/boundary-large.txt",
     std::string(1200, 'x') + "\r\n--" + std::string(70, '-') + "\r\nContent-Type: text/plain\r\n\r\n--\r\n"},
    {"contents/http.txt",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n{\"hash\":\"x\",\"key\":\"y\"}"},
    {"contents/chunked.txt", "0\r\n\r\nPOST /delete/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class HostileTest : public CloudRunTest {
 protected:
  // The tree below src_: every awkward name at the top (small files, which
  // go through the form upload) and again below "big/" (through the
  // resumable upload), the awkward contents, a deep tree, and a file whose
  // path at dest (a sibling of src_ one byte longer) is as long as a path
  // can be. Returns the keys written.
  std::vector<std::string> WriteHostileTree() {
    std::vector<std::string> keys;
    auto add = [&](const std::string& key, const std::string& data) {
      Write(key, data);
      keys.push_back(key);
    };
    std::vector<std::string> names = kNames;
    names.insert(names.end(), kNotUTF8.begin(), kNotUTF8.end());
    for (size_t i = 0; i < names.size(); i++) {
      add(names[i], Bytes(10 + i * 29, i));
      add("big/" + names[i], Bytes(kThreshold + 1 + i * 97, 1000 + i));
    }
    add("sub dir #1/ 'x' & \"y\"/z;w.txt", "nested");
    for (const auto& [key, data] : kContents) add(key, data);

    std::string deep;
    for (int i = 0; i < 45; i++) deep += "d" + std::to_string(i) + "/";
    add(deep + "bottom.txt", "deep");

    // PATH_MAX counts the terminating NUL.
    const size_t room = PATH_MAX - 1 - (dir_ + "/dest/").size();
    std::string longKey;
    while (room - longKey.size() > 255) longKey += std::string(200, 'p') + "/";
    longKey += std::string(room - longKey.size(), 'f');
    add(longKey, "long path");
    return keys;
  }
};

// Into a local directory: the destination equals the source byte for byte,
// names included, and a second run sends nothing.
TEST_F(HostileTest, LocalDestinationEqualsSource) {
  WriteHostileTree();
  std::string dest = dir_ + "/dest";
  fs::create_directories(dest);
  std::string task = Task(dest);

  ProcessResult r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nSync done!\n");
  auto want = Tree(src_);
  auto have = Tree(dest);
  EXPECT_EQ(have.size(), want.size());
  for (const auto& [rel, data] : want) {
    auto it = have.find(rel);
    if (it == have.end()) {
      ADD_FAILURE() << "missing at the destination: " << ::testing::PrintToString(rel);
    } else {
      EXPECT_TRUE(it->second == data) << "differs: " << ::testing::PrintToString(rel);
    }
  }
  for (const auto& [rel, data] : have)
    EXPECT_TRUE(want.count(rel)) << "not in the source: " << ::testing::PrintToString(rel);

  r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" 0 uploaded,"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Putting"), std::string::npos) << r.err;
}

// Into the bucket: every name that is UTF-8 arrives intact as its key with
// its contents, through both uploads. The names that are not UTF-8 are
// refused before anything is sent: each is reported, the run exits 3 to say
// something was left, and the next run does the same without sending the
// others again. With the state database gone and --check-exist, every key
// is looked up in the bucket (the stat request, another way a key travels)
// and found identical.
TEST_F(HostileTest, CloudKeysArriveIntact) {
  std::vector<std::string> keys = WriteHostileTree();
  std::string task = Task(Dest("&threshold=" + std::to_string(kThreshold)));
  std::set<std::string> notUTF8, want;
  for (const auto& n : kNotUTF8) {
    notUTF8.insert(n);
    notUTF8.insert("big/" + n);
  }
  for (const auto& k : keys)
    if (!notUTF8.count(k)) want.insert(k);

  struct Run {
    std::vector<std::string> args;
    std::string summary;  // part of the run's closing figures
  } runs[] = {
      {{task}, " " + std::to_string(want.size()) + " uploaded, 0 unchanged, 0 identical content,"},
      {{task}, " 0 uploaded, " + std::to_string(want.size()) + " unchanged, 0 identical content,"},
      {{"--check-exist", task}, " 0 uploaded, 0 unchanged, " + std::to_string(want.size()) + " identical content,"},
  };
  for (size_t run = 0; run < std::size(runs); run++) {
    if (run == 2) fs::remove_all(DbPath(kBucket));
    NewRequests();
    ProcessResult r = Ostrel(runs[run].args);
    EXPECT_EQ(r.status, 3) << "run " << run << "\n" << r.err;
    EXPECT_EQ(r.out, "\nSync done!\n");
    EXPECT_NE(r.err.find(runs[run].summary), std::string::npos) << "run " << run << "\n" << r.err;
    // Each refused name shows in a warning. Usually once per run, as the
    // scan has closed the queue when the put fails; a put that fails while
    // the scan still runs is retried, but a few times at most.
    for (const auto& key : notUTF8) {
      std::string needle = "dest.Put failed " + key + "\n ==> key is not valid UTF-8";
      int seen = 0;
      for (size_t at = r.err.find(needle); at != std::string::npos; at = r.err.find(needle, at + 1)) seen++;
      EXPECT_GE(seen, 1) << "run " << run << ": " << ::testing::PrintToString(key) << "\n" << r.err;
      EXPECT_LE(seen, 6) << "run " << run << ": " << ::testing::PrintToString(key);
    }
    EXPECT_NE(r.err.find(std::to_string(notUTF8.size()) + " keys were left unsynced"), std::string::npos) << r.err;
    if (run == 2) {
      Counts requests = NewRequests();
      EXPECT_EQ(requests["stat"], int64_t(keys.size()));
      EXPECT_EQ(requests.size(), 1u) << ::testing::PrintToString(requests);
    }

    std::set<std::string> have;
    for (const auto& [key, item] : Objects()) have.insert(key);
    EXPECT_EQ(have, want);
    for (const auto& key : want) {
      std::string body;
      EXPECT_TRUE(server_->Get(kBucket, key, &body)) << ::testing::PrintToString(key);
      EXPECT_TRUE(body == ReadFile(src_ + "/" + key)) << "differs: " << ::testing::PrintToString(key);
    }
    std::set<std::string> recorded;
    for (const auto& [key, fp] : DbRecords()) recorded.insert(key);
    EXPECT_EQ(recorded, want);
  }
}

// A directory chain below root/top whose path is longer than PATH_MAX,
// with a file at the bottom. Made and removed through open directories, as
// no path-based call can reach its bottom.
class BeyondPathMax {
 public:
  BeyondPathMax(const std::string& root, const std::string& top) : root_(root), top_(top) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name = top;
    for (size_t length = root.size(); length <= PATH_MAX + 255; length += name.size() + 1) {
      if (fd < 0 || mkdirat(fd, name.c_str(), 0777) != 0) break;
      fds_.push_back(fd);
      fd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      name = std::string(200, 'q');
    }
    if (fd < 0) return;
    fds_.push_back(fd);
    int file = openat(fd, "deepfile", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    made_ = file >= 0 && write(file, "deep", 4) == 4;
    if (file >= 0) close(file);
  }
  ~BeyondPathMax() {
    if (fds_.empty()) return;
    unlinkat(fds_.back(), "deepfile", 0);
    for (size_t i = fds_.size() - 1; i > 0; i--) {
      close(fds_[i]);
      unlinkat(fds_[i - 1], i == 1 ? top_.c_str() : std::string(200, 'q').c_str(), AT_REMOVEDIR);
    }
    close(fds_[0]);
  }
  bool made() const { return made_; }

 private:
  std::string root_, top_;
  std::vector<int> fds_;  // root, then each directory of the chain
  bool made_ = false;
};

// A path the system cannot name in one piece: the run cannot read that
// directory, says so and exits 3, never 0; everything else, before and
// after it in the walk, is synced.
TEST_F(HostileTest, PathBeyondPathMaxIsReported) {
  Write("a.txt", "a");
  Write("z.txt", "z");
  std::string dest = dir_ + "/dest";
  fs::create_directories(dest);
  {
    BeyondPathMax deep(src_, "m");
    ASSERT_TRUE(deep.made());
    ProcessResult r = Ostrel({Task(dest)});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("file name too long"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dest + "/a.txt"), "a");
    EXPECT_EQ(ReadFile(dest + "/z.txt"), "z");
    EXPECT_FALSE(fs::exists(dest + "/m"));
    std::map<std::string, std::string> recorded = DbRecords(dest);
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(recorded.count("a.txt") && recorded.count("z.txt"));
  }
}

// A task file whose paths hold spaces, "#", quotes, backslashes, "&", "+",
// "%" and ";". ";" separates destinations, so a directory whose path holds
// one is written as a local storage string with the path percent-encoded.
TEST_F(HostileTest, AwkwardPathsInTheTaskFile) {
  const std::string src = dir_ + "/src #1 'single' \"double\" back\\slash; semi & amp=eq+plus 100%";
  const std::string destA = dir_ + "/dest; A #2 +plus 100% &x=y";
  const std::string destB = dir_ + "/dest B #3 'q' \"dq\" \\";
  for (const auto& [key, data] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "a"}, {"sub dir/b #.txt", "bb"}, {"sub dir/deeper/c;d.txt", "ccc"}}) {
    fs::create_directories(fs::path(src + "/" + key).parent_path());
    std::ofstream(src + "/" + key, std::ios::binary) << data;
  }
  fs::create_directories(destA);
  fs::create_directories(destB);
  std::string task = dir_ + "/awkward task.json";
  std::ofstream(task) << "{\n  \"src\": " << JsonString(src)
                      << ",  # the source\n  \"dest\": " << JsonString("local:base=" + QueryEscape(destA) + ";" + destB)
                      << ",  # two of them\n"
                      << "  \"debug_level\": 1\n}\n";

  ProcessResult r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  auto want = Tree(src);
  EXPECT_EQ(want.size(), 5u);  // three files, two directories
  EXPECT_EQ(Tree(destA), want);
  EXPECT_EQ(Tree(destB), want);
}

}  // namespace
}  // namespace ostrel::e2e
