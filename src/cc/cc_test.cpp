/*
 * Tests the configuration code: comment trimming per line and across lines, and decoding JSON into
 * a Field list under its key, type and error rules. It also covers file reading with its size
 * limit, and finding and creating the configuration directory. TempDir gives each file-based test
 * a fresh directory under /tmp and removes it afterwards. EnvGuard restores every environment
 * variable a test changes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cc/configdir.h"
#include "cc/load.h"

namespace ostrel::cc {
namespace {

TEST(TrimComments, Lines) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"# all comment", ""},
      {R"(  "src": "/a", # the source)", R"(  "src": "/a", )"},
      {R"("dest": "a#b" # c)", R"("dest": "a#b" )"},
      {R"("k": "say \"hi\" #1" # c)", R"("k": "say \"hi\" #1" )"},  // escaped quotes are not counted
      {R"("k": "C:\\" # c)", R"("k": "C:\\" )"},                    // an escaped backslash does not escape the quote
      {R"(a\)", R"(a\)"},                                            // a lone final backslash is copied
      {R"(\#x)", R"(\)"},
      {"no comment", "no comment"},
  };
  // A backslash before "#" is no escape, so in the \#x case the backslash is copied and the
  // unquoted "#" cuts the rest.
  for (auto& c : cases) EXPECT_EQ(trimCommentsLine(c.in), c.want) << c.in;
  // trimComments keeps each newline, so removing a comment never joins two lines.
  EXPECT_EQ(trimComments("{ # x\n\"a\": 1 # y\n}"), "{ \n\"a\": 1 \n}");
  // The empty piece after the final newline adds nothing, so "a\n\n#b\n" keeps exactly its three
  // newlines.
  EXPECT_EQ(trimComments("a\n\n#b\n"), "a\n\n\n");
}

// A record with one member of each kind a Field can target.
struct Rec {
  std::string src, dest;
  int64_t deletable = 0;
  bool flag = false;
};
// The pointers refer into r, so the list is valid only while r lives.
std::vector<Field> fieldsOf(Rec& r) {
  return {{"src", &r.src}, {"dest", &r.dest}, {"deletable", &r.deletable}, {"flag", &r.flag}};
}

TEST(DecodeJSON, KeysAndTypes) {
  struct Case {
    std::string json;
    std::string wantErr;  // a fragment of the error, "" for success
    Rec want;
  } cases[] = {
      {R"({"src":"a","dest":"b","deletable":2,"flag":true})", "", {"a", "b", 2, true}},
      {R"({"Src":"a","DEST":"b"})", "", {"a", "b"}},                // letter case ignored
      {R"({"src":"a","other":{"x":[1,{"y":2}]},"n":1.5})", "", {"a"}},  // unknown keys ignored, whatever their type
      {R"({"src":null,"deletable":null})", "", {}},
      {"null", "", {}},
      {R"({"deletable":-7})", "", {"", "", -7}},
      {R"({"deletable":true})", R"(cannot decode bool into "deletable" (an integer))", {}},
      {R"({"deletable":"1"})", R"(cannot decode string into "deletable" (an integer))", {}},
      {R"({"deletable":1.0})", R"(cannot decode number 1.0 into "deletable")", {}},
      {R"({"deletable":1e2})", "cannot decode number 1e2", {}},
      {R"({"deletable":18446744073709551615})", "out of range", {}},
      {R"({"src":5})", R"(cannot decode number 5 into "src" (a string))", {}},
      {R"({"src":["a"]})", "cannot decode array into \"src\"", {}},
      {R"({"flag":1})", "(a boolean)", {}},
      {R"(["src"])", "cannot decode array into an object", {}},
      {R"("src")", "cannot decode string into an object", {}},
      {"", "parse error", {}},
      {"{", "parse error", {}},
      {R"({"src":"a"} x)", "parse error", {}},
      {R"({"src":"a",})", "parse error", {}},
      // A type error does not hide a later syntax error.
      {R"({"deletable":"x", )", "parse error", {}},
      {"{\"src\":\"\xff\xfe\"}", "ill-formed UTF-8", {}},
      {"\x7f" "ELF\x01\x02", "parse error", {}},
  };
  // A fresh Rec per case, so values from an earlier, partly decoded case cannot leak in.
  for (auto& c : cases) {
    Rec r;
    error err = DecodeJSON(c.json, fieldsOf(r));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.Error();
      EXPECT_EQ(r.src, c.want.src) << c.json;
      EXPECT_EQ(r.dest, c.want.dest) << c.json;
      EXPECT_EQ(r.deletable, c.want.deletable) << c.json;
      EXPECT_EQ(r.flag, c.want.flag) << c.json;
    } else {
      ASSERT_TRUE(err) << c.json;
      EXPECT_NE(err.Error().find(c.wantErr), std::string::npos) << c.json << ": " << err.Error();
      // Every message must stay printable ASCII, including for the ill-formed UTF-8 and binary
      // inputs.
      for (unsigned char ch : err.Error()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "raw byte in message: " << err.Error();
    }
  }
}

TEST(DecodeJSON, ExactKeyWinsOverFoldedOne) {
  struct {
    std::string lower, upper;
  } two;
  std::vector<Field> f = {{"key", &two.lower}, {"KEY", &two.upper}};
  // "KEY" and "key" each match a field exactly. "Key" matches none exactly and folds to the first
  // field in list order, which is the lower one.
  ASSERT_FALSE(DecodeJSON(R"({"KEY":"u","key":"l","Key":"first folded"})", f));
  EXPECT_EQ(two.upper, "u");
  EXPECT_EQ(two.lower, "first folded");  // later keys overwrite earlier ones
}

TEST(DecodeJSON, DeepNestingIsRefusedNotRecursed) {
  Rec r;
  // One million opening brackets: decoding must stop at kMaxDepth rather than descend that far.
  std::string deep(1'000'000, '[');
  error err = DecodeJSON(R"({"x":)" + deep, fieldsOf(r));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("nesting deeper than"), std::string::npos) << err.Error();
  // Nesting within the limit is fine when the key is unknown.
  std::string ok = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"src":"s"})";
  EXPECT_FALSE(DecodeJSON(ok, fieldsOf(r)));
  EXPECT_EQ(r.src, "s");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/ostrel-cc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // path is used.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

using LoadFileTest = TempDir;

TEST_F(LoadFileTest, CommentsAndBadFiles) {
  Rec r;
  // Covers a comment-only line, a "#" inside a string and a trailing comment.
  std::string ok = write("ok.json", "{\n  # the task\n  \"src\": \"/a#b\", # trailing\n  \"deletable\": 1\n}\n");
  ASSERT_FALSE(LoadFile(fieldsOf(r), ok));
  EXPECT_EQ(r.src, "/a#b");
  EXPECT_EQ(r.deletable, 1);

  std::string big = dir_ + "/big.json";
  {
    std::ofstream f(big);
    f << "{}";
  }
  // Extends the file to one byte past kMaxFileSize without writing that data here.
  ASSERT_EQ(truncate(big.c_str(), kMaxFileSize + 1), 0);

  struct {
    std::string path, wantErr;
  } bad[] = {
      {dir_, "read " + dir_ + ": is a directory"},
      {dir_ + "/missing.json", "open " + dir_ + "/missing.json: no such file or directory"},
      {write("empty.json", ""), "parse error"},
      {write("comments.json", "# nothing but a comment\n"), "parse error"},
      {big, "file is larger than 16 MiB"},
  };
  // A directory opens fine and fails on read, while a missing file fails on open. Empty input and
  // comment-only input are both parse errors.
  for (auto& b : bad) {
    error err = LoadFile(fieldsOf(r), b.path);
    ASSERT_TRUE(err) << b.path;
    EXPECT_NE(err.Error().find(b.wantErr), std::string::npos) << err.Error();
  }
}

class EnvGuard {
 public:
  // Remembers each value, or nullopt when unset, so the destructor can restore or unset it.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? setenv(n.c_str(), v->c_str(), 1) : unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using ConfigDirTest = TempDir;

TEST_F(ConfigDirTest, HomeCandidates) {
  EnvGuard g({"HOME", "HOMEDRIVE", "HOMEPATH"});
  struct Case {
    const char *home, *drive, *path;
    std::string want;  // "" for the "$HOME not found" failure
  } cases[] = {
      {"/H", "/D", "/P", "/H/.app"},
      {nullptr, "/D", "/P", "/D/P/.app"},
      {"", "/D", nullptr, "/D/.app"},
      {nullptr, nullptr, nullptr, ""},
      {"", "", "", ""},
  };
  // Sets a variable, unsets it for null; home and drive are placed in dir_.
  auto set = [&](const char* n, const char* v, bool inDir) {
    if (!v) {
      unsetenv(n);
    } else {
      // Non-empty HOME and HOMEDRIVE values are placed under dir_, so the created directories stay
      // inside the test's directory. Empty strings stay empty to exercise the fallback. HOMEPATH
      // is appended to HOMEDRIVE, so it is not prefixed.
      setenv(n, (inDir && v[0] ? dir_ + v : std::string(v)).c_str(), 1);
    }
  };
  // The cases cover these rules: HOME wins. Unset or empty HOME falls back to HOMEDRIVE plus
  // HOMEPATH. An unset HOMEPATH counts as empty. All of them empty fails.
  for (auto& c : cases) {
    set("HOME", c.home, true);
    set("HOMEDRIVE", c.drive, true);
    set("HOMEPATH", c.path, false);
    std::string got;
    error err = GetConfigDir("app", &got);
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), "$HOME not found");
    } else {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(got, dir_ + c.want);
      // The returned directory must actually have been created.
      struct stat st;
      EXPECT_EQ(stat(got.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

TEST_F(ConfigDirTest, CreationFailures) {
  EnvGuard g({"HOME"});
  write("file", "x");
  // HOME lies under a regular file, so mkdirAll walks up to dir_/file, which exists but is not a
  // directory.
  setenv("HOME", (dir_ + "/file/sub").c_str(), 1);
  std::string got;
  error err = GetConfigDir("app", &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "mkdir " + dir_ + "/file: not a directory");
  // An existing directory is fine, also when reached through "//" and ".".
  setenv("HOME", (dir_ + "//x/./y").c_str(), 1);
  EXPECT_FALSE(GetConfigDir("app", &got));
  // The second call takes the path where the directory already exists.
  EXPECT_FALSE(GetConfigDir("app", &got));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/x/y/.app"));
}

}  // namespace
}  // namespace ostrel::cc
