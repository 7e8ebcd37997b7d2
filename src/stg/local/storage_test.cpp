/*
 * Exercises Storage on real temporary directories: naming of the root, puts that replace files
 * whole and clean up after themselves, removal of emptied directories, stat and open results, the
 * editing guard, content etags, unusual key names and fan-out over two local destinations. Each
 * test makes its own TestDir and opens a storage on it through the Open helper below, so tests
 * share no files.
 */
#include "stg/local/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errors/errors.h"
#include "etag/etag.h"
#include "stg/local/editing.h"
#include "stg/local/testdir.h"
#include "stg/multi.h"

namespace ostrel::stg::local {
namespace {

using testing::TestDir;

std::unique_ptr<Storage> Open(const std::string& dir, int mode = kSymlinkKeep) {
  // The mode goes through Config and New, the same path a parsed storage string takes.
  Config cfg{mode};
  std::unique_ptr<Storage> s;
  error err = New(dir, &cfg, &s);
  EXPECT_FALSE(err) << err.Error();
  return s;
}

// Yields its text, then fails instead of ending.
class FailingReader : public io::Reader {
 public:
  FailingReader(std::string head, error err) : head_(std::move(head)), err_(std::move(err)) {}
  // Hands out the text in pieces and, once it is used up, returns err on every call instead of an
  // end of stream.
  io::Result Read(std::span<char> buf) override {
    if (head_.empty()) return {0, err_};
    size_t n = std::min(buf.size(), head_.size());
    std::copy_n(head_.data(), n, buf.data());
    head_.erase(0, n);
    return {n, {}};
  }

 private:
  std::string head_;
  error err_;
};

error PutText(Storage& s, const std::string& key, const std::string& body) {
  io::StringReader r(body);
  // Put ignores the size and type arguments, so these values only fill the signature.
  return s.Put(key, r, static_cast<int64_t>(body.size()), "");
}

TEST(Storage, RootAndIdentity) {
  // CleanPath folds "..", and the root gets exactly one trailing "/".
  auto s = Open("/data/photos/../x/");
  EXPECT_EQ(s->Root, "/data/x/");
  EXPECT_EQ(s->Eigen(), "/data/x");
  EXPECT_EQ(s->DisplayBase(), "/data/x/");
  // The file system root is not given a second slash.
  EXPECT_EQ(Open("/")->Root, "/");
}

TEST(Storage, PutCreatesParentsAndReplacesTheFile) {
  TestDir d;
  auto s = Open(d.path());
  ASSERT_FALSE(PutText(*s, "a/b/c.txt", "first"));
  EXPECT_EQ(d.Read("a/b/c.txt"), "first");
  ASSERT_FALSE(PutText(*s, "a/b/c.txt", "second, longer"));
  EXPECT_EQ(d.Read("a/b/c.txt"), "second, longer");
  ASSERT_FALSE(PutText(*s, "empty", ""));
  EXPECT_EQ(d.Read("empty"), "");
  // A leftover ".ostrel-put.*.tmp" file would show up in this listing.
  EXPECT_EQ(d.List(), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "empty"}));  // no temporary left

  // umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((d / "empty").c_str(), &st), 0);
  // Put creates with 0666, so the umask decides the final bits: a mask of 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Storage, FailedPutKeepsThePreviousFile) {
  TestDir d;
  auto s = Open(d.path());
  d.Write("k", "good old content");
  error broken = errors::New("source broke");
  FailingReader r(std::string(100000, 'x'), broken);
  // The reader's error comes back unchanged; the 100000 bytes went only to the temporary file,
  // which is unlinked instead of renamed.
  EXPECT_EQ(s->Put("k", r, 200000, ""), broken);
  EXPECT_EQ(d.Read("k"), "good old content");
  EXPECT_EQ(d.List(), std::vector<std::string>{"k"});

  // The key's parent is a file; the key is a directory.
  d.Write("f", "x");
  // Opening the temporary in "f/" fails with ENOTDIR, so Put tries to make the parent, and
  // MkdirAll finds a file where the directory should be.
  EXPECT_EQ(PutText(*s, "f/g", "y").Error(), "mkdir " + d.path() + "/f: not a directory");
  std::filesystem::create_directories(d / "dir/sub");
  // The temporary is written in the root, but renaming it onto the existing directory "dir" fails
  // with EISDIR; StripPath drops the path wrapping so the bare number can be compared.
  EXPECT_EQ(errors::StripPath(PutText(*s, "dir", "y")), errors::Errno(EISDIR));
  EXPECT_EQ(d.List(), (std::vector<std::string>{"dir", "dir/sub", "f", "k"}));
}

// A killed run leaves its temporary file; the next put into that directory
// removes it, but never one of a live process or a file that only looks
// similar.
TEST(Storage, PutRemovesTemporaryFilesOfDeadProcesses) {
  // The child exits at once and is reaped below, so kill reports ESRCH for its pid during the
  // sweep.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string deadTemp = ".ostrel-put." + std::to_string(dead) + ".7.tmp";
  // The parent of the test process stays alive for the whole test.
  const std::string liveTemp = ".ostrel-put." + std::to_string(getppid()) + ".3.tmp";
  // Each lookalike fails one check of TempNameOwner: a non-digit pid, no counter, an extra suffix,
  // no leading dot.
  const std::vector<std::string> lookalikes = {".ostrel-put.x.1.tmp", ".ostrel-put." + std::to_string(dead) + ".tmp",
                                               ".ostrel-put." + std::to_string(dead) + ".1.tmp.bak", "ostrel-put.1.1.tmp"};
  TestDir d;
  for (const auto& dir : {std::string("a/"), std::string("b/")}) {
    d.Write(dir + deadTemp, "partial");
    d.Write(dir + liveTemp, "being written");
    for (const auto& name : lookalikes) d.Write(dir + name, "user data");
  }
  auto s = Open(d.path());
  ASSERT_FALSE(PutText(*s, "a/new.txt", "x"));
  EXPECT_FALSE(d.Exists("a/" + deadTemp));
  EXPECT_TRUE(d.Exists("a/" + liveTemp));
  for (const auto& name : lookalikes) EXPECT_TRUE(d.Exists("a/" + name)) << name;
  // The sweeper visits only the directory a put went into.
  EXPECT_TRUE(d.Exists("b/" + deadTemp)) << "a directory no put went into is left alone";
}

TEST(Storage, PutIntoAMissingRootFails) {
  TestDir d;
  auto s = Open(d / "missing");
  // The key has no "/", so the failed open is returned without any attempt to make directories.
  EXPECT_EQ(PutText(*s, "c.txt", "x").Error(), "open " + d.path() + "/missing/c.txt: no such file or directory");
  // A nested key does not create the root either.
  EXPECT_EQ(PutText(*s, "a/b/c.txt", "x").Error(), "mkdir " + d.path() + "/missing/a: no such file or directory");
  // MkdirAll recurses only while the slash lies past the root. For "missing/a" it therefore tries
  // mkdir on that directory alone, which fails with ENOENT, and the root itself is never created.
  EXPECT_FALSE(d.Exists("missing"));
}

TEST(Storage, DeleteAndMoveRemoveEmptiedParents) {
  TestDir d;
  auto s = Open(d / "root");
  d.Write("root/a/b/c.txt", "1");
  d.Write("root/a/other", "2");
  d.Write("root/top", "3");
  // removeEmptyDirs removes root/a/b, then stops at root/a, which still holds "other".
  ASSERT_FALSE(s->Delete("a/b/c.txt"));
  EXPECT_FALSE(d.Exists("root/a/b"));
  EXPECT_TRUE(d.Exists("root/a"));  // not empty

  // ensureParentDir makes x and x/y first; the rename then empties a, which is removed too.
  ASSERT_FALSE(s->Move("a/other", "x/y/z"));
  EXPECT_EQ(d.Read("root/x/y/z"), "2");
  EXPECT_FALSE(d.Exists("root/a"));

  ASSERT_FALSE(s->Move("top", "x/y/z"));  // replaces
  EXPECT_EQ(d.Read("root/x/y/z"), "3");
  // Removes z, then y and x; the loop ends at a key with no "/", so the root is never passed to
  // rmdir.
  ASSERT_FALSE(s->Delete("x/y/z"));
  EXPECT_TRUE(d.Exists("root"));  // the root stays even when empty
  EXPECT_EQ(d.List(), std::vector<std::string>{"root"});

  // ENOENT from unlink and from rename comes back as a bare error number equal to ErrNoSuchEntry.
  for (error err : {s->Delete("x/y/z"), s->Move("nothing", "b")}) {
    EXPECT_EQ(err, proto::ErrNoSuchEntry);
    EXPECT_FALSE(err.HasCause());  // bare, as the engine compares it
  }
  std::filesystem::create_directory(d / "root/dir");
  // unlink does not remove directories, and its error is passed on as it is.
  EXPECT_EQ(s->Delete("dir"), errors::Errno(EISDIR));
}

TEST(Storage, StatFollowsLinksAndReportsBareErrors) {
  TestDir d;
  d.Write("t", "12345");
  // l is a symbolic link to t.
  d.Link("t", "l");
  auto s = Open(d.path());
  struct stat st;
  ASSERT_EQ(stat((d / "t").c_str(), &st), 0);
  // The expected etag, built from t's size and its mtime in nanoseconds divided by 100, as
  // FingerprintOf does.
  std::string want = proto::EtagOf(5, (st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) / 100);
  proto::Entry e;
  ASSERT_FALSE(s->Stat("l", &e));
  EXPECT_EQ(e.Key, "l");
  // Stat follows the link, so l reports t's size and time under its own key.
  EXPECT_EQ(e.Etag, want);
  EXPECT_EQ(s->Stat("missing", &e), proto::ErrNoSuchEntry);
  EXPECT_FALSE(s->Stat("missing", &e).HasCause());
}

TEST(Storage, OpenGivesAReaderAtAndTheMimeType) {
  TestDir d;
  d.Write("notes.TXT", "0123456789");
  d.Write("Makefile", "all:");
  d.Write("empty", "");
  auto s = Open(d.path());
  proto::OpenedFile f;
  ASSERT_FALSE(s->Open("notes.TXT", &f));
  EXPECT_EQ(f.fsize, 10);
  EXPECT_FALSE(f.mime.empty());
  // The opened file also offers the positioned reader.
  auto* at = dynamic_cast<io::ReaderAt*>(f.f.get());
  ASSERT_NE(at, nullptr);
  char buf[4];
  auto res = at->ReadAt(buf, 3);
  EXPECT_EQ(std::string(buf, res.n), "3456");
  // Offset 8 of a 10-byte file: 2 bytes are read, and the end is reported with them.
  res = at->ReadAt(buf, 8);
  EXPECT_EQ(res.n, 2u);
  EXPECT_EQ(res.err, io::ErrEOF);
  std::string all;
  // The ReadAt calls did not move the sequential position, so this reads from the start.
  EXPECT_FALSE(io::ReadAll(*f.f, all));
  EXPECT_EQ(all, "0123456789");
  EXPECT_FALSE(f.f->Close());

  d.Write("notes.txt", "x");
  proto::OpenedFile lower;
  ASSERT_FALSE(s->Open("notes.txt", &lower));
  // .TXT and .txt give the same type.
  EXPECT_EQ(lower.mime, f.mime);
  ASSERT_FALSE(s->Open("Makefile", &f));
  // A name without an extension gives an empty type.
  EXPECT_EQ(f.mime, "");
  // The empty file waits 100 ms in isEditing and opens because it has not grown.
  ASSERT_FALSE(s->Open("empty", &f));  // stays empty: no editing
  EXPECT_EQ(f.fsize, 0);

  EXPECT_EQ(s->Open("missing", &f).Error(), "open " + d.path() + "/missing: no such file or directory");
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets the FIFO open without a writer; the S_ISREG check then refuses it.
  EXPECT_EQ(s->Open("fifo", &f).Error(), "open " + d.path() + "/fifo: not a regular file");
}

TEST(Storage, EditingGuardSeesAnEmptyFileGrow) {
  TestDir d;
  d.Write("f", "");
  int fd = open((d / "f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat opened;
  ASSERT_EQ(fstat(fd, &opened), 0);
  // Nothing was written during the 100 ms sleep, so the sizes match.
  EXPECT_FALSE(isEditing(fd, d / "f", opened));
  ASSERT_EQ(write(fd, "x", 1), 1);
  // The file now holds 1 byte against 0 in the opened stat, so isEditing reports it as still being
  // written.
  EXPECT_EQ(isEditing(fd, d / "f", opened), proto::ErrFileEditing);
  close(fd);
}

TEST(Storage, ContentEtag) {
  TestDir d;
  // 5 << 20 is 5,242,880 bytes.
  std::string body(5 << 20, 'z');
  d.Write("big", body);
  auto s = Open(d.path());
  io::StringReader r(body);
  EXPECT_EQ(s->ContentEtag("big"), etag::StreamEtag(r));
  // The etag of this body is 28 characters long.
  EXPECT_EQ(s->ContentEtag("big").size(), 28u);
  // Open fails, so the empty string comes back.
  EXPECT_EQ(s->ContentEtag("missing"), "");
}

TEST(Storage, AwkwardNamesRoundTrip) {
  TestDir d;
  auto s = Open(d.path());
  std::string deep;
  for (int i = 0; i < 100; i++) deep += "d" + std::to_string(i) + "/";
  // Keys with spaces, quotes, a backslash, a newline, query-like characters, bytes that are not
  // UTF-8, a 255-byte name and a path 100 directories deep must survive put, walk and open
  // unchanged.
  std::vector<std::string> keys = {
      "with space",  "quote\"'s", "back\\slash", "new\nline", "per%cent+plus;semi&amp",
      "\xff\xfe-not-utf8", std::string(255, 'n'), deep + "leaf",
  };
  for (auto& k : keys) ASSERT_FALSE(PutText(*s, k, "body of " + k)) << k;
  std::vector<std::string> walked;
  // Walk reports files only; the directories that Put made do not appear.
  ASSERT_FALSE(s->Walk([&](const proto::Entry& e, const error&) { walked.push_back(e.Key); }));
  std::sort(keys.begin(), keys.end());
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, keys);
  for (auto& k : keys) {
    proto::OpenedFile f;
    ASSERT_FALSE(s->Open(k, &f)) << k;
    std::string got;
    EXPECT_FALSE(io::ReadAll(*f.f, got));
    EXPECT_EQ(got, "body of " + k);
  }
  // Deleting the leaf removes all 100 emptied directories up to the root.
  EXPECT_FALSE(s->Delete(deep + "leaf"));
  EXPECT_FALSE(d.Exists("d0"));
}

TEST(Storage, FanOutOverLocalDestinations) {
  TestDir d;
  d.Write("b/k", "old b");
  d.Write("c/k", "old c");
  std::vector<std::unique_ptr<proto::Destination>> dests;
  dests.push_back(Open(d / "b"));
  dests.push_back(Open(d / "c"));
  // The two storages act as one destination.
  auto multi = NewMulti(std::move(dests));

  // The source breaks half way: no destination keeps a shortened copy.
  error broken = errors::New("source broke");
  FailingReader r(std::string(100000, 'x'), broken);
  // Both copies fail on the source error, so neither storage renames its temporary file.
  EXPECT_EQ(multi->Put("k", r, 200000, ""), broken);
  EXPECT_EQ(d.Read("b/k"), "old b");
  EXPECT_EQ(d.Read("c/k"), "old c");

  // One destination cannot store the key: the other still gets it whole.
  std::filesystem::create_directories(d / "b/dir/x");
  std::string body(300000, 'y');
  io::StringReader ok(body);
  // b holds a directory named "dir", so only its rename fails. The result wraps ErrPartialOK, and
  // c still gets all 300000 bytes.
  error err = multi->Put("dir", ok, static_cast<int64_t>(body.size()), "");
  EXPECT_EQ(errors::Err(err), proto::ErrPartialOK);
  EXPECT_TRUE(d.Read("c/dir") == body);
  // The combined eigen joins both roots, each without its trailing "/", with ";".
  EXPECT_EQ(multi->Eigen(), d.path() + "/b;" + d.path() + "/c");
}

}  // namespace
}  // namespace ostrel::stg::local
