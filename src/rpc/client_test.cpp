/*
 * Drives Client and CallRet against a RecordingTransport that replays canned replies and records
 * each request it receives. The tests cover reply decoding and error shaping, request building for
 * each operation, and header stamping. They also cover failures before and during sending, and
 * redirect handling with credential stripping and the redirect limit.
 */
#include "rpc/client.h"

#include <gtest/gtest.h>

#include "bytes/io.h"
#include "rpc/testing/recording.h"

namespace ostrel::rpc {
namespace {

using testing::Canned;
using testing::Recorded;
using testing::RecordingTransport;

// A two-field result record that Call receives as ret and fills through DecodeJSON.
struct Rec {
  std::string a;
  int64_t n = 0;
};
// Rejects non-objects, then reads "a" and "n"; the table expects unknown keys to be ignored and
// capitalised keys to be accepted.
error DecodeJSON(const json::Value& v, Rec& r) {
  if (error err = json::ExpectObject(v, "Rec")) return err;
  if (error err = json::Field(v, "a", r.a)) return err;
  return json::Field(v, "n", r.n);
}

// Every request gets the same canned reply; out, when given, exposes the transport so that
// recorded requests can be inspected.
Client clientReplying(Canned c, std::shared_ptr<RecordingTransport>* out = nullptr) {
  auto t = std::make_shared<RecordingTransport>([c](const Recorded&) { return c; });
  if (out) *out = t;
  return Client(t);
}

TEST(CallRet, ReplyHandling) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  // One row per reply shape: withRet chooses whether a result record is passed, and rec is what
  // that record must hold afterwards, even on failure.
  struct Case {
    std::string name;
    Canned reply;
    bool withRet;
    // Expected: no error, a non-ErrorInfo error whose text holds errText, or
    // an ErrorInfo with code, Err and Error().
    bool ok;
    std::string errText;
    int code;
    std::string err, message;
    Rec rec;
  };
  // The rows show that any 2xx body is decoded but only 200 and 204 succeed. A JSON error body is
  // read under plain application/json but not when a charset parameter is added, and an announced
  // length of 0 skips reading.
  const std::vector<Case> cases = {
      {"200 decodes", {200, json, R"({"a":"x","n":7,"extra":[1]})"}, true, true, "", 0, "", "", {"x", 7}},
      {"keys fall back to letter case", {200, json, R"({"A":"y","N":2})"}, true, true, "", 0, "", "", {"y", 2}},
      {"204 announces 0: nothing decoded", {204, {}, "", 0}, true, true, "", 0, "", "", {}},
      {"200 without ret ignores the body", {200, {}, "not json"}, false, true, "", 0, "", "", {}},
      {"200 empty body of unknown length", {200, json, "", -1}, true, false, "EOF", 0, "", "", {}},
      {"200 truncated JSON", {200, json, R"({"a":"x)"}, true, false, "unexpected EOF", 0, "", "", {}},
      {"200 invalid JSON", {200, json, "<html>"}, true, false, "invalid JSON", 0, "", "", {}},
      {"200 wrong member type", {200, json, R"({"n":"7"})"}, true, false, "\"n\"", 0, "", "", {}},
      {"201 fills ret and fails", {201, json, R"({"a":"z"})"}, true, false, "", 201, "", "Created", {"z", 0}},
      {"612 with JSON error", {612, json, R"({"error":"no such entry"})"}, true, false, "", 612, "no such entry",
       "no such entry", {}},
      {"612 JSON with charset is not read",
       {612, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"error":"x"})"}, true, false, "", 612, "",
       "", {}},
      {"500 unparsable JSON error", {500, json, "{oops"}, true, false, "", 500, "", "Internal Server Error", {}},
      {"404 announcing 0 is not read", {404, json, R"({"error":"x"})", 0}, false, false, "", 404, "", "Not Found", {}},
      {"299 counts as 2xx", {299, json, R"({"a":"q"})"}, true, false, "", 299, "", "", {"q", 0}},
      {"300 is an error", {300, json, R"({"error":"many"})"}, true, false, "", 300, "many", "many", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec rec;
    Client cl = clientReplying(c.reply);
    // Every row uses the same URL; only the canned reply differs.
    error err = c.withRet ? cl.Call(nullptr, rec, "http://rs.test/x") : cl.Call(nullptr, nullptr, "http://rs.test/x");
    // These checks come before the error checks, so rows like "201 fills ret and fails" prove that
    // decoding happened despite the failure.
    EXPECT_EQ(rec.a, c.rec.a);
    EXPECT_EQ(rec.n, c.rec.n);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Error();
      continue;
    }
    ASSERT_TRUE(err);
    auto* info = err.As<ErrorInfo>();
    // A code of 0 marks decode failures, which must come back as plain errors rather than
    // ErrorInfo.
    if (c.code == 0) {
      EXPECT_EQ(info, nullptr);
      EXPECT_NE(err.Error().find(c.errText), std::string::npos) << err.Error();
      continue;
    }
    ASSERT_NE(info, nullptr) << err.Error();
    // For ErrorInfo, Err is the body's "error" member, and Error() falls back to the status text,
    // e.g. "Created" for 201.
    EXPECT_EQ(info->Code, c.code);
    EXPECT_EQ(info->Err, c.err);
    EXPECT_EQ(err.Error(), c.message);
  }
}

// An empty body of unknown length yields the io::ErrEOF sentinel itself, equal by comparison
// rather than merely a text containing "EOF".
TEST(CallRet, EmptyBodyIsTheEndOfInputSentinel) {
  Rec rec;
  error err = clientReplying({200, {}, "", -1}).Call(nullptr, rec, "http://rs.test/x");
  EXPECT_EQ(err, io::ErrEOF);
}

// A repeated X-Reqid keeps its first value, and X-Log values are gathered in order whatever their
// header case. ErrorDetail renders error, reqid, details and code as JSON.
TEST(RpcErrorInfo, HeadersAndDetail) {
  Canned c{401, {{"X-Reqid", "r1"}, {"X-Reqid", "r2"}, {"X-Log", "a"}, {"x-log", "b;c"}, {"Content-Type", "application/json"}},
           R"({"error":"bad token"})"};
  error err = clientReplying(c).Call(nullptr, nullptr, "http://rs.test/x");
  auto* info = err.As<ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Reqid, "r1");
  ASSERT_TRUE(info->Details);
  EXPECT_EQ(*info->Details, (std::vector<std::string>{"a", "b;c"}));
  EXPECT_EQ(info->HttpCode(), 401);
  EXPECT_EQ(err.ErrorDetail(), R"({"error":"bad token","reqid":"r1","details":["a","b;c"],"code":401})");

  // A default ErrorInfo that has only a code renders empty strings and null details.
  ErrorInfo bare;
  bare.Code = 614;
  EXPECT_EQ(bare.ErrorDetail(), R"({"error":"","reqid":"","details":null,"code":614})");
  EXPECT_EQ(bare.Error(), "");
}

// Returns a fixed request id and keeps the last X-Log values it received.
struct TestLogger : Logger {
  std::string ReqId() override { return "req-9"; }
  void Xput(const std::vector<std::string>& d) override { got = d; }
  std::vector<std::string> got;
};

// Runs each operation once against the same transport and checks the eleven recorded requests in
// call order.
TEST(RpcClient, RequestOperations) {
  std::shared_ptr<RecordingTransport> t;
  Client cl = clientReplying({}, &t);
  Response resp;
  io::StringReader body("0123456789");
  ASSERT_FALSE(cl.Head(nullptr, "http://h.test/a", resp));
  ASSERT_FALSE(cl.Get(nullptr, "http://h.test/b", resp));
  ASSERT_FALSE(cl.Delete(nullptr, "http://h.test/c", resp));
  ASSERT_FALSE(cl.PostEx(nullptr, "http://h.test/d", resp));
  ASSERT_FALSE(cl.PostWith(nullptr, "http://h.test/e", "text/plain", &body, 10, resp));
  ASSERT_FALSE(cl.PostWithForm(nullptr, "http://h.test/f", {{"op", {"x y", "/="}}, {"a", {"~é"}}}, resp));
  ASSERT_FALSE(cl.PostWithJson(nullptr, "http://h.test/g", nlohmann::ordered_json{{"z", 1}, {"a", "b"}}, resp));
  ASSERT_FALSE(cl.Call(nullptr, nullptr, "http://h.test/h"));
  ASSERT_FALSE(cl.GetCallWithForm(nullptr, nullptr, "http://h.test/i?x=1", {{"k", {"v"}}}));
  ASSERT_FALSE(cl.GetCallWithForm(nullptr, nullptr, "http://h.test/j", {{"k", {"v w"}}}));
  ASSERT_FALSE(cl.DeleteCall(nullptr, nullptr, "http://h.test/k"));

  auto r = t->requests();
  ASSERT_EQ(r.size(), 11u);
  std::vector<std::string> methods;
  for (auto& q : r) methods.push_back(q.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "DELETE", "POST", "POST", "POST", "POST", "POST", "GET",
                                               "GET", "DELETE"}));
  // PostEx sends neither a body nor a Content-Type.
  EXPECT_FALSE(r[3].hasBody);
  EXPECT_FALSE(r[3].header.Has("Content-Type"));
  EXPECT_EQ(r[4].body, "0123456789");
  EXPECT_EQ(r[4].contentLength, 10);
  EXPECT_EQ(r[4].header.Get("Content-Type"), "text/plain");
  // Keys ascending, each value once, form escaping.
  EXPECT_EQ(r[5].body, "a=~%C3%A9&op=x+y&op=%2F%3D");
  EXPECT_EQ(r[5].contentLength, static_cast<int64_t>(r[5].body.size()));
  EXPECT_EQ(r[5].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The JSON keeps ordered_json's insertion order, with "z" before "a".
  EXPECT_EQ(r[6].body, R"({"z":1,"a":"b"})");
  EXPECT_EQ(r[6].header.Get("Content-Type"), "application/json");
  // Call posts no body but still labels the request as a form.
  EXPECT_FALSE(r[7].hasBody);
  EXPECT_EQ(r[7].contentLength, 0);
  EXPECT_EQ(r[7].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // GetCallWithForm appends with "&" after an existing query and "?" otherwise, and it escapes a
  // space as "+".
  EXPECT_EQ(r[8].url, "http://h.test/i?x=1&k=v");
  EXPECT_EQ(r[9].url, "http://h.test/j?k=v+w");
  // None of these requests set a User-Agent, so each one got the process-wide value.
  for (auto& q : r) EXPECT_EQ(q.header.Get("User-Agent"), UserAgent());
}

// Do must keep a caller-set User-Agent, stamp the logger's id as X-Reqid and hand both X-Log
// values to Xput.
TEST(RpcClient, UserAgentRequestIdAndLogDetails) {
  std::shared_ptr<RecordingTransport> t;
  Client cl = clientReplying({200, {{"X-Log", "one"}, {"X-Log", "two"}}, "{}"}, &t);
  TestLogger l;
  Request req;
  req.method = "GET";
  req.url = "http://h.test/";
  req.header.Set("User-Agent", "mine/1");
  Response resp;
  ASSERT_FALSE(cl.Do(&l, req, resp));
  EXPECT_EQ(t->requests()[0].header.Get("User-Agent"), "mine/1");
  EXPECT_EQ(t->requests()[0].header.Get("X-Reqid"), "req-9");
  EXPECT_EQ(l.got, (std::vector<std::string>{"one", "two"}));
}

TEST(RpcClient, FailuresBeforeAndDuringSending) {
  std::shared_ptr<RecordingTransport> t;
  Client cl = clientReplying({}, &t);
  // An unparsable URL fails in Do before the transport is reached, with a "parse" text that quotes
  // the URL.
  error err = cl.Call(nullptr, nullptr, "not a url");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("parse \"not a url\": ", 0), 0u) << err.Error();
  // Invalid UTF-8 cannot be written as JSON.
  err = cl.CallWithJson(nullptr, nullptr, "http://h.test/", nlohmann::ordered_json{{"k", std::string("\xff")}});
  ASSERT_TRUE(err);
  // Neither failure above reached the transport.
  EXPECT_TRUE(t->requests().empty());

  struct Failing : Transport {
    error RoundTrip(Request&, Response&) override { return errors::New("connection refused"); }
  };
  // A transport error surfaces as a URLError whose method reads "Post".
  err = Client(std::make_shared<Failing>()).Call(nullptr, nullptr, "http://h.test/stat/x");
  EXPECT_EQ(err.Error(), "Post \"http://h.test/stat/x\": connection refused");
  ASSERT_NE(err.As<URLError>(), nullptr);
}

TEST(RpcClient, Redirects) {
  // Each URL answers with a redirect to the next; the last one with 200.
  auto t = std::make_shared<RecordingTransport>([](const Recorded& r) {
    // The chain goes 307 to a relative location on the same host, then 302 to another host, then
    // 308 back to the first host.
    if (r.url == "http://a.test/1") return Canned{307, {{"Location", "/2"}}, ""};
    if (r.url == "http://a.test/2") return Canned{302, {{"Location", "http://b.test/3"}}, ""};
    if (r.url == "http://b.test/3") return Canned{308, {{"Location", "http://a.test/4"}}, ""};
    // Each loop.test URL redirects to itself plus "x", so the chain never ends.
    if (r.url.starts_with("http://loop.test/")) return Canned{301, {{"Location", r.url + "x"}}, ""};
    return Canned{};
  });
  Client cl(t);
  Request req;
  req.method = "POST";
  req.url = "http://a.test/1";
  req.header.Set("Authorization", "Ovrin secret");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // A bytes::Reader can be rewound, so the 307 hop can resend "k=v".
  req.body = std::make_shared<bytes::Reader>(std::string_view("k=v"));
  req.contentLength = 3;
  Response resp;
  ASSERT_FALSE(cl.Do(nullptr, req, resp));
  auto r = t->requests();
  // The original request plus three redirect hops.
  ASSERT_EQ(r.size(), 4u);
  // 307 keeps method, body and credentials on the same origin.
  EXPECT_EQ(r[1].method, "POST");
  EXPECT_EQ(r[1].body, "k=v");
  EXPECT_EQ(r[1].header.Get("Authorization"), "Ovrin secret");
  EXPECT_FALSE(r[1].offOrigin);
  // 302 turns into a GET without a body; another host gets no credentials,
  // and neither does anything after it, even back on the first host.
  EXPECT_EQ(r[2].method, "GET");
  EXPECT_FALSE(r[2].hasBody);
  EXPECT_FALSE(r[2].header.Has("Authorization"));
  // The 302 hop dropped the body, and its Content-Type went with it.
  EXPECT_FALSE(r[2].header.Has("Content-Type"));
  EXPECT_TRUE(r[2].offOrigin);
  EXPECT_TRUE(r[3].offOrigin);
  EXPECT_FALSE(r[3].header.Has("Authorization"));

  error err = cl.Get(nullptr, "http://loop.test/", resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("stopped after 10 redirects"), std::string::npos) << err.Error();
  // The original GET and ten followed redirects make 11 requests; the 11th redirect reply ends the
  // call.
  EXPECT_EQ(t->requests().size(), 4u + 11u);

  // A 307 whose body cannot be sent again is handed back to the caller.
  io::StringReader once("abc");
  err = cl.CallWith(nullptr, nullptr, "http://a.test/1", "text/plain", &once, 3);
  ASSERT_NE(err.As<ErrorInfo>(), nullptr);
  // CallRet turns the unfollowed 307 into an ErrorInfo that carries that code.
  EXPECT_EQ(err.As<ErrorInfo>()->Code, 307);
}

}  // namespace
}  // namespace ostrel::rpc
