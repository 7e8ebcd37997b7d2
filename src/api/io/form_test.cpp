/*
 * Checks the exact multipart bytes that Put2 sends, along with its length checks and reply
 * handling. A recording transport captures each request, and the random boundary is read back from
 * the Content-Type and substituted into the expected bodies. FormTest points conf::UP_HOST at a
 * fixed test URL and restores it afterwards, so each test sees the same URL.
 */
#include "api/io/form.h"

#include <gtest/gtest.h>

#include "api/conf/conf.h"
#include "rpc/testing/recording.h"

namespace ostrel::form {
namespace {

using rpc::testing::Canned;
using rpc::testing::Recorded;
using rpc::testing::RecordingTransport;

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = conf::UP_HOST;
    conf::UP_HOST = "http://up.test";
  }
  void TearDown() override { conf::UP_HOST = saved_; }

 private:
  std::string saved_;
};

// The expected body with the boundary B filled in afterwards.
std::string withBoundary(std::string text, const std::string& b) {
  // Replaces every "{B}", since each expected body holds several.
  for (size_t p; (p = text.find("{B}")) != std::string::npos;) text.replace(p, 3, b);
  return text;
}

TEST_F(FormTest, MultipartBodies) {
  struct Case {
    std::string name, key, content;
    PutExtra extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain with type", "a/b.txt", "hello", {{}, "text/plain"},
       "--{B}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\na/b.txt"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a/b.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nhello\r\n--{B}--\r\n"},
      {"quotes and backslashes", "say \"hi\"\\x", "", {},
       "--{B}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nsay \"hi\"\\x"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"say \\\"hi\\\"\\\\x\"\r\n"
       "\r\n\r\n--{B}--\r\n"},
      {"empty key", "", "x", {},
       "--{B}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"filename\"\r\n"
       "\r\nx\r\n--{B}--\r\n"},
      {"line breaks in the key", "a\r\nb", "x", {},
       "--{B}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\na\r\nb"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%0D%0Ab\"\r\n"
       "\r\nx\r\n--{B}--\r\n"},
      {"crc off despite a value", "k", "x", {{}, "", 5, 0},
       "--{B}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k\"\r\n"
       "\r\nx\r\n--{B}--\r\n"},
      {"params and a crc with the top bit", "k", "x", {{{"x:a\"", "1"}, {"x:b", "2"}}, "", 0xFFFFFFF0u, 2},
       "--{B}\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"x:a\\\"\"\r\n\r\n1"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"x:b\"\r\n\r\n2"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"crc32\"\r\n\r\n4294967280"
       "\r\n--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k\"\r\n"
       "\r\nx\r\n--{B}--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<RecordingTransport>();
    io::StringReader data(c.content);
    ASSERT_FALSE(Put2(rpc::Client(rec), nullptr, nullptr, "ak:sig:pol", c.key, data,
                      static_cast<int64_t>(c.content.size()), &c.extra));
    auto r = rec->requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].url, "http://up.test");
    // The upload token travels in the body, so the request carries no Authorization header.
    EXPECT_FALSE(r[0].header.Has("Authorization"));
    std::string ct = r[0].header.Get("Content-Type");
    ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
    // 30 is the length of "multipart/form-data; boundary=".
    std::string b = ct.substr(30);
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    EXPECT_EQ(r[0].body, withBoundary(c.want, b));
    // The announced length must equal the bytes actually sent.
    EXPECT_EQ(r[0].contentLength, static_cast<int64_t>(r[0].body.size()));
  }
}

TEST_F(FormTest, BoundariesDiffer) {
  Multipart a, b;
  ASSERT_FALSE(buildMultipart("t", "k", {}, a));
  ASSERT_FALSE(buildMultipart("t", "k", {}, b));
  EXPECT_NE(a.boundary, b.boundary);
}

TEST_F(FormTest, ContentOfTheWrongLengthIsNeverCompleted) {
  auto rec = std::make_shared<RecordingTransport>();
  io::StringReader shortData("abc");
  // The error text is the reader's message wrapped with the method and URL.
  error err = Put2(rpc::Client(rec), nullptr, nullptr, "t", "k", shortData, 10, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Post \"http://up.test\": content ended after 3 of 10 bytes");
  io::StringReader longData("abcdef");
  err = Put2(rpc::Client(rec), nullptr, nullptr, "t", "k", longData, 3, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Post \"http://up.test\": content is longer than the announced 3 bytes");
  PutExtra bad{{}, "text/plain\r\nX-Evil: 1"};
  io::StringReader data("abc");
  err = Put2(rpc::Client(rec), nullptr, nullptr, "t", "k", data, 3, &bad);
  ASSERT_TRUE(err);
  // rec is shared by all three calls, so this one check covers each of them.
  EXPECT_TRUE(rec->requests().empty());
}

TEST_F(FormTest, ReplyHandling) {
  auto rec = std::make_shared<RecordingTransport>([](const Recorded&) {
    return Canned{614, {{"Content-Type", "application/json"}}, R"({"error":"file exists"})"};
  });
  io::StringReader data("abc");
  error err = Put2(rpc::Client(rec), nullptr, nullptr, "t", "k", data, 3, nullptr);
  ASSERT_NE(err.As<rpc::ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, 614);
  // The reply's "error" field becomes the error text, and its status becomes Code.
  EXPECT_EQ(err.Error(), "file exists");
}

}  // namespace
}  // namespace ostrel::form
