/*
 * Builds and sends a form upload. buildMultipart checks the MIME type and field names, then writes
 * every part before the content into head and the closing boundary into tail, using a fresh random
 * boundary. Put2 streams head, then the caller's data through ExactReader, then tail, all through
 * ChainReader. The Content-Length is computed up front as head plus size plus tail. ExactReader
 * makes the streamed body fail instead of disagreeing with that length.
 */
#include "api/io/form.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "api/conf/conf.h"
#include "fmt/fmt.h"

namespace ostrel::form {

namespace {

std::string randomBoundary() {
  // 30 random bytes become 60 lowercase hex characters.
  std::array<unsigned char, 30> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Without the CSPRNG any unpredictable-enough value still frames the body.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Quotes and backslashes escaped, as in a quoted header parameter.
std::string escapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// NUL is rejected along with CR and LF.
bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos; }

void writeField(std::string& buf, const std::string& boundary, const std::string& name, const std::string& value) {
  // Only the first field omits the leading CRLF, because each later delimiter also ends the
  // previous value.
  buf += buf.empty() ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
  buf += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
  buf += value;
}

// Yields exactly size bytes of r and fails when r ends early or holds more,
// so a file that changed size is never stored as if complete.
class ExactReader : public io::Reader {
 public:
  ExactReader(io::Reader& r, int64_t size) : r_(r), left_(size), size_(size) {}
  io::Result Read(std::span<char> buf) override {
    // Once size bytes have been given, a single probe byte tells an exact stream from a longer
    // one. checked_ keeps that probe to one.
    if (left_ == 0) {
      if (!checked_) {
        checked_ = true;
        char probe;
        auto [n, err] = io::ReadFull(r_, std::span<char>(&probe, 1));
        // For example, with size 3 and data "abcdef", the probe reads "d" and the read fails.
        if (n > 0) return {0, errors::New(fmt::Format("content is longer than the announced %d bytes", size_))};
        if (err && !(err == io::ErrEOF)) return {0, err};
      }
      return {0, io::ErrEOF};
    }
    // Never asks for more than is left, so bytes beyond size are not consumed here.
    if (buf.size() > static_cast<uint64_t>(left_)) buf = buf.first(static_cast<size_t>(left_));
    auto [n, err] = r_.Read(buf);
    left_ -= static_cast<int64_t>(n);
    // For example, with size 10 and data "abc", left_ is 7 at EOF and the error reads "content
    // ended after 3 of 10 bytes".
    if (err == io::ErrEOF && left_ > 0)
      return {n, errors::New(fmt::Format("content ended after %d of %d bytes", size_ - left_, size_))};
    if (err == io::ErrEOF) err = {};
    return {n, err};
  }

 private:
  io::Reader& r_;
  int64_t left_, size_;
  bool checked_ = false;
};

// Reads the readers one after the other.
class ChainReader : public io::Reader {
 public:
  explicit ChainReader(std::vector<io::Reader*> rs) : rs_(std::move(rs)) {}
  io::Result Read(std::span<char> buf) override {
    while (i_ < rs_.size()) {
      auto [n, err] = rs_[i_]->Read(buf);
      if (err == io::ErrEOF) {
        i_++;
        // Bytes delivered together with EOF are returned without the EOF, so the caller goes on to
        // the next reader.
        if (n > 0) return {n, {}};
        continue;
      }
      return {n, err};
    }
    return {0, io::ErrEOF};
  }

 private:
  std::vector<io::Reader*> rs_;
  size_t i_ = 0;
};

}  // namespace

std::string escapeFileName(const std::string& key) {
  std::string out;
  // An empty key is named "filename". Quotes and backslashes get a backslash, while CR and LF are
  // percent-encoded because escaping cannot make them harmless in a header.
  for (char c : key.empty() ? std::string("filename") : key) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

error buildMultipart(const std::string& uptoken, const std::string& key, const PutExtra& extra, Multipart& out) {
  if (hasLineBreak(extra.MimeType)) return errors::New(fmt::Format("invalid MIME type %q", extra.MimeType));
  // Only names are checked; values go into part bodies, where line breaks are allowed.
  for (const auto& [name, value] : extra.Params)
    if (hasLineBreak(name)) return errors::New(fmt::Format("invalid form field name %q", name));
  out.boundary = randomBoundary();
  out.head.clear();
  writeField(out.head, out.boundary, "token", uptoken);
  writeField(out.head, out.boundary, "key", key);
  // std::map yields the fields in name order.
  for (const auto& [name, value] : extra.Params) writeField(out.head, out.boundary, name, value);
  // The value is written in decimal as unsigned, so 0xFFFFFFF0 becomes "4294967280".
  if (extra.CheckCrc != 0) writeField(out.head, out.boundary, "crc32", std::to_string(extra.Crc32));
  out.head += "\r\n--" + out.boundary + "\r\n";
  out.head += fmt::Format("Content-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n", escapeFileName(key));
  if (!extra.MimeType.empty()) out.head += "Content-Type: " + extra.MimeType + "\r\n";
  out.head += "\r\n";
  out.tail = fmt::Format("\r\n--%s--\r\n", out.boundary);
  return {};
}

error Put2(const rpc::Client& c, rpc::Logger* l, rpc::Ret ret, const std::string& uptoken, const std::string& key,
           io::Reader& data, int64_t size, const PutExtra* extra) {
  static const PutExtra none;
  // A negative size would make the computed length and ExactReader meaningless, so it is refused
  // before anything is built.
  if (size < 0) return errors::New(fmt::Format("invalid content length %d", size));
  Multipart mp;
  if (error err = buildMultipart(uptoken, key, extra ? *extra : none, mp)) return err;
  io::StringReader head(mp.head), tail(mp.tail);
  ExactReader content(data, size);
  ChainReader body({&head, &content, &tail});
  // This must match what ChainReader yields. ExactReader enforces the middle term.
  int64_t length = static_cast<int64_t>(mp.head.size()) + size + static_cast<int64_t>(mp.tail.size());
  return c.CallWith64(l, ret, conf::UP_HOST, "multipart/form-data; boundary=" + mp.boundary, &body, length);
}

error Put2(rpc::Logger* l, rpc::Ret ret, const std::string& uptoken, const std::string& key, io::Reader& data,
           int64_t size, const PutExtra* extra) {
  return Put2(rpc::DefaultClient(), l, ret, uptoken, key, data, size, extra);
}

}  // namespace ostrel::form
