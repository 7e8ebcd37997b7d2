// The secrets audit: looks through everything the end-to-end tests kept
// (their outputs and the files under each test's HOME, see
// tests/e2e/secrets_audit.h) for a secret key, an access token or an upload
// token, in a file's name, its contents, or the records of a LevelDB
// database (whose tables may be compressed, so they are read through
// LevelDB itself). A finding names the test, the file and the kind of secret,
// never the secret. Exits 0 and removes the kept files when nothing is
// found; exits 1 and keeps them otherwise.
//
// Usage: secrets_audit <audit directory>
#include <leveldb/db.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/form.h"

namespace fs = std::filesystem;

namespace {

struct Secret {
  std::string kind;   // what a finding calls it
  std::string value;  // looked for as a substring
};

// Access and upload tokens start with an access key, a colon and the 28
// characters of an URL-safe Base64 HMAC-SHA1; nothing else the command
// writes has that shape.
const RE2& TokenShape() {
  static const RE2 re("[A-Za-z0-9_.~-]+:[A-Za-z0-9_-]{27}=");
  return re;
}


std::vector<Secret> LoadSecrets(const fs::path& file) {
  std::vector<Secret> secrets;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 == line.size()) continue;
    std::string access = line.substr(0, tab), secret = line.substr(tab + 1);
    secrets.push_back({"the secret key of access key " + access, secret});
    if (ostrel::rpc::QueryEscape(secret) != secret) secrets.push_back({"the escaped secret key of access key " + access, ostrel::rpc::QueryEscape(secret)});
  }
  return secrets;
}

struct Audit {
  int tests = 0, files = 0, records = 0;
  long long bytes = 0;
  std::vector<std::string> findings;

  void Check(const std::vector<Secret>& secrets, const std::string& where, const std::string& text) {
    bytes += static_cast<long long>(text.size());
    for (const auto& s : secrets)
      if (text.find(s.value) != std::string::npos) findings.push_back(where + ": " + s.kind);
    if (RE2::PartialMatch(text, TokenShape())) findings.push_back(where + ": an access or upload token");
  }

  void CheckDatabase(const std::vector<Secret>& secrets, const fs::path& dir, const std::string& where) {
    leveldb::Options options;
    options.paranoid_checks = true;
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(options, dir.string(), &raw);
    if (!st.ok()) {
      findings.push_back(where + ": database does not open (" + st.ToString() + ")");
      return;
    }
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      records++;
      Check(secrets, where + " record", it->key().ToString() + "\n" + it->value().ToString());
    }
  }

  void CheckTest(const fs::path& dir) {
    tests++;
    std::vector<Secret> secrets = LoadSecrets(dir / "credentials");
    std::string test = dir.filename().string();
    std::vector<fs::path> databases;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      fs::path rel = fs::relative(it->path(), dir);
      if (rel == "credentials") continue;
      std::string where = test + "/" + rel.string();
      Check(secrets, where + " (name)", rel.string());
      if (it->is_directory() && fs::exists(it->path() / "CURRENT")) databases.push_back(it->path());
      if (!it->is_regular_file()) continue;
      files++;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      Check(secrets, where, data.str());
    }
    // Opening a database may rewrite its files, so it comes after the walk.
    for (const auto& db : databases) CheckDatabase(secrets, db, test + "/" + fs::relative(db, dir).string());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: secrets_audit <audit directory>\n");
    return 2;
  }
  fs::path root = argv[1];
  Audit audit;
  if (fs::is_directory(root)) {
    std::vector<fs::path> tests;
    for (const auto& e : fs::directory_iterator(root))
      if (e.is_directory()) tests.push_back(e.path());
    std::sort(tests.begin(), tests.end());
    for (const auto& t : tests) audit.CheckTest(t);
  }
  std::printf("secrets audit: %d tests, %d files (%lld bytes), %d database records\n", audit.tests, audit.files,
              audit.bytes, audit.records);
  if (!audit.findings.empty()) {
    for (const auto& f : audit.findings) std::printf("FOUND %s\n", f.c_str());
    std::printf("%zu findings; the kept files are in %s\n", audit.findings.size(), root.c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("clean\n");
  return 0;
}
