// End-to-end tests of the zelvaned binary: each test starts the real server
// on a free port in its own temporary directory and talks HTTP to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "zelvaned/testing/service_tokens.h"
#include "zelvaned/testing/zelvaned_process.h"

namespace ostrel::zelvaned::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr int64_t kBlock = 4194304;
const std::string kBoundary = "5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d7e6f5e1f0c2a9b8d";

// Returns the zlib CRC-32 of s as a decimal string, the form a crc32 form field takes; callers
// comparing it with a JSON number convert it back with std::stoull.
std::string Crc(const std::string& s) {
  // The running value starts at 0, so each call hashes s on its own with no earlier state.
  return std::to_string(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// Every reply of the service carries a request id; every failure a JSON
// body with an "error" text and exactly this content type.
void ExpectError(const httplib::Result& res, int code, const std::string& what = "") {
  // ASSERT returns from this helper only, so a missing reply skips the later checks here but the
  // calling test goes on.
  ASSERT_TRUE(res) << what << ": no reply";
  EXPECT_EQ(res->status, code) << what << ": " << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << what;
  EXPECT_FALSE(res->get_header_value("X-Reqid").empty()) << what;
  // Parsing with exceptions off yields a discarded value on bad JSON, so a non-JSON body fails the
  // next check instead of throwing.
  json j = json::parse(res->body, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string()) << what << ": " << res->body;
}

void ExpectOk(const httplib::Result& res, const std::string& what = "") {
  ASSERT_TRUE(res) << what << ": no reply";
  EXPECT_EQ(res->status, 200) << what << ": " << res->body;
  EXPECT_FALSE(res->get_header_value("X-Reqid").empty()) << what;
}

// The multipart body a client sends for a form upload.
std::string FormBody(const std::string& token, const std::string* key, const std::string& content,
                     const std::string& mime = "", const std::string& extra = "") {
  // Parts are joined as "--boundary" for the first and "\r\n--boundary" for the rest, so no part
  // ends with a stray CRLF before its delimiter.
  std::string b;
  auto field = [&](const std::string& name, const std::string& value) {
    b += (b.empty() ? "--" : "\r\n--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\n\r\n" + value;
  };
  // An empty token leaves the field out, which tests sending the token in a header or sending none
  // at all; a null key likewise leaves out the key field.
  if (!token.empty()) field("token", token);
  if (key) field("key", *key);
  // extra is pasted in as raw text, so callers must begin it with their own "\r\n--" delimiter, as
  // the crc32 fields in the first test do.
  b += extra;
  // The file part always comes last, after token, key and extra, and always carries filename "f".
  b += (b.empty() ? "--" : "\r\n--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n";
  if (!mime.empty()) b += "Content-Type: " + mime + "\r\n";
  // The closing delimiter ends in "--\r\n"; the split and cut tests depend on these exact last
  // four bytes.
  b += "\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
  return b;
}

std::string SendInPieces(int port, const std::vector<std::string>& pieces, int pauseMs = 30);

class ServiceTest : public ::testing::Test {
 public:
  // Each call replaces any running server with a new one. The two key pairs are set every time,
  // whatever the caller passed, so One() and Two() stay valid after a restart with other options.
  void Start(ZelvanedOptions o = {}) {
    o.keys = {{"ak-one", "sk-one"}, {"ak-two", "sk-two"}};
    server_ = std::make_unique<ZelvanedProcess>(std::move(o));
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  void SetUp() override {
    // Several tests call Start again with their own options; this default start only gives the
    // simpler tests a server.
    if (!::testing::Test::HasFatalFailure()) Start();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->port());
    // A 30-second read limit keeps a hung server from stalling a test without end, while leaving
    // room for the delay fault.
    c.set_read_timeout(30, 0);
    return c;
  }
  const KeyPair& One() { return server_->key(0); }
  const KeyPair& Two() { return server_->key(1); }

  // A resource-management request signed with kp.
  httplib::Result Rs(const std::string& path, const KeyPair& kp, const std::string& body = "",
                     const std::string& type = kForm) {
    // Only form-encoded bodies go into the signature; for any other type an empty body is signed.
    // So a changed form body is refused, as the batch check shows.
    httplib::Headers h = {{"Authorization", "Ovrin " + AccessToken(kp, path, type == kForm ? body : "")}};
    return Client().Post(path, h, body, type);
  }
  httplib::Result Stat(const std::string& bucket, const std::string& key) {
    return Rs("/stat/" + EntryUri(bucket, key), One());
  }

  httplib::Result Form(const std::string& body, httplib::Headers h = {}) {
    // Every form request declares kBoundary, so bodies must be built with FormBody or with the
    // same boundary.
    return Client().Post("/", h, body, "multipart/form-data; boundary=" + kBoundary);
  }
  httplib::Result Upload(const std::string& bucket, const std::string& key, const std::string& content,
                         const std::string& mime = "") {
    // Uses a token scoped to bucket:key and signed by One(), and sends the key field too.
    return Form(FormBody(UploadToken(One(), bucket + ":" + key), &key, content, mime));
  }

  // A resumable-upload request with an upload token.
  httplib::Result Up(const std::string& path, const std::string& token, const std::string& body) {
    httplib::Headers h = {{"Authorization", "UpToken " + token}};
    return Client().Post(path, h, body, "application/octet-stream");
  }

  std::unique_ptr<ZelvanedProcess> server_;
};

TEST_F(ServiceTest, FormUploadStoresHashMetadataAndPolicyMembers) {
  // Sets extra policy members so the test can check they reach the listing: endUser becomes
  // "customer" in stat, and the persistent* members appear only in List.
  std::string token = UploadToken(One(), "photos:a/b.txt", 0,
                                  {{"persistentOps", "avthumb/mp4"}, {"persistentNotifyUrl", "http://n/"},
                                   {"persistentPipeline", "pipe"}, {"endUser", "u1"}});
  std::string key = "a/b.txt";
  auto res = Form(FormBody(token, &key, "abc", "text/plain"));
  ExpectOk(res);
  // The hash in the upload reply must equal the one stat reports afterwards.
  EXPECT_EQ(json::parse(res->body)["hash"], "FqmZPjZHBoFquj4lcXhQwmyc0Nid");

  res = Stat("photos", "a/b.txt");
  ExpectOk(res);
  json st = json::parse(res->body);
  EXPECT_EQ(st["hash"], "FqmZPjZHBoFquj4lcXhQwmyc0Nid");
  EXPECT_EQ(st["fsize"], 3);
  EXPECT_EQ(st["mimeType"], "text/plain");
  EXPECT_EQ(st["customer"], "u1");
  // putTime is in units of 100 ns since the epoch. The tolerance 600e7 units is 6e9 × 100 ns = 600
  // s.
  int64_t now100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  EXPECT_NEAR(double(st["putTime"].get<int64_t>()), double(now100ns), 600e7);

  json list = server_->List("photos");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], "a/b.txt");
  EXPECT_EQ(list[0]["fsize"], 3);
  EXPECT_EQ(list[0]["hash"], st["hash"]);
  EXPECT_EQ(list[0]["putTime"], st["putTime"]);
  EXPECT_EQ(list[0]["persistentOps"], "avthumb/mp4");
  EXPECT_EQ(list[0]["persistentNotifyUrl"], "http://n/");
  EXPECT_EQ(list[0]["persistentPipeline"], "pipe");
  std::string bytes;
  ASSERT_TRUE(server_->Get("photos", "a/b.txt", &bytes));
  EXPECT_EQ(bytes, "abc");

  // Content over one block is hashed block-wise; no type means octet-stream.
  ExpectOk(Upload("photos", "zeros", std::string(kBlock + 1, '\0')));
  st = json::parse(Stat("photos", "zeros")->body);
  EXPECT_EQ(st["hash"], "lhCFgki5yzon0rjN9uJusf6qtsF6");
  EXPECT_EQ(st["mimeType"], "application/octet-stream");

  // A crc32 field is checked against the content.
  ExpectError(Form(FormBody(UploadToken(One(), "photos"), &key, "abc", "",
                            "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"crc32\"\r\n\r\n1")),
              406);
  // Here the field holds the true CRC of "abc" as a decimal string, so the same upload is
  // accepted.
  ExpectOk(Form(FormBody(UploadToken(One(), "photos"), &key, "abc", "",
                         "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"crc32\"\r\n\r\n" + Crc("abc"))));
  // The token may also come in the Authorization header.
  ExpectOk(Form(FormBody("", &key, "xyz"), {{"Authorization", "UpToken " + UploadToken(One(), "photos")}}));
  // After the uploads under a/b.txt, that object still reports 3 bytes.
  EXPECT_EQ(json::parse(Stat("photos", "a/b.txt")->body)["fsize"], 3);
}

TEST_F(ServiceTest, EveryRequestTypeChecksItsCredentials) {
  ExpectOk(Upload("b", "k", "content"));
  ExpectOk(Upload("b", "k2", "content"));
  // k is uploaded twice so that the copy, move and delete below have an object to work on in each
  // pass.
  const std::string e = EntryUri("b", "k");
  const KeyPair wrongSecret{"ak-one", "not-the-secret"};
  const KeyPair unknown{"ak-none", "sk-one"};

  // Management requests: the right key pair is accepted, anything else is 401.
  struct Rq {
    // The six requests run in table order, each once with Two() at the end of its pass, so the
    // chain holds: copy makes c, move turns c into d, delete removes d.
    std::string path, body;
  } rqs[] = {
      {"/stat/" + e, ""},
      {"/chgm/" + e + "/mime/" + UrlSafeBase64("text/x"), ""},
      {"/copy/" + e + "/" + EntryUri("b", "c"), ""},
      {"/move/" + EntryUri("b", "c") + "/" + EntryUri("b", "d"), ""},
      {"/batch", "op=" + httplib::detail::encode_query_param("/stat/" + e)},
      {"/delete/" + EntryUri("b", "d"), ""},
  };
  for (const auto& r : rqs) {
    ExpectError(Rs(r.path, wrongSecret, r.body), 401, r.path + " wrong secret");
    ExpectError(Rs(r.path, unknown, r.body), 401, r.path + " unknown key");
    // No Authorization header at all.
    ExpectError(Client().Post(r.path, r.body, kForm), 401, r.path + " no credentials");
    // An upload token is the wrong kind of credential for a management request and must be refused
    // like a forged one.
    ExpectError(Client().Post(r.path, {{"Authorization", "UpToken " + UploadToken(One(), "b")}}, r.body, kForm), 401,
                r.path + " upload token");
    ExpectOk(Rs(r.path, Two(), r.body), r.path);
  }
  // The form body of a batch is signed: a changed body is refused.
  std::string body = "op=" + httplib::detail::encode_query_param("/stat/" + e);
  httplib::Headers h = {{"Authorization", "Ovrin " + AccessToken(One(), "/batch", body)}};
  // Adding a delete op to a signed body must fail, and the next line checks that k was not
  // deleted.
  ExpectError(Client().Post("/batch", h, body + "&op=%2Fdelete%2F" + e, kForm), 401, "batch with changed body");
  ExpectOk(Stat("b", "k"));

  // Upload requests.
  const int64_t past = int64_t(::time(nullptr)) - 10;
  struct Tok {
    const char* what;
    std::string token;
  } bad[] = {
      {"wrong secret", UploadToken(wrongSecret, "b")},
      {"unknown key", UploadToken(unknown, "b")},
      {"expired", UploadToken(One(), "b", past)},
      {"scope of another key", UploadToken(One(), "b:other")},
      {"garbage", "ak-one:abc"},
  };
  std::string key = "k";
  for (const auto& t : bad) {
    // The form and mkfile paths carry a key, so all five bad tokens, scope included, must fail
    // there.
    ExpectError(Form(FormBody(t.token, &key, "x")), 401, std::string("form ") + t.what);
    ExpectError(Up("/mkfile/0/key/" + UrlSafeBase64(key), t.token, ""), 401, std::string("mkfile ") + t.what);
  }
  ExpectError(Form(FormBody("", &key, "x")), 401, "form without token");
  // bad[3] is left out here: mkblk and bput carry no key to hold against the scope, and a "b:x"
  // token is accepted for bput below.
  for (const auto& t : {bad[0], bad[1], bad[2], bad[4]}) {
    ExpectError(Up("/mkblk/3", t.token, "abc"), 401, std::string("mkblk ") + t.what);
  }
  auto blk = Up("/mkblk/6", UploadToken(One(), "b"), "abc");
  ExpectOk(blk);
  std::string ctx = json::parse(blk->body)["ctx"];
  for (const auto& t : {bad[0], bad[1], bad[2], bad[4]}) {
    ExpectError(Up("/bput/" + ctx + "/3", t.token, "def"), 401, std::string("bput ") + t.what);
  }
  ExpectError(Client().Post("/bput/" + ctx + "/3", "def", "application/octet-stream"), 401, "bput without token");
  // A context belongs to the key pair that made it.
  ExpectError(Up("/bput/" + ctx + "/3", UploadToken(Two(), "b"), "def"), 701, "bput of another key pair");
  ExpectOk(Up("/bput/" + ctx + "/3", UploadToken(One(), "b:x"), "def"));

  // Nothing of the refused uploads was stored.
  json list = server_->List("b");
  // The listing is ordered by key, so index 1 is k2 and index 0 is k.
  ASSERT_EQ(list.size(), 2u);  // k and k2; the copy c was moved to d and deleted
  EXPECT_EQ(list[1]["key"], "k2");
  // k still has the 7 bytes of "content": none of the refused uploads replaced it.
  EXPECT_EQ(json::parse(Stat("b", "k")->body)["fsize"], 7);
}

TEST_F(ServiceTest, NoSuchEntryEntryExistsAndBatchResults) {
  ExpectOk(Upload("b", "a", "aaa"));
  ExpectOk(Upload("b", "z", "zz"));
  const std::string a = EntryUri("b", "a"), z = EntryUri("b", "z"), none = EntryUri("b", "none");
  for (const std::string& p : {"/stat/" + none, "/delete/" + none, "/move/" + none + "/" + a,
                               "/copy/" + none + "/" + a, "/chgm/" + none + "/mime/" + UrlSafeBase64("a/b")}) {
    // Each of the five operations on a missing source gives 612.
    ExpectError(Rs(p, One()), 612, p);
  }
  ExpectError(Rs("/copy/" + a + "/" + z, One()), 614, "copy onto an object");
  ExpectError(Rs("/move/" + a + "/" + z, One()), 614, "move onto an object");
  // force/true lets the copy replace z, which then has a's 3 bytes.
  ExpectOk(Rs("/copy/" + a + "/" + z + "/force/true", One()));
  EXPECT_EQ(json::parse(Stat("b", "z")->body)["fsize"], 3);
  ExpectOk(Rs("/move/" + a + "/" + a + "/force/true", One()));
  ExpectOk(Stat("b", "a"));  // moving onto itself must not lose the object
  // The entry URI must decode to "bucket:key"; without the colon it is 400, not 612.
  ExpectError(Rs("/stat/" + UrlSafeBase64("no-colon"), One()), 400, "entry uri without colon");
  ExpectError(Rs("/stat/" + a + "=", One()), 400, "bad base64");

  // An insert-only token keeps an existing object.
  std::string key = "a";
  // exclusive=1 refuses to replace an existing key with 614, and the next line shows a keeps its 3
  // bytes.
  ExpectError(Form(FormBody(UploadToken(One(), "b:a", 0, {{"exclusive", 1}}), &key, "new")), 614);
  EXPECT_EQ(json::parse(Stat("b", "a")->body)["fsize"], 3);

  std::string body;
  for (const std::string& op :
       std::vector<std::string>{"/stat/" + a, "/stat/" + none, "/delete/" + z, "/copy/" + a + "/" + a, "/bogus/x"}) {
    body += (body.empty() ? "op=" : "&op=") + httplib::detail::encode_query_param(op);
  }
  auto res = Rs("/batch", One(), body);
  ASSERT_TRUE(res);
  // A batch with mixed results answers 298; the single successful op below answers 200.
  EXPECT_EQ(res->status, 298);
  json items = json::parse(res->body);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["code"], 200);
  EXPECT_EQ(items[0]["data"]["hash"], json::parse(Stat("b", "a")->body)["hash"]);
  EXPECT_EQ(items[1]["code"], 612);
  EXPECT_TRUE(items[1]["error"].is_string());
  EXPECT_EQ(items[2]["code"], 200);
  EXPECT_EQ(items[3]["code"], 614);
  EXPECT_EQ(items[4]["code"], 400);
  // The batch's delete really took effect.
  ExpectError(Stat("b", "z"), 612, "deleted by the batch");
  res = Rs("/batch", One(), "op=" + httplib::detail::encode_query_param("/stat/" + a));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // An empty body holds no op and is refused as a whole.
  ExpectError(Rs("/batch", One(), ""), 400, "empty batch");
}

// Sends the blocks of content with mkblk and bput in chunks of chunk bytes
// and returns the contexts of the blocks.
std::vector<std::string> PutBlocks(ServiceTest* t, const std::string& token, const std::string& content,
                                   size_t chunk, const std::string& host,
                                   const std::function<httplib::Result(const std::string&, const std::string&,
                                                                       const std::string&)>& up) {
  // Each block starts with mkblk, which gets the block's full size and its first chunk; bput then
  // appends the rest, each time using the newest context. Any failure ends the loop and returns an
  // empty vector, which callers see as a size mismatch.
  std::vector<std::string> ctxs;
  for (size_t start = 0; start < content.size(); start += kBlock) {
    std::string blk = content.substr(start, kBlock);
    std::string first = blk.substr(0, chunk);
    // blk.size() is kBlock except for the last block, which can be shorter; for 4194305 bytes that
    // gives blocks of 4194304 and 1.
    auto res = up("/mkblk/" + std::to_string(blk.size()), token, first);
    EXPECT_TRUE(res && res->status == 200);
    if (!res || res->status != 200) return {};
    json r = json::parse(res->body);
    // The reply's crc32 covers only the chunk just sent, not the block so far.
    EXPECT_EQ(r["crc32"], std::stoull(Crc(first)));
    EXPECT_EQ(r["offset"], first.size());
    // host must equal the URL passed in by the caller, the server's own address.
    EXPECT_EQ(r["host"], host);
    EXPECT_TRUE(r["checksum"].is_string());
    for (size_t off = first.size(); off < blk.size(); off += chunk) {
      std::string piece = blk.substr(off, chunk);
      std::string ctx = r["ctx"];
      res = up("/bput/" + ctx + "/" + std::to_string(off), token, piece);
      EXPECT_TRUE(res && res->status == 200);
      if (!res || res->status != 200) return {};
      r = json::parse(res->body);
      EXPECT_EQ(r["crc32"], std::stoull(Crc(piece)));
      // offset is the end of the data received so far within the block: a 262144-byte chunk at
      // 262144 gives 524288.
      EXPECT_EQ(r["offset"], off + piece.size());
    }
    ctxs.push_back(r["ctx"]);
  }
  (void)t;
  return ctxs;
}

// Contexts are joined by commas in block order, the mkfile body format.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

TEST_F(ServiceTest, ResumableUploadJoinsBlocksAndHashesThem) {
  const std::string token = UploadToken(One(), "big:file.bin", 0, {{"persistentOps", "ops"}});
  auto up = [this](const std::string& p, const std::string& t, const std::string& b) { return Up(p, t, b); };
  std::string zeros(kBlock + 1, '\0');
  // 262144-byte chunks split the first 4 MiB block into 16: one by mkblk, 15 by bput. The 1-byte
  // block needs mkblk alone.
  auto ctxs = PutBlocks(this, token, zeros, 262144, server_->url(), up);
  ASSERT_EQ(ctxs.size(), 2u);
  // Optional mkfile parameters go in the path as name/UrlSafeBase64(value) pairs after the size.
  auto res = Up("/mkfile/" + std::to_string(zeros.size()) + "/mimeType/" + UrlSafeBase64("video/mp4") + "/key/" +
                    UrlSafeBase64("file.bin") + "/x:user/" + UrlSafeBase64("v"),
                token, Join(ctxs));
  ExpectOk(res);
  EXPECT_EQ(json::parse(res->body)["hash"], "lhCFgki5yzon0rjN9uJusf6qtsF6");
  json st = json::parse(Stat("big", "file.bin")->body);
  EXPECT_EQ(st["hash"], "lhCFgki5yzon0rjN9uJusf6qtsF6");
  EXPECT_EQ(st["fsize"], kBlock + 1);
  EXPECT_EQ(st["mimeType"], "video/mp4");
  EXPECT_EQ(server_->List("big")[0]["persistentOps"], "ops");
  // The contexts were used up.
  ExpectError(Up("/mkfile/" + std::to_string(zeros.size()) + "/key/" + UrlSafeBase64("file.bin"), token, Join(ctxs)),
              701);

  // A chunk sent again with the same context replaces itself (the client's
  // retry after a CRC mismatch); the content ends up as sent.
  std::string data(3 * 1000 + 7, 'q');
  // The bytes vary by position, so a chunk stored at the wrong place or left unreplaced would show
  // in the comparison at the end.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 3);
  const std::string t2 = UploadToken(One(), "big");
  res = Up("/mkblk/" + std::to_string(data.size()), t2, data.substr(0, 1000));
  std::string ctx = json::parse(res->body)["ctx"];
  // The 2000 '!' bytes are sent with the mkblk context, whose offset is 1000; the next bput uses
  // that same context and overwrites them.
  ExpectOk(Up("/bput/" + ctx + "/1000", t2, std::string(2000, '!')));
  res = Up("/bput/" + ctx + "/1000", t2, data.substr(1000, 2000));
  ExpectOk(res);
  // ctx still holds offset 1000, so 999 is refused.
  ExpectError(Up("/bput/" + ctx + "/999", t2, "x"), 400, "offset other than the ctx's");
  // After the second chunk the offset is 3000 and the block holds 3007 bytes; 8 more would end at
  // 3008, past the block.
  ExpectError(Up("/bput/" + std::string(json::parse(res->body)["ctx"]) + "/3000", t2, std::string(8, 'x')), 400,
              "chunk past the block's end");
  // The last 7 bytes fill the block exactly.
  res = Up("/bput/" + std::string(json::parse(res->body)["ctx"]) + "/3000", t2, data.substr(3000));
  ExpectOk(res);
  // With no key in the path and a token scoped only to "big", there is no key to store under.
  ExpectError(Up("/mkfile/" + std::to_string(data.size()), t2, json::parse(res->body)["ctx"]), 400,
              "no key and a bucket-only scope");
  ExpectError(Up("/mkfile/" + std::to_string(data.size() + 1) + "/key/" + UrlSafeBase64("d"), t2,
                 json::parse(res->body)["ctx"]),
              400, "fsize other than the blocks'");
  ExpectOk(Up("/mkfile/" + std::to_string(data.size()) + "/key/" + UrlSafeBase64("d"), t2, json::parse(res->body)["ctx"]));
  std::string got;
  ASSERT_TRUE(server_->Get("big", "d", &got));
  EXPECT_EQ(got, data);

  // An empty file is one mkfile with no contexts.
  ExpectOk(Up("/mkfile/0/key/" + UrlSafeBase64("empty"), t2, ""));
  // An empty body gives a file with no blocks; its hash is fixed.
  EXPECT_EQ(json::parse(Stat("big", "empty")->body)["hash"], "Fto5o-5ea0sNMlW_75VgGJCv2AcJ");

  json stats = server_->Stats();
  // mkblk: two for the large file plus one for data = 3.
  EXPECT_EQ(stats["requests"]["mkblk"], 3);
  // bput: 15 for the first 4 MiB block, plus 5 for data (the '!' chunk, its retry, the 999 and
  // past-end refusals, the last chunk); refused requests count too.
  EXPECT_EQ(stats["requests"]["bput"], 15 + 5);
  // Only file.bin, d and empty succeed; the three refused mkfiles are not counted.
  EXPECT_EQ(stats["succeeded"]["mkfile"], 3);
}

TEST_F(ServiceTest, InvalidContextsAre701) {
  const std::string t = UploadToken(One(), "b:k");
  // Has a context's outward form, hex then underscore and number, but the server never issued it.
  const std::string unknownCtx = "0123456789abcdef0123456789abcdef_3";
  ExpectError(Up("/bput/" + unknownCtx + "/3", t, "x"), 701, "unknown ctx");
  ExpectError(Up("/bput/not-a-ctx/3", t, "x"), 701, "malformed ctx");
  ExpectError(Up("/mkfile/3/key/" + UrlSafeBase64("k"), t, unknownCtx), 701, "mkfile with unknown ctx");
  auto res = Up("/mkblk/6", t, "abc");
  ExpectOk(res);
  std::string ctx = json::parse(res->body)["ctx"];
  // The block was declared with 6 bytes and only 3 arrived, so it cannot become a file.
  ExpectError(Up("/mkfile/6/key/" + UrlSafeBase64("k"), t, ctx), 400, "incomplete block");
  // One byte over kBlock.
  ExpectError(Up("/mkblk/4194305", t, "abc"), 400, "block larger than 4 MiB");
  ExpectError(Up("/mkblk/2", t, "abc"), 400, "chunk larger than its block");
  ExpectError(Up("/mkblk/2", t, ""), 400, "empty chunk");

  // Contexts expire.
  ZelvanedOptions o;
  o.args = {"--ctx-ttl", "1"};
  // Restarts with a 1-second context lifetime; the 2.1-second sleep below exceeds it with a
  // margin.
  Start(o);
  res = Up("/mkblk/6", t, "abc");
  ExpectOk(res);
  ctx = json::parse(res->body)["ctx"];
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ExpectError(Up("/bput/" + ctx + "/3", t, "def"), 701, "expired ctx");
}

TEST_F(ServiceTest, RepliesToBadRequestsWithJsonErrors) {
  ZelvanedOptions o;
  o.args = {"--max-body", "100000"};
  Start(o);
  // Taken first, so the later count covers only c and the next Stats call.
  int64_t connectionsBefore = server_->Stats()["connections"];
  // The refusals on c keep its connection usable.
  httplib::Client c = Client();
  c.set_keep_alive(true);
  auto res = c.Post("/nowhere", "x", "text/plain");
  ExpectError(res, 404, "unknown endpoint");
  ExpectError(c.Get("/nowhere"), 404, "unknown GET");
  ExpectError(c.Put("/stat/x", "x", "text/plain"), 405, "PUT");
  // 200000 bytes exceed the 100000 set by --max-body.
  ExpectError(c.Post("/stat/x", std::string(200000, 'x'), kForm), 413, "body over --max-body");
  ExpectError(c.Post("/", "garbage", "multipart/form-data; boundary=" + kBoundary), 400, "not multipart");
  // c used one connection throughout; the second Stats() another.
  EXPECT_EQ(server_->Stats()["connections"].get<int64_t>() - connectionsBefore, 2);

  std::string key = "k";
  ExpectError(Form(FormBody(UploadToken(One(), "b"), &key, std::string(200000, 'x'))), 413, "form over --max-body");
  ExpectError(Client().Post("/", "--x\r\n", "multipart/form-data"), 400, "no boundary");
  ExpectError(Client().Post("/", "garbage", "multipart/form-data; boundary=" + kBoundary), 400, "not multipart");
  std::string cut = FormBody(UploadToken(One(), "b"), &key, "x");
  // Dropping 8 bytes removes the closing "--\r\n" and the last four characters of the boundary.
  ExpectError(Form(cut.substr(0, cut.size() - 8)), 400, "form without its closing boundary");
  // The token names only the bucket and no key field is sent, so the object has no key.
  ExpectError(Form(FormBody(UploadToken(One(), "b"), nullptr, "x")), 400, "no key with a bucket-only scope");
  ExpectError(Client().Post("/", "", "text/plain"), 400, "form upload of another type");
  ExpectError(Up("/mkblk/abc", UploadToken(One(), "b"), "x"), 400, "mkblk size not a number");
  ExpectError(Up("/mkfile/1/key/!!", UploadToken(One(), "b"), "x"), 400, "mkfile key not Base64");
  ExpectError(Rs("/chgm/" + EntryUri("b", "k") + "/mime/" + UrlSafeBase64("a\nb"), One()), 400, "mime with newline");

  // A request without Content-Length has no body and is answered at once.
  auto start = std::chrono::steady_clock::now();
  std::string path = "/stat/" + EntryUri("b", "k");
  // No Content-Length header is sent. b/k does not exist yet, so the answer is 612; it is uploaded
  // only at the end.
  std::string reply = SendInPieces(server_->port(), {"POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                     "Authorization: Ovrin " + AccessToken(One(), path) + "\r\n\r\n"});
  EXPECT_EQ(reply.rfind("HTTP/1.1 612", 0), 0u) << reply;
  // A reply within 2 s shows the server did not wait for a body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ExpectOk(Upload("b", "k", "still serving"));
}

// Sends pieces on one connection with pauses between them, so the server
// reads them separately, and returns everything it answers until it closes.
std::string SendInPieces(int port, const std::vector<std::string>& pieces, int pauseMs) {
  // A raw socket is used because httplib cannot split a request or leave out Content-Length.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty string on connect failure looks the same as a server that closed without answering.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const auto& p : pieces) {
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  // The 10-second receive limit bounds the read loop when the server keeps the connection open.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

TEST_F(ServiceTest, FormBodySplitAtAwkwardPlaces) {
  std::string key = "split";
  // The content holds CRLF, dashes and the first 20 characters of the boundary, a partial
  // delimiter the parser must treat as data.
  const std::string content = "data\r\n--" + kBoundary.substr(0, 20) + "\r\n";
  const std::string body = FormBody(UploadToken(One(), "b:split"), &key, content, "text/plain");
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" +
                           kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Cuts: inside the first boundary, between CR and LF of a delimiter,
  // inside the file's delimiter, between the two dashes of the close.
  size_t fileDelim = body.rfind("\r\n--" + kBoundary + "--");
  // The cuts must be ascending, or c - at wraps around as a size_t. body.size() - 3 falls between
  // the two dashes of the final "--\r\n".
  std::vector<size_t> cuts = {10, body.find("\r\n") + 1, fileDelim + 1, fileDelim + 30,
                              body.size() - 3};
  std::vector<std::string> pieces = {head};
  size_t at = 0;
  for (size_t c : cuts) {
    pieces.push_back(body.substr(at, c - at));
    at = c;
  }
  // The rest after the last cut is sent as one more piece.
  pieces.push_back(body.substr(at));
  std::string reply = SendInPieces(server_->port(), pieces);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  std::string got;
  ASSERT_TRUE(server_->Get("b", "split", &got));
  EXPECT_EQ(got, content);
}

TEST_F(ServiceTest, RestartKeepsObjectsAndContexts) {
  ZelvanedOptions o;
  // fsync is on so the data is on disk before the Kill below.
  o.fsync = true;
  Start(o);
  std::vector<std::pair<std::string, std::string>> objects = {{"a", "one"}, {"dir/b", std::string(70000, 'b')},
                                                              {"c", ""}};
  for (const auto& [k, v] : objects) ExpectOk(Upload("keep", k, v));
  const std::string t = UploadToken(One(), "keep");
  auto res = Up("/mkblk/6", t, "abc");
  ExpectOk(res);
  std::string ctx = json::parse(res->body)["ctx"];
  json before = server_->List("keep");
  std::string oldUrl = server_->url();

  // Kill ends the server without a clean shutdown; after the restart the listing and every object
  // must match.
  server_->Kill();  // a crash
  ASSERT_TRUE(server_->Start()) << server_->error();
  EXPECT_EQ(server_->List("keep"), before);
  for (const auto& [k, v] : objects) {
    std::string got;
    ASSERT_TRUE(server_->Get("keep", k, &got)) << k;
    EXPECT_EQ(got, v);
  }
  // Stop is the orderly shutdown, so both kinds of restart are covered.
  server_->Stop();
  ASSERT_TRUE(server_->Start()) << server_->error();
  EXPECT_EQ(server_->List("keep"), before);
  // The context from before both restarts is still valid and goes on at offset 3.
  res = Up("/bput/" + ctx + "/3", t, "def");
  ExpectOk(res);
  // The reply names the host of the running server.
  EXPECT_EQ(json::parse(res->body)["host"], server_->url());
  ExpectOk(Up("/mkfile/6/key/" + UrlSafeBase64("resumed"), t, json::parse(res->body)["ctx"]));
  std::string got;
  ASSERT_TRUE(server_->Get("keep", "resumed", &got));
  EXPECT_EQ(got, "abcdef");
  (void)oldUrl;
}

TEST_F(ServiceTest, HostileKeysStayInsideTheDataDirectory) {
  std::string binary;
  // Bytes 1 to 255; NUL is left out.
  for (int c = 1; c < 256; c++) binary.push_back(char(c));
  const std::vector<std::string> keys = {"../../etc/x", "/abs/olute", "..", "a/../../b", binary,
                                         std::string(1000, '/'), "con", "x\r\nContent-Type: evil"};
  // The bucket name itself tries to climb out of the data directory.
  const std::string token = UploadToken(One(), "../bucket");
  for (const auto& k : keys) {
    // Each key is stored twice, by form upload as k and by resumable upload as k + "#2", so the
    // listing must hold 2 × 8 = 16 entries.
    ExpectOk(Form(FormBody(token, &k, "v:" + k)), "form");
    std::string blk = "w:" + k;
    auto res = Up("/mkblk/" + std::to_string(blk.size()), token, blk);
    ExpectOk(res);
    ExpectOk(Up("/mkfile/" + std::to_string(blk.size()) + "/key/" + UrlSafeBase64(k + "#2"), token,
                json::parse(res->body)["ctx"]));
  }
  for (const auto& k : keys) {
    std::string got;
    ASSERT_TRUE(server_->Get("../bucket", k, &got));
    EXPECT_EQ(got, "v:" + k);
    ASSERT_TRUE(server_->Get("../bucket", k + "#2", &got));
    EXPECT_EQ(got, "w:" + k);
    ExpectOk(Rs("/stat/" + EntryUri("../bucket", k), One()));
  }
  json list = server_->List("../bucket");
  ASSERT_EQ(list.size(), 2 * keys.size());
  // Everything the server wrote is below the data directory and named by
  // hex digits alone.
  fs::path data = fs::canonical(server_->dataDir());
  for (auto& e : fs::recursive_directory_iterator(data)) {
    fs::path rel = fs::relative(e.path(), data);
    // Only these top-level directory names are allowed to be non-hex.
    if (rel == "objects" || rel == "blobs" || rel == "blocks" || rel == "tmp") continue;
    EXPECT_EQ(rel.string().find(".."), std::string::npos) << rel;
    std::string name = e.path().stem().string();
    // The stem drops any extension, and what is left may hold only lowercase hex digits and '_'.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef_"), std::string::npos) << rel;
  }
  // Nothing outside the temporary directory's data, keys and log entries was created there.
  for (auto& e : fs::directory_iterator(server_->tempDir())) {
    EXPECT_TRUE(e.path().filename() == "data" || e.path().filename() == "keys" ||
                e.path().filename() == "zelvaned.log")
        << e.path();
  }
  EXPECT_FALSE(fs::exists(fs::path(server_->tempDir()) / ".." / "etc" / "x"));
}

TEST_F(ServiceTest, SeededFaults) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(ServiceTest*)> check;
  } cases[] = {
      {{"--fault-5xx", "1"}, [](ServiceTest* t) { ExpectError(t->Stat("b", "k"), 503, "5xx"); }},
      {{"--fault-drop", "1"},
       [](ServiceTest* t) {
         auto res = t->Stat("b", "k");
         EXPECT_FALSE(res) << "a dropped connection gives no reply";
       }},
      {{"--fault-crc", "1"},
       [](ServiceTest* t) {
         // With the CRC fault the request still succeeds with 200, but the reported crc32 differs
         // from the true one.
         auto res = t->Up("/mkblk/6", UploadToken(t->One(), "b"), "abc");
         ExpectOk(res);
         EXPECT_NE(json::parse(res->body)["crc32"], std::stoull(Crc("abc")));
         auto res2 = t->Up("/bput/" + std::string(json::parse(res->body)["ctx"]) + "/3", UploadToken(t->One(), "b"), "def");
         ExpectOk(res2);
         EXPECT_NE(json::parse(res2->body)["crc32"], std::stoull(Crc("def")));
       }},
      {{"--fault-701", "1"},
       [](ServiceTest* t) {
         auto res = t->Up("/mkblk/6", UploadToken(t->One(), "b"), "abc");
         ExpectOk(res);
         // The mkblk succeeds, but the following bput is refused with 701.
         ExpectError(t->Up("/bput/" + std::string(json::parse(res->body)["ctx"]) + "/3", UploadToken(t->One(), "b"), "def"),
                     701);
       }},
      {{"--fault-delay-ms", "300"},
       [](ServiceTest* t) {
         // Eight delayed requests at once take little more than one delay:
         // requests are served in parallel.
         auto start = std::chrono::steady_clock::now();
         std::vector<std::future<int>> all;
         for (int i = 0; i < 8; i++) {
           all.push_back(std::async(std::launch::async, [t] {
             // b/k does not exist, so every delayed request ends in 612.
             auto r = t->Stat("b", "k");
             return r ? r->status : 0;
           }));
         }
         for (auto& f : all) EXPECT_EQ(f.get(), 612);
         auto took = std::chrono::steady_clock::now() - start;
         EXPECT_GE(took, std::chrono::milliseconds(300));
         // In parallel, eight 300 ms delays take just over 300 ms; one after another they would
         // take 2400 ms, so 1500 ms marks the limit.
         EXPECT_LT(took, std::chrono::milliseconds(1500));
       }},
  };
  for (auto& c : cases) {
    ZelvanedOptions o;
    o.args = c.args;
    o.args.insert(o.args.end(), {"--fault-seed", "42"});
    Start(o);
    c.check(this);
    json stats = server_->Stats();
    int64_t injected = 0;
    // Sums all fault counters, whatever their kind.
    for (auto& [name, n] : stats["faults"].items()) injected += n.get<int64_t>();
    EXPECT_GT(injected, 0) << c.args[0];
  }

  // The same seed injects the same faults.
  auto pattern = [this] {
    ZelvanedOptions o;
    o.args = {"--fault-5xx", "0.5", "--fault-seed", "7"};
    Start(o);
    std::string seen;
    for (int i = 0; i < 24; i++) seen += Stat("b", "k")->status == 503 ? 'F' : '.';
    return seen;
  };
  std::string first = pattern();
  // A second server with the same seed must produce the same string.
  EXPECT_EQ(pattern(), first);
  // Both letters must appear, or the comparison would prove nothing about the seed.
  EXPECT_NE(first.find('F'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
}

TEST_F(ServiceTest, ConnectionsAreReusedAndIdleOnesClosed) {
  ZelvanedOptions o;
  // A 1-second idle time-out for the check below.
  o.args = {"--idle-timeout", "1"};
  Start(o);
  {
    httplib::Client c = Client();
    c.set_keep_alive(true);
    std::string path = "/stat/" + EntryUri("b", "k");
    for (int i = 0; i < 5; i++) {
      // All five requests share one keep-alive connection; b/k does not exist, so each gives 612.
      ExpectError(c.Post(path, {{"Authorization", "Ovrin " + AccessToken(One(), path)}}, "", kForm), 612);
    }
  }
  json stats = server_->Stats();  // on a connection of its own
  // c's one connection plus the one opened by this Stats call.
  EXPECT_EQ(stats["connections"], 2);
  EXPECT_EQ(stats["requests"]["stat"], 5);
  // Requests are counted even when they fail; succeeded counts only 200s.
  EXPECT_EQ(stats["succeeded"]["stat"], 0);

  // A connection that sends nothing is closed after the idle time-out.
  auto start = std::chrono::steady_clock::now();
  // With no pieces, the call just waits. The 10-second receive limit would allow longer, so a
  // return under 5 s means the server closed the connection itself.
  std::string reply = SendInPieces(server_->port(), {}, 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ostrel::zelvaned::testing
