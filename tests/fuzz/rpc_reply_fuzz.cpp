// Reply handling of the RPC client: a scripted transport answers every
// request with a reply the input describes (status, Location, Content-Type,
// X-Log, X-Reqid, announced length and body, read back in short pieces), so
// redirects, error replies and the decoding of result records all see hostile
// replies. The requests go through the signing transport: no request that a
// redirect led to another origin may carry the access token, and the secret
// key never appears in any request.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/auth/auth.h"
#include "api/resumable/io/resumable.h"
#include "api/rs/rs.h"
#include "bytes/reader.h"
#include "rpc/client.h"
#include "rpc/url.h"

namespace rpc = ostrel::rpc;
namespace io = ostrel::io;

namespace {

constexpr const char* kSecret = "fuzz-secret-key-0123456789";
constexpr const char* kFirstURL = "http://127.0.0.1:9000/stat/abc?x=1";

class BodyReader : public io::ReadCloser {
 public:
  BodyReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  io::Result Read(std::span<char> buf) override {
    if (closed_) std::abort();  // read after close
    if (off_ == s_.size()) return {0, io::ErrEOF};
    size_t n = std::min({step_, buf.size(), s_.size() - off_});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }
  ostrel::error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
  bool closed_ = false;
};

const int kStatuses[] = {200, 204, 301, 302, 303, 307, 308, 298, 400, 401, 404, 500, 503, 579, 612, 614, 701};
const char* kLocations[] = {"/other", "http://127.0.0.1:9000/again", "http://127.0.0.1:9001/port",
                            "https://127.0.0.1:9000/tls", "http://elsewhere.test/x", "//elsewhere.test/y",
                            "?q=2", "HTTP://127.0.0.1:9000/case", "http://127.0.0.1:9000@elsewhere.test/z",
                            "ftp://127.0.0.1/", "http://[::1]:9000/v6"};
const char* kTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain", ""};
const char* kBodies[] = {"{\"error\":\"no such file or directory\"}", "{\"hash\":\"h\",\"fsize\":12,\"putTime\":1}",
                         "[{\"code\":200,\"data\":{\"hash\":\"x\"}},{\"code\":612,\"error\":\"gone\"}]",
                         "{\"ctx\":\"c\",\"crc32\":4294967295,\"offset\":4194304,\"host\":\"http://up\"}", "", "null",
                         "{\"fsize\":1e400}", "[[[[[[[[", "{\"error\":\"\\ud800\"}"};

class Scripted : public rpc::Transport {
 public:
  explicit Scripted(FuzzedDataProvider& in) : in_(in) {}

  ostrel::error RoundTrip(rpc::Request& req, rpc::Response& resp) override {
    if (++calls_ > 11) std::abort();  // at most ten redirects are followed
    rpc::URL u, first;
    if (rpc::ParseURL(req.url, u) || rpc::ParseURL(kFirstURL, first)) std::abort();
    leftOrigin_ = leftOrigin_ || u.Origin() != first.Origin();
    bool signed_ = req.header.Has("Authorization");
    if (leftOrigin_ && signed_) std::abort();
    if (!echoed_) {
      for (const auto& [name, value] : req.header.Fields())
        if (value.find(kSecret) != std::string::npos) std::abort();
      if (req.url.find(kSecret) != std::string::npos) std::abort();
    }

    if (in_.ConsumeBool()) return ostrel::errors::New("connection refused");
    resp.statusCode = in_.ConsumeBool() ? kStatuses[in_.ConsumeIntegralInRange<size_t>(0, std::size(kStatuses) - 1)]
                                        : in_.ConsumeIntegralInRange<int>(-1, 1000);
    if (in_.ConsumeBool())
      resp.header.Add("Location", in_.ConsumeBool() ? kLocations[in_.ConsumeIntegralInRange<size_t>(0, std::size(kLocations) - 1)]
                                                    : in_.ConsumeRandomLengthString(40));
    resp.header.Add("Content-Type", in_.ConsumeBool() ? kTypes[in_.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]
                                                      : in_.ConsumeRandomLengthString(30));
    for (size_t n = in_.ConsumeIntegralInRange<size_t>(0, 3); n > 0; n--) resp.header.Add("X-Log", in_.ConsumeRandomLengthString(20));
    if (in_.ConsumeBool()) resp.header.Add("X-Reqid", in_.ConsumeRandomLengthString(20));
    std::string body = in_.ConsumeBool() ? kBodies[in_.ConsumeIntegralInRange<size_t>(0, std::size(kBodies) - 1)]
                                         : in_.ConsumeRandomLengthString(200);
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: resp.contentLength = -1; break;
      case 1: resp.contentLength = 0; break;
      case 2: resp.contentLength = int64_t(body.size()); break;
      default: resp.contentLength = in_.ConsumeIntegral<int64_t>();
    }
    // A reply may quote anything, the secret key included; only what the
    // client sends and says by itself is checked for it.
    for (const auto& [name, value] : resp.header.Fields())
      echoed_ = echoed_ || value.find(kSecret) != std::string::npos;
    echoed_ = echoed_ || body.find(kSecret) != std::string::npos;
    resp.body = std::make_unique<BodyReader>(std::move(body), in_.ConsumeIntegralInRange<size_t>(1, 64));
    return {};
  }
  bool echoed() const { return echoed_; }

 private:
  FuzzedDataProvider& in_;
  int calls_ = 0;
  bool leftOrigin_ = false;
  bool echoed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto scripted = std::make_shared<Scripted>(in);
  rpc::Client client(std::make_shared<ostrel::auth::Transport>(ostrel::auth::Mac{"fuzz-access", kSecret}, scripted));

  const int kind = in.ConsumeIntegralInRange<int>(0, 5);
  const bool withBody = in.ConsumeBool();
  std::string form = "op=stat&key=a";
  ostrel::bytes::Reader body(form);
  io::Reader* b = withBody ? &body : nullptr;
  const char* type = "application/x-www-form-urlencoded";
  const int32_t len = withBody ? int32_t(form.size()) : 0;

  ostrel::error err;
  switch (kind) {
    case 0: {
      rpc::json::Value v;
      err = client.CallWith(nullptr, v, kFirstURL, type, b, len);
      break;
    }
    case 1: {
      ostrel::rs::Entry e;
      err = client.CallWith(nullptr, e, kFirstURL, type, b, len);
      break;
    }
    case 2: {
      std::vector<ostrel::rs::BatchStatItemRet> items;
      err = client.CallWith(nullptr, items, kFirstURL, type, b, len);
      break;
    }
    case 3: {
      std::vector<ostrel::rs::BatchItemRet> items;
      err = client.CallWith(nullptr, items, kFirstURL, type, b, len);
      break;
    }
    case 4: {
      ostrel::resumable::BlkputRet r;
      err = client.CallWith(nullptr, r, kFirstURL, type, b, len);
      break;
    }
    default:
      err = client.CallWith(nullptr, nullptr, kFirstURL, type, b, len);
  }
  if (err && !scripted->echoed()) {
    std::string text = err.Error();
    if (text.find(kSecret) != std::string::npos) std::abort();
    if (err.HasDetail() && err.ErrorDetail().find(kSecret) != std::string::npos) std::abort();
    if (const auto* info = err.As<rpc::ErrorInfo>()) (void)info->ErrorDetail();
  }
  return 0;
}
