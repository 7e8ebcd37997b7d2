// The libcurl transport. Easy handles are pooled and reused across requests
// and threads: each keeps its own connection cache, so a handle that goes back
// to the pool keeps its idle connections for the next request. DNS results and
// TLS sessions are shared between handles. Reply bodies are collected in
// memory up to a limit; every reply of this service is a small JSON text.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "bytes/reader.h"
#include "fmt/fmt.h"
#include "rpc/client.h"

namespace ostrel::rpc {

namespace {

// Cap on a collected reply body. 16 << 20 is 16777216 bytes, and onBody aborts the exchange as
// soon as appending a chunk would pass it.
constexpr size_t kMaxReplyBody = 16 << 20;
// The most idle easy handles release keeps. A handle returned past this count is cleaned up
// together with its connection cache.
constexpr size_t kMaxIdleHandles = 32;
// Used both as the TCP keep-alive idle time and as the probe interval.
constexpr long kKeepAliveSeconds = 30;
constexpr long kUploadBufferSize = 512 * 1024;

// Runs curl_global_init once per process, before the first share or easy handle exists. The
// constructor calls it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A reply body held in memory.
class ReplyBody : public io::ReadCloser {
 public:
  // data_ is declared before r_, so it is filled first and r_ reads from the string this object
  // owns.
  explicit ReplyBody(std::string data) : data_(std::move(data)), r_(std::string_view(data_)) {}
  io::Result Read(std::span<char> buf) override { return r_.Read(buf); }
  error Close() override { return {}; }

 private:
  std::string data_;
  bytes::Reader r_;
};

// Rejects CR, LF and NUL. Any of these would end the header line early and let the rest of the
// value start a new header.
bool validHeaderText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// A name needs at least one byte, and every byte must be printable ASCII other than space and
// colon. Control bytes, DEL and bytes above 127 fail.
bool validHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == ':' || c >= 127) return false;
  return true;
}

// Leading spaces and tabs are cut. Trailing ones are cut as well, together with the CR LF that
// ends each header line curl passes to onHeader.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(b, e - b));
}

// The state of one exchange, shared with the callbacks.
struct Exchange {
  // The request body, not owned. Null means nothing is uploaded.
  io::Reader* body = nullptr;
  int64_t announced = 0;  // -1: unknown (chunked)
  // Bytes handed to curl so far. seekBody resets it to 0 on a rewind.
  int64_t sent = 0;
  error pending;  // an error the reader returned together with bytes
  error failure;  // why the exchange was aborted from a callback

  Header header;
  // Set by the first status line. Once it is true, onProgress stops timing.
  bool sawStatus = false;
  std::string reply;
  size_t limit = kMaxReplyBody;

  // Zero disables the response-header timeout.
  std::chrono::milliseconds respTimeout{0};
  bool uploadDone = false;
  std::chrono::steady_clock::time_point uploadDoneAt;
};

// curl's read callback. It fills buf from the request body and returns the byte count, 0 at the
// end of the body, or CURL_READFUNC_ABORT after storing the reason in failure.
size_t readBody(char* buf, size_t size, size_t nitems, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (!x->body) return 0;
  size_t want = size * nitems;
  if (x->announced >= 0) {
    int64_t left = x->announced - x->sent;
    if (left <= 0) return 0;
    // Clamps the read to what is left of the announced length. Example: announced 10, sent 8 and a
    // 16384-byte buffer give want 2.
    want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
  }
  // A reader may return neither bytes nor an error. After 100 such reads in one call, the body
  // counts as stuck.
  for (int spins = 0; spins < 100; spins++) {
    error err = x->pending;
    size_t n = 0;
    if (!err) {
      auto r = x->body->Read(std::span<char>(buf, want));
      n = r.n;
      err = r.err;
    }
    x->pending = {};
    // The bytes go out now. An error that came with them waits in pending and is handled at the
    // start of the next call, before any further read.
    if (n > 0) {
      x->sent += static_cast<int64_t>(n);
      x->pending = err;
      return n;
    }
    if (err == io::ErrEOF) {
      // A body ending short of its announced length must abort, because returning 0 would finish
      // the upload below the Content-Length already sent. Example: 4 of 10 bytes gives the message
      // below.
      if (x->announced >= 0 && x->sent < x->announced) {
        x->failure = errors::New(
            fmt::Format("request body ended after %d of %d announced bytes", x->sent, x->announced));
        return CURL_READFUNC_ABORT;
      }
      return 0;
    }
    if (err) {
      x->failure = err;
      return CURL_READFUNC_ABORT;
    }
  }
  x->failure = errors::New("request body yields no bytes");
  return CURL_READFUNC_ABORT;
}

// curl's seek callback, used when curl must send the body again. Only a rewind to offset 0 is
// supported, done through RewindBody, and the counters restart to match.
int seekBody(void* p, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(p);
  if (offset != 0 || origin != SEEK_SET || !x->body) return CURL_SEEKFUNC_CANTSEEK;
  if (RewindBody(x->body)) return CURL_SEEKFUNC_CANTSEEK;
  x->sent = 0;
  x->pending = {};
  return CURL_SEEKFUNC_OK;
}

size_t onHeader(char* buf, size_t size, size_t nitems, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t n = size * nitems;
  std::string_view line(buf, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply's headers are dropped.
    x->header.Clear();
    x->sawStatus = true;
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, are skipped. Repeated names
  // keep each of their values in order.
  if (colon != std::string_view::npos && colon > 0) x->header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return n;
}

size_t onBody(char* buf, size_t size, size_t nitems, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t n = size * nitems;
  // Accepting fewer bytes than given makes curl end the transfer with a write error. failure then
  // gives RoundTrip the real reason.
  if (x->reply.size() + n > x->limit) {
    x->failure = errors::New(fmt::Format("reply body larger than %d bytes", x->limit));
    return 0;
  }
  x->reply.append(buf, n);
  return n;
}

// curl's transfer-info callback, called periodically during the transfer. Returning nonzero aborts
// it.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(p);
  if (x->respTimeout.count() <= 0 || x->sawStatus) return 0;
  auto now = std::chrono::steady_clock::now();
  // The upload counts as done when there is no body, when curl reports all of ultotal sent, or
  // when readBody has sent the announced length. The moment is recorded once.
  if (!x->uploadDone && (!x->body || (ultotal > 0 && ulnow >= ultotal) || (x->announced >= 0 && x->sent >= x->announced))) {
    x->uploadDone = true;
    x->uploadDoneAt = now;
  }
  // Example: with respTimeout 100 ms and the upload done at time t, the first call after t + 100
  // ms aborts if no status line has come.
  if (x->uploadDone && now - x->uploadDoneAt > x->respTimeout) {
    x->failure = errors::New("timeout awaiting response headers");
    return 1;
  }
  return 0;
}

// Each RoundTrip borrows a pooled easy handle, runs one blocking request on it and hands it back
// to the pool.
class CurlTransport : public Transport {
 public:
  CurlTransport(std::chrono::milliseconds dial, std::chrono::milliseconds resp) : dial_(dial), resp_(resp) {
    globalInit();
    share_ = curl_share_init();
    // Handles attached to share_ call lock and unlock around their use of the shared DNS cache and
    // TLS sessions.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Idle handles are cleaned up before share_, which they use.
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  error RoundTrip(Request& req, Response& resp) override;

 private:
  // Maps each kind of shared data to one of kLocks mutexes by its value modulo kLocks. The access
  // kind is ignored, so shared reads also lock exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlTransport*>(p)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<CurlTransport*>(p)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  // Takes the most recently returned handle, whose connections are the likeliest to still be open.
  // With none idle it creates one, which may be null.
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Returns the handle with its connections for the next acquire. The cleanup of a surplus handle
  // runs outside mu_.
  void release(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static constexpr size_t kLocks = 8;
  std::chrono::milliseconds dial_, resp_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  // Guards idle_.
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// Builds the header list, fills an Exchange, sets up a pooled handle, performs the request and
// turns the outcome into resp. On error, resp is left untouched.
error CurlTransport::RoundTrip(Request& req, Response& resp) {
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the list head, which is the old head when a list already exists.
  // release runs first so that reset does not free the list it is about to own. On failure,
  // headers keeps the old list.
  auto addHeader = [&headers](const std::string& line) -> bool {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return false;
    headers.release();
    headers.reset(l);
    return true;
  };
  for (const auto& [name, value] : req.header.Fields()) {
    // Every field is checked before a handle is taken, so a bad header never reaches curl.
    if (!validHeaderName(name)) return errors::New(fmt::Format("invalid header field name %q", name));
    if (!validHeaderText(value)) return errors::New(fmt::Format("invalid header field value for %q", name));
    // The transport frames the body itself.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    // An empty value would tell curl to drop the header; send it empty instead.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return errors::New("out of memory");
  }
  // Drop what curl would add on its own.
  if (!req.header.Has("Accept")) addHeader("Accept:");
  if (!req.header.Has("Expect")) addHeader("Expect:");
  if (!req.header.Has("Content-Type")) addHeader("Content-Type:");

  Exchange x;
  x.body = req.body.get();
  // Without a body the announced length is 0, so a POST with no body sends Content-Length: 0.
  x.announced = req.body ? req.contentLength : 0;
  x.respTimeout = resp_;

  CURL* h = acquire();
  if (!h) return errors::New("out of memory");
  // curl_easy_reset clears every option left by the handle's previous request but keeps its open
  // connections and caches. Because of this, all the options below are set again on each request.
  curl_easy_reset(h);
  // Zero-filled, so an empty message can be recognised after the call.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Sends the path exactly as given, without folding dot segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Stops curl from using signals, which matters because handles run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dial_.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's CONNECT reply headers never reach onHeader.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &x);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekBody);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // The progress callback is installed only when a response timeout is set.
  if (resp_.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST" || req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.announced));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Blocks until the exchange ends. Every callback runs on this thread and receives &x.
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Read before release, because another thread may take the handle right after.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this exchange.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  release(h);

  if (rc != CURLE_OK) {
    // A callback abort yields only a generic curl code, so the stored reason takes precedence.
    // Example: a 17 MiB reply gives "reply body larger than 16777216 bytes".
    if (x.failure) return x.failure;
    // trim removes the trailing newline curl's message can carry. With an empty buffer, the code's
    // standard text is used instead.
    return errors::New(errbuf[0] ? trim(errbuf.data()) : curl_easy_strerror(rc));
  }

  resp.statusCode = static_cast<int>(status);
  resp.header = std::move(x.header);
  // -1 means the length is unknown.
  resp.contentLength = -1;
  if (resp.statusCode == 204 || resp.statusCode == 304) {
    resp.contentLength = 0;
  } else if (resp.header.Get("Transfer-Encoding").empty()) {
    std::string cl = resp.header.Get("Content-Length");
    // Only plain digits shorter than 19 characters are parsed, so the value fits int64 and stoll
    // cannot throw. For example, "7" gives 7, while "-1" or "7, 7" leaves -1.
    if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19)
      resp.contentLength = std::stoll(cl);
  }
  resp.body = std::make_unique<ReplyBody>(std::move(x.reply));
  return {};
}

}  // namespace

// null needs nothing, a seekable or rewindable reader resets itself, and any other reader yields
// an error, which seekBody turns into CURL_SEEKFUNC_CANTSEEK.
error RewindBody(io::Reader* body) {
  if (!body) return {};
  if (auto* s = dynamic_cast<bytes::Seekabler*>(body)) return s->SeekToBegin();
  if (auto* r = dynamic_cast<Rewindable*>(body)) return r->Rewind();
  return errors::New("request body cannot be sent again");
}

// dial bounds connection setup. resp bounds the wait for the status line once the upload is done,
// and zero turns that limit off.
std::shared_ptr<Transport> NewTransportTimeout(std::chrono::milliseconds dial, std::chrono::milliseconds resp) {
  return std::make_shared<CurlTransport>(dial, resp);
}

// The shared transports live until the process ends: threads that are still
// sending at exit must not find them destroyed.
std::shared_ptr<Transport> DefaultTransport() {
  // 5-second connect limit, with no response-header limit.
  static auto* t = new std::shared_ptr<Transport>(NewTransportTimeout(std::chrono::seconds(5), {}));
  return *t;
}

std::shared_ptr<Transport> StdTransport() {
  // Like DefaultTransport, but with a 30-second connect limit.
  static auto* t = new std::shared_ptr<Transport>(NewTransportTimeout(std::chrono::seconds(30), {}));
  return *t;
}

// Every client made here shares one transport, and therefore one handle pool.
Client DefaultClient() { return Client(DefaultTransport()); }

}  // namespace ostrel::rpc
