// The libcurl transport against loopback servers that answer with raw bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bytes/io.h"
#include "rpc/client.h"
#include "rpc/testing/recording.h"

namespace ostrel::rpc {
namespace {

using testing::RawServer;

// A 200 JSON reply whose Content-Length matches body. extra goes before Content-Length, and each
// of its lines must end in CR LF.
RawServer::Answer ok(std::string body = "{}", std::string extra = "") {
  return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// A 5-second connect limit and a zero response limit, so onProgress is never installed.
std::shared_ptr<Transport> transport() { return NewTransportTimeout(std::chrono::seconds(5), {}); }

TEST(CurlTransport, WireFormatOfARequest) {
  std::string seen;
  RawServer srv([&](const std::string& req) {
    seen = req;
    return ok(R"({"a":1})", "X-Log: one\r\nX-Log: two\r\n");
  });
  Client cl(transport());
  Response resp;
  io::StringReader body("k=v&x=1");
  // The 7 announced bytes match the 7 bytes of "k=v&x=1".
  ASSERT_FALSE(cl.PostWith(nullptr, srv.URL() + "/p/a%2Fb?q=1", "application/x-www-form-urlencoded", &body, 7, resp));
  EXPECT_EQ(resp.statusCode, 200);
  // 7 comes from the reply's Content-Length, the length of {"a":1}.
  EXPECT_EQ(resp.contentLength, 7);
  // The lookup ignores case and keeps both X-Log values in order.
  EXPECT_EQ(resp.header.Values("x-log"), (std::vector<std::string>{"one", "two"}));
  std::string text;
  ASSERT_FALSE(io::ReadAll(*resp.body, text));
  EXPECT_EQ(text, R"({"a":1})");

  EXPECT_EQ(seen.rfind("POST /p/a%2Fb?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nUser-Agent: " + UserAgent() + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // RoundTrip blanks these two headers because the request did not set them.
  EXPECT_EQ(seen.find("Accept:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
  // The last 11 bytes are the 4-byte blank line that ends the headers plus the 7-byte body, so
  // nothing follows the body.
  EXPECT_EQ(seen.substr(seen.size() - 11), "\r\n\r\nk=v&x=1");

  // A POST without a body or content type announces 0 and names no type.
  ASSERT_FALSE(cl.PostEx(nullptr, srv.URL() + "/e", resp));
  EXPECT_NE(seen.find("\r\nContent-Length: 0\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Content-Type"), std::string::npos) << seen;
}

TEST(CurlTransport, ReusesConnectionsAcrossRequestsAndThreads) {
  RawServer srv([](const std::string&) { return ok(); });
  Client cl(transport());
  // Each call hands its handle back to the pool and the next call takes it again, so all 20 share
  // one connection.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(cl.Call(nullptr, nullptr, srv.URL() + "/x"));
  EXPECT_EQ(srv.connections(), 1);

  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 25; i++)
        if (cl.Call(nullptr, nullptr, srv.URL() + "/y")) failures++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  // 120 = 20 sequential calls + 4 threads × 25 calls.
  EXPECT_EQ(srv.answered(), 120);
  // At most one connection per thread that ran at the same time.
  EXPECT_LE(srv.connections(), 5);
}

TEST(CurlTransport, ReplyFrames) {
  RawServer srv([](const std::string& req) -> RawServer::Answer {
    if (req.find(" /chunked ") != std::string::npos)
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n"};
    if (req.find(" /nocontent ") != std::string::npos) return {"HTTP/1.1 204 No Content\r\n\r\n"};
    return {"HTTP/1.1 200 OK\r\n\r\n{\"a\":2}", true};  // ends when the connection closes
  });
  Client cl(transport());
  for (std::string path : {"/chunked", "/nocontent", "/eof"}) {
    SCOPED_TRACE(path);
    Response resp;
    ASSERT_FALSE(cl.PostEx(nullptr, srv.URL() + path, resp));
    std::string text;
    ASSERT_FALSE(io::ReadAll(*resp.body, text));
    if (path == "/nocontent") {
      EXPECT_EQ(resp.contentLength, 0);
      EXPECT_EQ(text, "");
    } else {
      // Neither the chunked reply nor the reply ending at close announces a length.
      EXPECT_EQ(resp.contentLength, -1);
      EXPECT_EQ(text.substr(0, 5), "{\"a\":");
    }
  }
}

TEST(CurlTransport, BadRepliesAndBrokenConnections) {
  // 17 << 20 is 17825792 bytes, above the 16777216-byte reply cap.
  const std::string huge(17 << 20, ' ');
  RawServer srv([&](const std::string& req) -> RawServer::Answer {
    if (req.find(" /lying ") != std::string::npos)
      return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":1}", true};
    if (req.find(" /huge ") != std::string::npos)
      return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge, true};
    if (req.find(" /reset ") != std::string::npos)
      return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"a\":", false, true};
    if (req.find(" /garbage ") != std::string::npos) return {"SPDY nonsense\r\n\r\n", true};
    return ok();
  });
  Client cl(transport());
  struct Case {
    std::string path, want;
  };
  // An empty want matches any message, so for those cases only the failure and its prefix are
  // checked.
  for (const auto& c : std::vector<Case>{{"/lying", "transfer closed with 93 bytes remaining"},
                                         {"/huge", "reply body larger than 16777216 bytes"},
                                         {"/reset", ""},
                                         {"/garbage", ""}}) {
    SCOPED_TRACE(c.path);
    error err = cl.Call(nullptr, nullptr, srv.URL() + c.path);
    ASSERT_TRUE(err);
    // Client puts the method and URL in front of the transport's message.
    EXPECT_EQ(err.Error().rfind("Post \"" + srv.URL() + c.path + "\": ", 0), 0u) << err.Error();
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
  }
  // The transport is still usable afterwards.
  EXPECT_FALSE(cl.Call(nullptr, nullptr, srv.URL() + "/fine"));
}

TEST(CurlTransport, ShortBodyIsNeverSentAsComplete) {
  RawServer srv([](const std::string&) { return ok(); });
  Client cl(transport());
  io::StringReader body("abcd");
  // Only 4 of the 10 announced bytes exist. readBody aborts at the end of input, so the server
  // never gets a whole request and answers none.
  error err = cl.CallWith(nullptr, nullptr, srv.URL() + "/short", "application/octet-stream", &body, 10);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("request body ended after 4 of 10 announced bytes"), std::string::npos) << err.Error();
  EXPECT_EQ(srv.answered(), 0);

  // A reader that fails passes its error up.
  struct Broken : io::Reader {
    // Fails with no bytes, so readBody stores this error as the failure and it arrives unchanged
    // after Client's prefix.
    io::Result Read(std::span<char>) override { return {0, errors::New("disk on fire")}; }
  } broken;
  err = cl.CallWith(nullptr, nullptr, srv.URL() + "/broken", "application/octet-stream", &broken, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Post \"" + srv.URL() + "/broken\": disk on fire");
}

TEST(CurlTransport, ResponseHeaderTimeout) {
  RawServer srv([](const std::string&) {
    // 600 ms is far beyond the 100 ms limit below, so the error comes from onProgress, not from
    // the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return ok();
  });
  // 5-second connect limit, and 100 ms for the status line once the upload is done.
  Client slow(NewTransportTimeout(std::chrono::seconds(5), std::chrono::milliseconds(100)));
  error err = slow.Call(nullptr, nullptr, srv.URL() + "/slow");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("timeout awaiting response headers"), std::string::npos) << err.Error();
  // Without a limit the same reply arrives.
  EXPECT_FALSE(Client(transport()).Call(nullptr, nullptr, srv.URL() + "/slow"));
}

TEST(CurlTransport, ConnectionRefusedAndHeaderInjection) {
  int port;
  {
    RawServer gone([](const std::string&) { return ok(); });
    // The port is read before the server goes out of scope at the end of this block, and the call
    // below is expected to fail on it.
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  Client cl(transport());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stat/x";
  error err = cl.Call(nullptr, nullptr, url);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("Post \"" + url + "\": ", 0), 0u) << err.Error();

  Request req;
  req.url = url;
  // The CR LF would start an extra Authorization line. validHeaderText rejects it before any
  // handle is taken.
  req.header.Set("X-Evil", "a\r\nAuthorization: b");
  Response resp;
  err = cl.Do(nullptr, req, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("invalid header field value"), std::string::npos) << err.Error();
}

}  // namespace
}  // namespace ostrel::rpc
