// The ostrel command as a real process syncing into a zelvaned child process:
// which upload requests reach the service, what the bucket holds afterwards,
// what the state database records, and that the secret key shows up in no
// output and no file under the run's HOME.
#include "e2e/cloud_run.h"

namespace ostrel::e2e {
namespace {


constexpr size_t kMiB = 1 << 20;

// At the threshold one form upload; one byte more one block through the
// resumable upload; a file over 4 MiB two blocks. A run with nothing changed
// sends nothing at all.
TEST_F(CloudRunTest, ThresholdChoosesTheUpload) {
  std::string task = Task(Dest("&threshold=1000"));
  struct Step {
    std::string key;
    size_t size;
    Counts want;
  } steps[] = {
      {"at.bin", 1000, {{"form", 1}}},
      {"above.bin", 1001, {{"mkblk", 1}, {"mkfile", 1}}},
      {"sub/two-blocks.bin", 4 * kMiB + 1, {{"mkblk", 2}, {"mkfile", 1}}},
  };
  for (const auto& s : steps) {
    Write(s.key, Bytes(s.size, s.size));
    ProcessResult r = Ostrel({task});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nSync done!\n");
    Counts got = NewRequests();
    got.erase("bput");  // the chunks after each block's first
    EXPECT_EQ(got, s.want) << s.key;
  }
  ExpectBucketMirrorsSource();
  EXPECT_EQ(DbRecords(), SourceFingerprints());

  ProcessResult r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), Counts{});
}

// Keys go under the prefix, and each object gets the MIME type of its
// extension, through the form upload and the resumable one alike. Without
// the persistent_* parameters no object carries them.
TEST_F(CloudRunTest, KeyPrefixAndMimeTypes) {
  const std::string prefix = "backup/2024 q1+/";
  struct File {
    std::string key;
    size_t size;  // above 1000: resumable
    std::string mime;
  } files[] = {
      {"notes.txt", 10, "text/plain"},
      {"page.html", 2000, "text/html"},
      {"photo.JPG", 3000, "image/jpeg"},
      {"data.json", 20, "application/json"},
      {"archive.tar.gz", 30, "application/x-compressed"},
      {"Makefile", 40, "application/octet-stream"},
      {"blob.nosuchext", 1500, "application/octet-stream"},
      {"sub dir/style.css", 50, "text/css"},
  };
  for (const auto& f : files) Write(f.key, Bytes(f.size, f.size));
  ProcessResult r = Ostrel({Task(Dest("&threshold=1000&key_prefix=" + QueryEscape(prefix)))});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectBucketMirrorsSource(prefix);
  auto objects = Objects();
  for (const auto& f : files) {
    const auto& item = objects[prefix + f.key];
    EXPECT_EQ(item["mimeType"], f.mime) << f.key;
    for (const char* member : {"persistentOps", "persistentNotifyUrl", "persistentPipeline"})
      EXPECT_FALSE(item.contains(member)) << f.key << " " << member;
  }
  // The state database is keyed without the prefix.
  EXPECT_EQ(DbRecords(), SourceFingerprints());
}

TEST_F(CloudRunTest, PersistentParametersReachEveryUpload) {
  const std::string ops = "avthumb/mp4/s/640x360;saveas/cGhvdG9zOm91dC5tcDQ=&x=1",
                    url = "http://127.0.0.1:9/notify?a=1&b=two words", pipeline = "line+one";
  Write("small.mp4", Bytes(100, 1));
  Write("large.mp4", Bytes(5000, 2));
  Write("deep/other.txt", Bytes(10, 3));
  ProcessResult r = Ostrel({Task(Dest("&threshold=1000&persistent_ops=" + QueryEscape(ops) +
                                      "&persistent_notify_url=" + QueryEscape(url) +
                                      "&persistent_pipeline=" + QueryEscape(pipeline)))});
  ASSERT_EQ(r.status, 0) << r.err;
  Counts got = NewRequests();
  EXPECT_EQ(got["form"], 2);
  EXPECT_EQ(got["mkfile"], 1);
  ExpectBucketMirrorsSource();
  for (const auto& [key, item] : Objects()) {
    EXPECT_EQ(item.value("persistentOps", ""), ops) << key;
    EXPECT_EQ(item.value("persistentNotifyUrl", ""), url) << key;
    EXPECT_EQ(item.value("persistentPipeline", ""), pipeline) << key;
  }
}

// With a fresh state database, --check-exist asks the service for each
// object's hash and uploads only what differs; the skipped keys are recorded,
// so the run after that sends nothing.
TEST_F(CloudRunTest, CheckExistSkipsIdenticalObjects) {
  Write("a.txt", "version one");
  Write("b/c.bin", Bytes(3000, 1));
  Write("big.bin", Bytes(4 * kMiB + 5, 2));  // two blocks: the block-wise hash
  Write("empty.txt", "");
  std::string task = Task(Dest("&threshold=1000"));
  ProcessResult r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  NewRequests();

  Change("a.txt", "version two");  // same size, other bytes
  fs::remove_all(home_ + "/.ostrel");
  r = Ostrel({"--check-exist", task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), (Counts{{"stat", 4}, {"form", 1}}));
  size_t skips = 0;
  for (size_t at = 0; (at = r.err.find("Skip uploading since", at)) != std::string::npos; at++) skips++;
  EXPECT_EQ(skips, 3u) << r.err;
  ExpectBucketMirrorsSource();
  EXPECT_EQ(DbRecords(), SourceFingerprints());

  r = Ostrel({"--check-exist", task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), Counts{});
}

TEST_F(CloudRunTest, ChangedFileIsUploadedAgain) {
  Write("m.txt", "monday");
  Write("r.bin", Bytes(2000, 1));
  Write("same.txt", "unchanged");
  std::string task = Task(Dest("&threshold=1000"));
  ASSERT_EQ(Ostrel({task}).status, 0);
  NewRequests();

  Change("m.txt", "friday");
  Change("r.bin", Bytes(2500, 2));
  ProcessResult r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), (Counts{{"form", 1}, {"mkblk", 1}, {"mkfile", 1}}));
  ExpectBucketMirrorsSource();
  EXPECT_EQ(DbRecords(), SourceFingerprints());
}

// A local directory and the bucket both receive every file, at the most
// verbose log level. The fan-out streams each file to both, so the cloud
// gets form uploads whatever the size.
TEST_F(CloudRunTest, LocalAndCloudBothReceiveEveryFile) {
  std::string dst = dir_ + "/mirror";
  fs::create_directories(dst);
  Write("one.txt", "1");
  Write("nested/deeper/two.bin", Bytes(3000, 2));
  Write("with space & more.txt", Bytes(500, 3));
  std::string task = Task(dst + ";" + Dest("&threshold=1000"), 0);
  ProcessResult r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), (Counts{{"form", 3}}));
  ExpectBucketMirrorsSource();
  for (const auto& key : SourceKeys()) EXPECT_EQ(ReadFile(dst + "/" + key), ReadFile(src_ + "/" + key)) << key;
  EXPECT_EQ(DbRecords(dst + ";" + kBucket), SourceFingerprints());

  r = Ostrel({task});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NewRequests(), Counts{});
}

// A wrong secret key fails every upload: each is logged, the run ends with
// status 3 and records nothing, so the next run with the right key uploads
// everything.
TEST_F(CloudRunTest, WrongSecretKeyRecordsNothing) {
  Write("a.txt", "alpha");
  Write("b/c.bin", Bytes(3000, 1));
  ProcessResult r = Ostrel({Task(Dest("&threshold=1000", kWrongSecretKey), 0)});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "\nSync done!\n");
  EXPECT_NE(r.err.find("[WARN] sync/syncer.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Put " + src_ + "/a.txt => " + kBucket + ":a.txt failed:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Put " + src_ + "/b/c.bin => " + kBucket + ":b/c.bin failed:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 keys were left unsynced for the next run"), std::string::npos) << r.err;
  EXPECT_EQ(DbRecords(), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(Objects().empty());

  r = Ostrel({Task(Dest("&threshold=1000"), 0)});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectBucketMirrorsSource();
  EXPECT_EQ(DbRecords(), SourceFingerprints());
}

// A destination string that cannot be opened is reported without its secret
// key, whether it stands alone or is one part of several, and whichever
// parameter is malformed, the secret itself included.
TEST_F(CloudRunTest, UnusableDestinationStringsShowNoSecret) {
  Write("a.txt", "alpha");
  std::string local = dir_ + "/mirror";
  const std::string badEscape = "zelvane:access_key=" + kAccessKey + "&secret_key=" + kSecretKey + "%QZ&bucket=b";
  struct Case {
    std::string dest, fragment;
  } cases[] = {
      {Dest("&threshold=12x"), "formutil.Parse failed"},
      {local + ";" + Dest("&threshold=12x"), "OpenDest failed: zelvane:access_key=" + kAccessKey + "&secret_key=&"},
      {Dest("&key_prefix=%zz"), "invalid URL escape \"%zz\""},
      {local + ";" + badEscape, "invalid URL escape in the value of secret_key"},
      {badEscape + ";" + local, "OpenDest failed: zelvane:access_key=" + kAccessKey + "&secret_key=&bucket=b"},
      // The decoder reads an escaped name as secret_key too.
      {local + ";zelvane:secret%5Fkey=" + kSecretKey + "&threshold=12x", "OpenDest failed: zelvane:secret%5Fkey=&"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Ostrel({Task(c.dest, 0)});
    EXPECT_EQ(r.status, 1) << c.dest;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << c.dest << "\n" << r.err;
    EXPECT_EQ(r.err.find("QZ"), std::string::npos) << r.err;
  }
  EXPECT_EQ(NewRequests(), Counts{});
}

// The service fails now and then: 503 replies, dropped connections, wrong
// CRC-32 in block replies and lost block contexts, from a fixed seed.
class FaultyCloudRunTest : public CloudRunTest {
 protected:
  std::vector<std::string> ServerArgs() override {
    return {"--fault-seed", "11",   "--fault-5xx", "0.05", "--fault-drop", "0.02",
            "--fault-crc",  "0.05", "--fault-701", "0.1"};
  }
};

// At most three runs bring the bucket in line with the source. No run
// reports success while a file is missing, and the state database never
// records a key whose object is not stored in full.
TEST_F(FaultyCloudRunTest, ThreeRunsAtMost) {
  for (int i = 0; i < 40; i++) Write("small/" + std::to_string(i) + ".txt", Bytes(100 + 97 * size_t(i), i));
  for (int i = 0; i < 4; i++) Write("large/" + std::to_string(i) + ".bin", Bytes(kMiB + 4099 * size_t(i), 100 + i));
  std::string task = Task(Dest("&threshold=1000"));
  int run = 0, status = -1;
  while (run < 3 && status != 0) {
    run++;
    ProcessResult r = Ostrel({task});
    status = r.status;
    ASSERT_TRUE(status == 0 || status == 3) << "run " << run << ": " << status << "\n" << r.err;
    if (status == 0) ExpectBucketMirrorsSource();
    auto objects = Objects();
    auto fingerprints = SourceFingerprints();
    for (const auto& [key, fp] : DbRecords()) {
      EXPECT_EQ(fp, fingerprints[key]) << key;
      auto it = objects.find(key);
      ASSERT_NE(it, objects.end()) << "run " << run << " recorded " << key << ", which the bucket lacks";
      EXPECT_EQ(it->second["hash"], FileEtag(src_ + "/" + key)) << "run " << run << ": " << key;
    }
  }
  EXPECT_EQ(status, 0) << "still failing after " << run << " runs";
  ExpectBucketMirrorsSource();
  EXPECT_EQ(DbRecords(), SourceFingerprints());

  // The faults are drawn in request order, which the sorted walk and the
  // one-block files make the same on every run of the test: with this seed
  // every kind strikes and the first run fails. Should a change of the
  // client's requests make one of these fail, pick another seed.
  nlohmann::json faults = server_->Stats()["faults"];
  for (const char* f : {"5xx", "drop", "crc", "701"}) EXPECT_GT(faults[f].get<int64_t>(), 0) << f << " never injected";
  EXPECT_GT(run, 1) << "no run failed: the faults proved nothing";
}

}  // namespace
}  // namespace ostrel::e2e
