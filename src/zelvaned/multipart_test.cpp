/*
 * Tests the streaming multipart reader against a three-part form body. Recorder collects what the
 * reader hands on, FormBody builds the body as a client writes it, and ExpectForm checks the
 * recorded parts. The body is fed split at every position, byte by byte, and whole. Further tests
 * cover refused framing, variants that must be accepted, and boundary extraction from a
 * Content-Type.
 */
#include "zelvaned/multipart.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::zelvaned {
namespace {

// Records what the reader hands on, one entry per part.
struct Recorder : PartReceiver {
  struct Part {
    PartHeader header;
    std::string content;
  };
  std::vector<Part> parts;
  bool OnPartBegin(const PartHeader& h) override {
    // Each part opens a new entry, and data always goes to the last one, which relies on
    // OnPartBegin coming before any OnPartData.
    parts.push_back({h, ""});
    return true;
  }
  bool OnPartData(const char* d, size_t n) override {
    parts.back().content.append(d, n);
    return true;
  }
  bool OnPartEnd() override { return true; }
};

// 60 bytes, inside the 70-byte limit, so each delimiter "\r\n--" plus boundary is 64 bytes.
const std::string kBoundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// A body as the client writes it: fields, then the file part, then the close.
std::string FormBody(const std::string& content) {
  std::string b = "--" + kBoundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"token\"\r\n\r\nak:sig:pol";
  b += "\r\n--" + kBoundary + "\r\n";
  // This field's content holds quotes and a backslash verbatim; only the quoted filename below
  // escapes them.
  b += "Content-Disposition: form-data; name=\"key\"\r\n\r\na \"q\" \\ key";
  b += "\r\n--" + kBoundary + "\r\n";
  // The escaped filename must decode to the same text as the key field's content, as ExpectForm
  // checks.
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\" \\\\ key\"\r\n";
  b += "Content-Type: text/plain\r\n\r\n";
  b += content;
  // The close ends in CRLF, which the reader consumes as epilogue.
  b += "\r\n--" + kBoundary + "--\r\n";
  return b;
}

void ExpectForm(const Recorder& r, const std::string& content) {
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].header.name, "token");
  EXPECT_EQ(r.parts[0].content, "ak:sig:pol");
  EXPECT_EQ(r.parts[1].content, "a \"q\" \\ key");
  EXPECT_EQ(r.parts[2].header.name, "file");
  EXPECT_TRUE(r.parts[2].header.hasFilename);
  EXPECT_EQ(r.parts[2].header.filename, "a \"q\" \\ key");
  EXPECT_EQ(r.parts[2].header.contentType, "text/plain");
  EXPECT_EQ(r.parts[2].content, content);
}

TEST(MultipartReader, SameResultWhereverTheBodyIsSplit) {
  // Content that looks like the start of a delimiter, and a trailing CR.
  const std::string content = "line\r\n--" + kBoundary.substr(0, 30) + "\r\n-\r";
  const std::string body = FormBody(content);
  for (size_t cut1 = 0; cut1 <= body.size(); cut1++) {
    // cut2 equals cut1 (an empty middle Feed), lies one byte later, or lies 61 bytes later, close
    // to the 64-byte delimiter length; min keeps both cuts inside the body.
    for (size_t cut2 : {cut1, std::min(body.size(), cut1 + 1), std::min(body.size(), cut1 + 61)}) {
      Recorder r;
      MultipartReader reader(kBoundary, &r);
      ASSERT_TRUE(reader.Feed(body.data(), cut1));
      ASSERT_TRUE(reader.Feed(body.data() + cut1, cut2 - cut1));
      ASSERT_TRUE(reader.Feed(body.data() + cut2, body.size() - cut2)) << reader.error();
      ASSERT_TRUE(reader.Finish()) << "cut at " << cut1 << "," << cut2 << ": " << reader.error();
      ExpectForm(r, content);
    }
  }
}

TEST(MultipartReader, ByteByByteAndEmptyContent) {
  // Empty content means the file part gets no OnPartData call. 100000 bytes fed one at a time
  // exercise the held-back tail on every Feed.
  for (const std::string& content : {std::string(), std::string(100000, 'z')}) {
    const std::string body = FormBody(content);
    Recorder r;
    MultipartReader reader(kBoundary, &r);
    for (char c : body) ASSERT_TRUE(reader.Feed(&c, 1)) << reader.error();
    ASSERT_TRUE(reader.Finish());
    ExpectForm(r, content);
  }
}

TEST(MultipartReader, RefusesBrokenFraming) {
  const std::string open = "--" + kBoundary + "\r\n";
  const std::string close = "\r\n--" + kBoundary + "--\r\n";
  const std::string disp = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"preamble", "junk\r\n" + open + disp + "x" + close},
      {"no closing boundary", open + disp + "x"},
      {"closing boundary cut", open + disp + "x\r\n--" + kBoundary + "-"},
      {"no parts", "--" + kBoundary + "--\r\n"},
      {"no disposition", open + "Content-Type: a/b\r\n\r\nx" + close},
      {"disposition without name", open + "Content-Disposition: form-data; filename=\"a\"\r\n\r\nx" + close},
      {"not form-data", open + "Content-Disposition: attachment; name=\"f\"\r\n\r\nx" + close},
      {"unterminated quote", open + "Content-Disposition: form-data; name=\"f\r\n\r\nx" + close},
      {"folded header", open + "Content-Disposition: form-data;\r\n name=\"f\"\r\n\r\nx" + close},
      {"header line without colon", open + disp.substr(0, disp.size() - 2) + "oops\r\n\r\nx" + close},
      {"boundary line with garbage", "--" + kBoundary + "x\r\n" + disp + "x" + close},
      {"header too long", open + "X-Long: " + std::string(MultipartReader::kMaxHeaderBytes, 'a') + "\r\n" + disp + close},
  };
  for (const auto& c : cases) {
    Recorder r;
    MultipartReader reader(kBoundary, &r);
    // Feed alone succeeds for bodies that are only truncated, so Finish is needed to catch a
    // missing close.
    bool ok = reader.Feed(c.body.data(), c.body.size()) && reader.Finish();
    EXPECT_FALSE(ok) << c.what;
    // Each refusal must come from the reader itself, not from a receiver, so error() must be set.
    EXPECT_FALSE(reader.error().empty()) << c.what;
  }
}

TEST(MultipartReader, AcceptsWhatRfc2046Allows) {
  // Transport padding after a boundary, a close without CRLF, an epilogue,
  // case-insensitive header names and an unquoted name.
  std::string body = "--" + kBoundary + " \t\r\ncontent-disposition: FORM-DATA; name=f\r\n\r\nx\r\n--" + kBoundary +
                     "--";
  Recorder r;
  MultipartReader reader(kBoundary, &r);
  ASSERT_TRUE(reader.Feed(body.data(), body.size()));
  std::string epilogue = "\r\nanything";
  ASSERT_TRUE(reader.Feed(epilogue.data(), epilogue.size()));
  ASSERT_TRUE(reader.Finish()) << reader.error();
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].header.name, "f");
  EXPECT_EQ(r.parts[0].content, "x");
}

TEST(MultipartReader, BoundaryFromContentType) {
  std::string why;
  EXPECT_EQ(MultipartReader::BoundaryOf("multipart/form-data; boundary=" + kBoundary, &why), kBoundary);
  // A quoted boundary may contain a space, and the media type matches in any case.
  EXPECT_EQ(MultipartReader::BoundaryOf("Multipart/Form-Data;boundary=\"a b\"", &why), "a b");
  for (const char* bad : {"multipart/mixed; boundary=x", "multipart/form-data", "multipart/form-data; boundary=",
                          "text/plain; boundary=x", "multipart/form-data; boundary=\"a\\\"b\""}) {
    // The last case decodes to a"b, and a quote is not a boundary character.
    EXPECT_EQ(MultipartReader::BoundaryOf(bad, &why), "") << bad;
  }
  // 71 bytes is one over the limit.
  EXPECT_EQ(MultipartReader::BoundaryOf("multipart/form-data; boundary=" + std::string(71, 'a'), &why), "");
}

}  // namespace
}  // namespace ostrel::zelvaned
