/*
 * Runs the HTTP endpoint on the httplib server. Bind installs the routes and a counting thread
 * pool and binds the socket; Run then serves until Stop. Every POST goes through HandlePost, which
 * maps the first path segment to an Endpoint, counts it, may inject a fault, and dispatches to a
 * handler. Handlers read the body through Body, which streams it once and drains the rest, so each
 * reply finds the connection in step. Per-request state passes from the pre-routing hook to the
 * handler and to the post-routing hook in a thread_local RequestContext.
 */
#include "zelvaned/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "zelvaned/auth.h"
#include "zelvaned/codec.h"
#include "zelvaned/content_hash.h"
#include "zelvaned/faults.h"
#include "zelvaned/multipart.h"
#include "zelvaned/stats.h"

namespace ostrel::zelvaned {

namespace {
using json = nlohmann::json;
using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

constexpr size_t kControlBodyLimit = size_t(1) << 20;   // stat, delete, move, copy, chgm
constexpr size_t kBatchBodyLimit = size_t(16) << 20;
constexpr size_t kMkfileBodyLimit = size_t(64) << 20;   // one context per 4 MiB block
// Largest form field other than the file part; a longer field gets 400.
constexpr size_t kFormFieldLimit = 65536;
constexpr size_t kMaxBatchOps = 10000;
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// replace substitutes invalid UTF-8 instead of throwing, so an object key or error text with
// arbitrary bytes can still be sent.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void ReplyJson(Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(Dump(j), "application/json");
}

void ReplyError(Response& res, const Outcome& o) { ReplyJson(res, o.code, json{{"error", o.error}}); }

// Per-request state that has to pass from the pre-routing step to the
// handler and the post-routing step, all of which run on the connection's
// thread.
struct RequestContext {
  // The post-routing hook logs a request only when this is set. When reqid is empty it makes a
  // fresh one.
  bool active = false;
  std::string reqid;
  bool contentTypeMoved = false;
  std::string contentType;
  std::chrono::steady_clock::time_point start;
};
// Each request's hooks and handler run on the connection's thread. The state is reset at the start
// and end of each request, so requests on one keep-alive connection share nothing.
thread_local RequestContext tlsRequest;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The path split at "/" after its leading "/"; "/" itself gives no segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  // For example, "/stat/abc" gives {"stat", "abc"}, and "/a//b/" gives {"a", "", "b", ""}: empty
  // segments are kept.
  if (path.empty() || path[0] != '/' || path == "/") return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// An entry is base64url of "bucket:key". Only the first colon splits, so the key may be empty or
// contain colons, but the bucket may not be empty.
bool DecodeEntry(std::string_view uri, std::string* bucket, std::string* key) {
  std::string s;
  if (!DecodeBase64Url(uri, &s)) return false;
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  *bucket = s.substr(0, colon);
  *key = s.substr(colon + 1);
  return true;
}

bool ValidMimeType(std::string_view m) {
  // Printable ASCII only, 1 to 256 bytes.
  return !m.empty() && m.size() <= 256 &&
         std::all_of(m.begin(), m.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool IsLoopback(const std::string& addr) {
  // The address is matched as text: any 127.x IPv4 address, IPv6 ::1, and IPv4-mapped 127.x.
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the connection a request arrived on, so the client gets no
// reply at all. The HTTP library does not hand its socket to handlers, so
// the socket is found among the process's descriptors by its two ports.
void DropConnection(const Request& req) {
  // Every descriptor of the process is listed, and then each is probed with getsockname and
  // getpeername; non-sockets and the listening socket fail these calls and are skipped.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (struct dirent* e = ::readdir(d)) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  for (int fd : fds) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      continue;
    }
    // Only the two ports are compared, not the addresses.
    if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// A request body read as a stream, exactly once. Whatever a handler does not
// want is still read and dropped, so the connection stays in step for the
// next request and the client always gets its reply.
class Body {
 public:
  Body(const Request& req, Response& res, const ContentReader& reader) : req_(req), res_(res), reader_(reader) {}

  // A request without Content-Length and without chunked encoding has no
  // body; asking the library to read one would wait for the peer to close.
  bool present() const {
    // Chunked is checked first, in any case, since a chunked body has no Content-Length.
    if (StartsWithNoCase(req_.get_header_value("Transfer-Encoding"), "chunked")) return true;
    std::string len = req_.get_header_value("Content-Length");
    // "0" means no body; any other value counts as present and is left to the library.
    return !len.empty() && len != "0";
  }

  // Hands the body to sink piece by piece; once sink fails, the rest is
  // dropped and sink's failure returned.
  Outcome Stream(const std::function<Outcome(const char*, size_t)>& sink) {
    // Any call after the first returns Ok without reading, which lets HandlePost call Drain every
    // time.
    if (consumed_) return Outcome::Ok();
    consumed_ = true;
    if (!present()) return Outcome::Ok();
    Outcome failure;
    bool ok = reader_([&](const char* data, size_t n) {
      // After sink fails, later pieces are read and ignored; returning true keeps the reader going
      // until the body is fully consumed.
      if (failure.ok()) failure = sink(data, n);
      return true;
    });
    if (!ok) {
      // A failed read with res_.status 413 is reported as too large; any other read failure is
      // reported as 400.
      if (res_.status == 413) return Outcome::Fail(413, "request body too large");
      return Outcome::Fail(400, "could not read the request body");
    }
    return failure;
  }

  Outcome ReadAll(size_t limit, std::string* out) {
    return Stream([&](const char* data, size_t n) {
      // The limit applies to the total: with a 1 MiB limit, the piece that crosses 1 MiB fails and
      // the rest is drained unread.
      if (out->size() + n > limit) return Outcome::Fail(413, "request body too large");
      out->append(data, n);
      return Outcome::Ok();
    });
  }

  void Drain() {
    Stream([](const char*, size_t) { return Outcome::Ok(); });
  }

 private:
  const Request& req_;
  Response& res_;
  const ContentReader& reader_;
  bool consumed_ = false;
};

// Counts accepted connections: the library hands each accepted socket to
// its task queue exactly once.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(size_t n, std::atomic<int64_t>* counter) : pool_(n), counter_(counter) {}
  void enqueue(std::function<void()> fn) override {
    (*counter_)++;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int64_t>* counter_;
};

// Subclassed to reach the listening socket for RaiseBacklog.
class HttpServer : public httplib::Server {
 public:
  // The library listens with a backlog of 5, which drops connection
  // attempts of a burst of parallel clients; listen() again only raises it.
  void RaiseBacklog(int n) { ::listen(svr_sock_, n); }
};

std::string NewReqid() {
  // All ids of one process share the random prefix and differ in the counter, printed as at least
  // 12 hex digits, e.g. the prefix then 000000000001 for the first request.
  static const std::string prefix = RandomHex(4);
  static std::atomic<uint64_t> counter{0};
  char buf[24];
  snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(++counter));
  return prefix + buf;
}

// Texts for error replies that carry no body of their own, such as unrouted paths or errors raised
// inside the library.
std::string ErrorText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "no such endpoint";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request target too long";
    default: return "request failed";
  }
}

json StatJson(const ObjectMeta& m) {
  json j{{"hash", m.hash}, {"fsize", m.fsize}, {"putTime", m.putTime}, {"mimeType", m.mimeType}};
  // customer is present only when the object has an end user.
  if (!m.endUser.empty()) j["customer"] = m.endUser;
  return j;
}

json ListItemJson(const ObjectMeta& m) {
  json j{{"key", m.key},           {"keyBase64", Base64Url(m.key)}, {"fsize", m.fsize},
         {"hash", m.hash},         {"mimeType", m.mimeType},        {"putTime", m.putTime}};
  if (!m.endUser.empty()) j["endUser"] = m.endUser;
  if (!m.persistentOps.empty()) j["persistentOps"] = m.persistentOps;
  if (!m.persistentNotifyUrl.empty()) j["persistentNotifyUrl"] = m.persistentNotifyUrl;
  if (!m.persistentPipeline.empty()) j["persistentPipeline"] = m.persistentPipeline;
  return j;
}

ObjectMeta MetaFromPolicy(const UploadPolicy& p, const std::string& key, const std::string& hash,
                          const std::string& mimeType) {
  ObjectMeta m;
  m.bucket = p.bucket;
  m.key = key;
  m.hash = hash;
  m.mimeType = mimeType;
  // putTime is taken when the object is stored, not from the policy.
  m.putTime = PutTimeNow();
  m.endUser = p.endUser;
  m.persistentOps = p.persistentOps;
  m.persistentNotifyUrl = p.persistentNotifyUrl;
  m.persistentPipeline = p.persistentPipeline;
  return m;
}

json UploadReply(const std::string& hash, const std::string& key) { return json{{"hash", hash}, {"key", key}}; }
}  // namespace

class Service::Impl {
 public:
  Impl(const Options& o, const Keyring& keys, ObjectStore* objects, BlockStore* blocks)
      : opts_(o), keys_(keys), objects_(objects), blocks_(blocks), faults_(o.faults) {}

  std::string Bind();
  // Blocks until Stop; false means serving ended with an error.
  bool Run() { return svr_.listen_after_bind(); }
  void Stop() { svr_.stop(); }
  const std::string& BaseUrl() const { return baseUrl_; }

 private:
  struct OpResult {
    Outcome outcome;
    bool hasData = false;
    json data;
  };

  void Routes();
  void HandlePost(const Request& req, Response& res, const ContentReader& reader);
  bool InjectFaults(const Request& req, Response& res, Endpoint ep, Body& body);

  Outcome CheckAccess(const Request& req, const std::string& contentType, const std::string& body);
  Outcome CheckUpload(std::string_view token, UploadPolicy* policy);
  OpResult RunOp(const std::vector<std::string>& segs);

  Outcome Single(const Request& req, Response& res, Body& body, const std::string& contentType,
                 const std::vector<std::string>& segs);
  Outcome Batch(const Request& req, Response& res, Body& body, const std::string& contentType);
  Outcome FormUpload(const Request& req, Response& res, Body& body, const std::string& contentType);
  Outcome Mkblk(const Request& req, Response& res, Body& body, const std::vector<std::string>& segs);
  Outcome Bput(const Request& req, Response& res, Body& body, const std::vector<std::string>& segs);
  Outcome Mkfile(const Request& req, Response& res, Body& body, const std::vector<std::string>& segs);
  void ReplyBlock(Response& res, const BlockRef& ref, uint32_t crc);

  void DebugList(const Request& req, Response& res);
  void DebugGet(const Request& req, Response& res);
  void DebugStats(Response& res);

  Options opts_;
  const Keyring& keys_;
  ObjectStore* objects_;
  BlockStore* blocks_;
  FaultInjector faults_;
  Stats stats_;
  HttpServer svr_;
  std::string baseUrl_;
};

std::string Service::Impl::Bind() {
  Routes();
  size_t threads = size_t(opts_.threads);
  std::atomic<int64_t>* connections = &stats_.connections;
  // The library builds its worker pool through new_task_queue, so every accepted connection passes
  // through CountingPool::enqueue.
  svr_.new_task_queue = [threads, connections] { return new CountingPool(threads, connections); };
  // The request count per connection is practically unbounded; idle time is the limit that
  // matters.
  svr_.set_keep_alive_max_count(1000000);
  svr_.set_keep_alive_timeout(opts_.idleTimeoutSec);
  svr_.set_read_timeout(opts_.idleTimeoutSec, 0);
  svr_.set_write_timeout(opts_.idleTimeoutSec, 0);
  svr_.set_payload_max_length(size_t(opts_.maxBody));
  svr_.set_tcp_nodelay(true);
  int port = opts_.port;
  // Port 0 asks for any free port; the port actually bound goes into baseUrl_.
  if (port == 0) {
    port = svr_.bind_to_any_port(opts_.host);
  } else if (!svr_.bind_to_port(opts_.host, port)) {
    port = -1;
  }
  // The message names the configured port, which is 0 in the any-port case.
  if (port < 0) return "cannot listen on " + opts_.host + ":" + std::to_string(opts_.port);
  svr_.RaiseBacklog(1024);
  std::string host = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  baseUrl_ = "http://" + host + ":" + std::to_string(port);
  return "";
}

void Service::Impl::Routes() {
  svr_.set_pre_routing_handler([](const Request& req, Response&) {
    tlsRequest = RequestContext{};
    tlsRequest.active = true;
    tlsRequest.reqid = NewReqid();
    tlsRequest.start = std::chrono::steady_clock::now();
    // The library would parse a multipart body on its own and hand it over
    // in its own way; the service reads such bodies with its own streaming
    // reader, so their type is set aside before routing. The request object
    // is the library's own, non-const one.
    std::string type = req.get_header_value("Content-Type");
    if (StartsWithNoCase(type, "multipart/")) {
      tlsRequest.contentTypeMoved = true;
      tlsRequest.contentType = type;
      const_cast<Request&>(req).headers.erase("Content-Type");
    }
    // Unhandled lets routing go on to the registered handlers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    // A body already set means a handler wrote its own JSON error; only bare error statuses get
    // one here.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    ReplyJson(res, res.status, json{{"error", ErrorText(res.status)}});
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr_.set_post_routing_handler([](const Request& req, Response& res) {
    // A request that never passed the pre-routing hook still gets a reqid.
    std::string reqid = tlsRequest.reqid.empty() ? NewReqid() : tlsRequest.reqid;
    res.set_header("X-Reqid", reqid);
    if (tlsRequest.active) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                      tlsRequest.start)
                    .count();
      // The target names objects and contexts only; credentials travel in
      // headers and form fields, which are never logged.
      log::Debugf("%s %s %d %dms reqid=%s", req.method, req.target, res.status, ms, reqid);
    }
    // Cleared so that the next request on this thread starts fresh.
    tlsRequest = RequestContext{};
  });

  // Every POST path lands here; HandlePost routes by segment.
  svr_.Post(".*", [this](const Request& req, Response& res, const ContentReader& reader) {
    HandlePost(req, res, reader);
  });
  // Other methods with a body would otherwise be read into memory whole by
  // the library before being refused.
  auto refuse = [](const Request& req, Response& res, const ContentReader& reader) {
    Body body(req, res, reader);
    body.Drain();
    ReplyError(res, Outcome::Fail(405, "method not allowed"));
  };
  svr_.Put(".*", refuse);
  svr_.Patch(".*", refuse);
  svr_.Delete(".*", refuse);

  svr_.Get("/_debug/list", [this](const Request& req, Response& res) { DebugList(req, res); });
  svr_.Get("/_debug/get", [this](const Request& req, Response& res) { DebugGet(req, res); });
  svr_.Get("/_debug/stats", [this](const Request& req, Response& res) {
    // This route checks for loopback itself, while DebugList and DebugGet check inside.
    if (!IsLoopback(req.remote_addr)) return ReplyError(res, Outcome::Fail(403, "debug endpoints answer loopback peers only"));
    DebugStats(res);
  });
}

bool Service::Impl::InjectFaults(const Request& req, Response& res, Endpoint ep, Body& body) {
  const FaultOptions& f = faults_.options();
  // The delay applies to each recognised endpoint, is counted each time, and comes before any
  // draw.
  if (f.delayMs > 0) {
    stats_.Injected(Fault::kDelay);
    std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  }
  // The checks run in this order and stop at the first that fires, so a request gets at most one
  // of 503, drop or 701.
  if (faults_.Draw(f.reply5xx)) {
    stats_.Injected(Fault::k5xx);
    // The body is drained before the reply so the connection stays usable for the client's next
    // request.
    body.Drain();
    ReplyError(res, Outcome::Fail(503, "service unavailable (injected fault)"));
    return true;
  }
  if (faults_.Draw(f.drop)) {
    stats_.Injected(Fault::kDrop);
    body.Drain();
    // Draining first means the client has finished sending before its connection goes down.
    DropConnection(req);
    return true;
  }
  if (ep == Endpoint::kBput && faults_.Draw(f.bput701)) {
    stats_.Injected(Fault::k701);
    body.Drain();
    ReplyError(res, InvalidContext());
    return true;
  }
  return false;
}

void Service::Impl::HandlePost(const Request& req, Response& res, const ContentReader& reader) {
  Body body(req, res, reader);
  // Uses the multipart type that the pre-routing hook set aside, otherwise the header as sent.
  std::string contentType = tlsRequest.contentTypeMoved ? tlsRequest.contentType : req.get_header_value("Content-Type");
  // Only the path before "?" is routed. It is decoded before being split, so "/stat/a%2Fb" becomes
  // three segments.
  std::string path = PercentDecode(std::string_view(req.target).substr(0, req.target.find('?')));
  std::vector<std::string> segs = Segments(path);

  static const std::map<std::string, Endpoint, std::less<>> kByName = {
      {"mkblk", Endpoint::kMkblk}, {"bput", Endpoint::kBput},     {"mkfile", Endpoint::kMkfile},
      {"stat", Endpoint::kStat},   {"delete", Endpoint::kDelete}, {"move", Endpoint::kMove},
      {"copy", Endpoint::kCopy},   {"chgm", Endpoint::kChgm},     {"batch", Endpoint::kBatch}};
  Endpoint ep = Endpoint::kUnknown;
  // Only the bare "/" is the form upload. Any other path routes by its first segment, so
  // "/stat/x/y" reaches Single and is refused by RunOp's segment count.
  if (path == "/") {
    ep = Endpoint::kForm;
  } else if (!segs.empty()) {
    auto it = kByName.find(segs[0]);
    if (it != kByName.end()) ep = it->second;
  }
  stats_.Arrived(ep);
  // Unknown paths get no faults and are answered 404 below.
  if (ep != Endpoint::kUnknown && InjectFaults(req, res, ep, body)) return;

  Outcome o;
  switch (ep) {
    case Endpoint::kForm: o = FormUpload(req, res, body, contentType); break;
    case Endpoint::kMkblk: o = Mkblk(req, res, body, segs); break;
    case Endpoint::kBput: o = Bput(req, res, body, segs); break;
    case Endpoint::kMkfile: o = Mkfile(req, res, body, segs); break;
    case Endpoint::kBatch: o = Batch(req, res, body, contentType); break;
    case Endpoint::kUnknown: o = Outcome::Fail(404, "no such endpoint"); break;
    // stat, delete, move, copy and chgm.
    default: o = Single(req, res, body, contentType, segs); break;
  }
  // Drains whatever a handler left unread, e.g. a body after an early 401, before the reply goes
  // out.
  body.Drain();
  if (o.ok()) {
    // A handler that succeeded has already written its reply; failures get the JSON error here.
    stats_.Succeeded(ep);
  } else {
    ReplyError(res, o);
  }
}

Outcome Service::Impl::CheckAccess(const Request& req, const std::string& contentType, const std::string& body) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) return Outcome::Fail(401, "no Authorization header");
  std::string accessKey;
  // The whole body is passed in, so callers read it in full before this check.
  std::string why = VerifyAccessToken(keys_, auth, req.target, contentType, body, &accessKey);
  if (!why.empty()) return Outcome::Fail(401, why);
  return Outcome::Ok();
}

Outcome Service::Impl::CheckUpload(std::string_view token, UploadPolicy* policy) {
  if (token.empty()) return Outcome::Fail(401, "no upload token");
  // The current wall-clock time in seconds is passed to the token check.
  std::string why = VerifyUploadToken(keys_, token, int64_t(::time(nullptr)), policy);
  if (!why.empty()) return Outcome::Fail(401, why);
  return Outcome::Ok();
}

Service::Impl::OpResult Service::Impl::RunOp(const std::vector<std::string>& segs) {
  OpResult r;
  std::string bucket, key, bucket2, key2;
  // Malformed ops fail with 400; failures from the store come back in outcome as the store gave
  // them.
  auto invalid = [&](const std::string& why) {
    r.outcome = Outcome::Fail(400, why);
    return r;
  };
  if (segs.empty()) return invalid("empty op");
  const std::string& op = segs[0];
  if (op == "stat" || op == "delete") {
    // stat and delete take exactly one entry, e.g. {"stat", entry}.
    if (segs.size() != 2) return invalid("invalid " + op + " path");
    if (!DecodeEntry(segs[1], &bucket, &key)) return invalid("invalid entry uri");
    if (op == "delete") {
      r.outcome = objects_->Delete(bucket, key);
      return r;
    }
    ObjectMeta m;
    r.outcome = objects_->Stat(bucket, key, &m);
    if (r.outcome.ok()) {
      r.hasData = true;
      r.data = StatJson(m);
    }
    return r;
  }
  if (op == "move" || op == "copy") {
    bool force = false;
    // The path is either /op/src/dst or /op/src/dst/force/true|false; any other length or force
    // value is refused.
    if (segs.size() == 5 && segs[3] == "force" && (segs[4] == "true" || segs[4] == "false")) {
      force = segs[4] == "true";
    } else if (segs.size() != 3) {
      return invalid("invalid " + op + " path");
    }
    if (!DecodeEntry(segs[1], &bucket, &key) || !DecodeEntry(segs[2], &bucket2, &key2)) {
      return invalid("invalid entry uri");
    }
    r.outcome = op == "move" ? objects_->Move(bucket, key, bucket2, key2, force)
                             : objects_->Copy(bucket, key, bucket2, key2, force);
    return r;
  }
  if (op == "chgm") {
    std::string mime;
    // The path is /chgm/entry/mime/ followed by base64url of the type.
    if (segs.size() != 4 || segs[2] != "mime") return invalid("invalid chgm path");
    if (!DecodeEntry(segs[1], &bucket, &key)) return invalid("invalid entry uri");
    if (!DecodeBase64Url(segs[3], &mime) || !ValidMimeType(mime)) return invalid("invalid mime type");
    r.outcome = objects_->ChangeMime(bucket, key, mime);
    return r;
  }
  return invalid("unknown op " + op);
}

Outcome Service::Impl::Single(const Request& req, Response& res, Body& body, const std::string& contentType,
                              const std::vector<std::string>& segs) {
  std::string text;
  Outcome o = body.ReadAll(kControlBodyLimit, &text);
  if (!o.ok()) return o;
  if (o = CheckAccess(req, contentType, text); !o.ok()) return o;
  OpResult r = RunOp(segs);
  if (!r.outcome.ok()) return r.outcome;
  // stat replies with the object's JSON; the other ops reply 200 with an empty body.
  if (r.hasData) {
    ReplyJson(res, 200, r.data);
  } else {
    res.status = 200;
  }
  return Outcome::Ok();
}

Outcome Service::Impl::Batch(const Request& req, Response& res, Body& body, const std::string& contentType) {
  std::string text;
  Outcome o = body.ReadAll(kBatchBodyLimit, &text);
  if (!o.ok()) return o;
  if (o = CheckAccess(req, contentType, text); !o.ok()) return o;
  // The target is compared exactly, so a query string or trailing slash is refused, but only after
  // the credentials passed.
  if (req.target != "/batch") return Outcome::Fail(400, "invalid batch path");
  // Compared exactly, so a charset parameter on the type is refused.
  if (contentType != kFormType) return Outcome::Fail(400, "batch needs an application/x-www-form-urlencoded body");
  std::vector<std::string> ops;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Every pair must be op=...; for example, "op=%2Fstat%2Fabc&op=%2Fdelete%2Fabc" gives the two
    // ops "/stat/abc" and "/delete/abc".
    if (eq == std::string_view::npos || FormDecode(pair.substr(0, eq)) != "op") {
      return Outcome::Fail(400, "batch body holds something other than op=...");
    }
    ops.push_back(FormDecode(pair.substr(eq + 1)));
  }
  if (ops.empty()) return Outcome::Fail(400, "no op in batch");
  if (ops.size() > kMaxBatchOps) return Outcome::Fail(400, "too many ops in one batch");
  json items = json::array();
  bool allOk = true;
  for (const auto& op : ops) {
    std::vector<std::string> segs = Segments(op);
    OpResult r = RunOp(segs);
    // Each item carries its own op's status code, whatever the reply status.
    json item{{"code", r.outcome.code}};
    if (!r.outcome.ok()) {
      item["error"] = r.outcome.error;
      allOk = false;
    }
    if (r.hasData) item["data"] = r.data;
    items.push_back(std::move(item));
  }
  // 298: some operations failed; every item carries its own code.
  ReplyJson(res, allOk ? 200 : 298, items);
  return Outcome::Ok();
}

namespace {
// Receives the parts of a form upload: small fields into memory, the file
// part straight into a new blob while its hash and CRC-32 are computed.
class FormReceiver : public PartReceiver {
 public:
  using Verify = std::function<Outcome(std::string_view token, UploadPolicy*)>;

  FormReceiver(ObjectStore* objects, Verify verify, std::string headerToken)
      : objects_(objects), verify_(std::move(verify)), headerToken_(std::move(headerToken)) {}

  bool OnPartBegin(const PartHeader& h) override {
    // Only the part named file goes to a blob; every other part is a field.
    if (h.name == "file") {
      if (fileSeen_) return Refuse(Outcome::Fail(400, "more than one file part"));
      fileSeen_ = true;
      inFile_ = true;
      file_ = h;
      // Credentials that came before the file are checked now, so a refused
      // upload writes nothing.
      if (fields_.count("token") || !headerToken_.empty()) {
        if (Outcome o = Authorize(); !o.ok()) return Refuse(o);
      }
      // The blob receives the file's bytes, but nothing is stored under a key until FormUpload
      // calls Put.
      if (error err = objects_->CreateBlob(&blob_)) return Refuse(Outcome::Fail(500, "internal error: " + err.Error()));
      return true;
    }
    if (fields_.count(h.name)) return Refuse(Outcome::Fail(400, "form field " + h.name + " given twice"));
    // current_ points into the map; std::map keeps element addresses stable as more fields are
    // added.
    current_ = &fields_[h.name];
    return true;
  }

  bool OnPartData(const char* data, size_t n) override {
    if (!inFile_) {
      // Each field may hold at most 64 KiB.
      if (current_->size() + n > kFormFieldLimit) return Refuse(Outcome::Fail(400, "form field too long"));
      current_->append(data, n);
      return true;
    }
    if (error err = blob_->Write(data, n)) return Refuse(Outcome::Fail(500, "internal error: " + err.Error()));
    hasher_.Write(data, n);
    crc_ = Crc32(crc_, data, n);
    // The size limit is checked while streaming only once the token has been verified; otherwise
    // FormUpload checks it after the body ends.
    if (authorized_ && policy_.fsizeLimit > 0 && blob_->size() > policy_.fsizeLimit) {
      return Refuse(Outcome::Fail(413, "file exceeds the policy's fsizeLimit"));
    }
    return true;
  }

  bool OnPartEnd() override {
    inFile_ = false;
    current_ = nullptr;
    return true;
  }

  // Checks the token (form field first, else the Authorization header) and,
  // when the key is known, the scope.
  Outcome Authorize() {
    // The token is verified once. The key check runs again on every call, because a key field may
    // arrive after the first check.
    if (!authorized_) {
      auto it = fields_.find("token");
      // A token form field takes precedence over the header token.
      std::string_view token = it != fields_.end() ? std::string_view(it->second) : std::string_view(headerToken_);
      if (Outcome o = verify_(token, &policy_); !o.ok()) return o;
      authorized_ = true;
    }
    if (auto it = fields_.find("key"); it != fields_.end() && !policy_.AllowsKey(it->second)) {
      return Outcome::Fail(401, "key doesn't match with scope");
    }
    return Outcome::Ok();
  }

  bool Refuse(Outcome o) {
    refusal_ = std::move(o);
    return false;
  }

  const Outcome& refusal() const { return refusal_; }
  bool fileSeen() const { return fileSeen_; }
  const PartHeader& file() const { return file_; }
  const UploadPolicy& policy() const { return policy_; }
  const std::map<std::string, std::string>& fields() const { return fields_; }
  std::unique_ptr<NewBlob> TakeBlob() { return std::move(blob_); }
  std::string Hash() { return hasher_.Finish(); }
  uint32_t crc32() const { return crc_; }

 private:
  ObjectStore* objects_;
  Verify verify_;
  std::string headerToken_;
  std::map<std::string, std::string> fields_;
  std::string* current_ = nullptr;
  bool fileSeen_ = false;
  bool inFile_ = false;
  PartHeader file_;
  std::unique_ptr<NewBlob> blob_;
  ContentHasher hasher_;
  uint32_t crc_ = 0;
  bool authorized_ = false;
  UploadPolicy policy_;
  Outcome refusal_;
};
}  // namespace

Outcome Service::Impl::FormUpload(const Request& req, Response& res, Body& body, const std::string& contentType) {
  std::string why;
  std::string boundary = MultipartReader::BoundaryOf(contentType, &why);
  if (boundary.empty()) return Outcome::Fail(400, why);
  FormReceiver form(
      objects_, [this](std::string_view token, UploadPolicy* p) { return CheckUpload(token, p); },
      std::string(UploadTokenFromHeader(req.get_header_value("Authorization"))));
  MultipartReader reader(boundary, &form);
  Outcome o = body.Stream([&](const char* data, size_t n) {
    if (reader.Feed(data, n)) return Outcome::Ok();
    // A reader failure is a framing error unless the receiver recorded its own refusal, which is
    // returned as it stands.
    return form.refusal().ok() ? Outcome::Fail(400, "malformed multipart body: " + reader.error()) : form.refusal();
  });
  if (!o.ok()) return o;
  if (!reader.Finish()) return Outcome::Fail(400, "malformed multipart body: " + reader.error());
  // Runs again after the whole body, so tokens and keys sent after the file part are checked, as
  // are forms with no file.
  if (o = form.Authorize(); !o.ok()) return o;
  if (!form.fileSeen()) return Outcome::Fail(400, "file is missing");
  const UploadPolicy& p = form.policy();
  std::string key;
  // The key comes from the key field, then from the policy's scope, otherwise the upload fails.
  if (auto it = form.fields().find("key"); it != form.fields().end()) {
    key = it->second;
  } else if (p.scopeHasKey) {
    key = p.scopeKey;
  } else {
    return Outcome::Fail(400, "key is missing");
  }
  std::unique_ptr<NewBlob> blob = form.TakeBlob();
  // Checked again because the check in OnPartData runs only when the token came before the file.
  if (p.fsizeLimit > 0 && blob->size() > p.fsizeLimit) return Outcome::Fail(413, "file exceeds the policy's fsizeLimit");
  if (auto it = form.fields().find("crc32"); it != form.fields().end()) {
    int64_t want;
    // The field is decimal, and a value above UINT32_MAX, such as 4294967296, is refused.
    if (!ParseDecimal(it->second, &want) || want > int64_t(UINT32_MAX)) return Outcome::Fail(400, "invalid crc32 field");
    if (uint32_t(want) != form.crc32()) return Outcome::Fail(406, "crc32 of the file does not match the crc32 field");
  }
  std::string mime = form.file().hasContentType ? form.file().contentType : "application/octet-stream";
  if (!ValidMimeType(mime)) return Outcome::Fail(400, "invalid mime type");
  // The hash is finished only here, after all data has been written.
  std::string hash = form.Hash();
  o = objects_->Put(MetaFromPolicy(p, key, hash, mime), std::move(blob), p.insertOnly);
  if (!o.ok()) return o;
  ReplyJson(res, 200, UploadReply(hash, key));
  return Outcome::Ok();
}

void Service::Impl::ReplyBlock(Response& res, const BlockRef& ref, uint32_t crc) {
  uint32_t reported = crc;
  if (faults_.Draw(faults_.options().badCrc)) {
    stats_.Injected(Fault::kCrc);
    // ~crc flips every bit, so the reported value always differs from the true one. The checksum
    // below still uses the true crc.
    reported = ~crc;
  }
  // The checksum is opaque to clients: here the chunk's CRC-32 and the
  // block's offset.
  std::string raw;
  // The checksum is 12 bytes, CRC-32 big-endian then the 64-bit offset big-endian, encoded as
  // base64url. For example, crc 0x01020304 at offset 4 gives 01 02 03 04 00 00 00 00 00 00 00 04.
  for (int i = 3; i >= 0; i--) raw.push_back(char(crc >> (8 * i)));
  for (int i = 7; i >= 0; i--) raw.push_back(char(uint64_t(ref.offset) >> (8 * i)));
  ReplyJson(res, 200,
            json{{"ctx", MakeContext(ref)},
                 {"checksum", Base64Url(raw)},
                 {"crc32", reported},
                 {"offset", ref.offset},
                 {"host", baseUrl_}});
}

Outcome Service::Impl::Mkblk(const Request& req, Response& res, Body& body, const std::vector<std::string>& segs) {
  UploadPolicy p;
  // p.accessKey goes to the block store along with the new block.
  if (Outcome o = CheckUpload(UploadTokenFromHeader(req.get_header_value("Authorization")), &p); !o.ok()) return o;
  int64_t size;
  // The path is /mkblk/<size>, where size is the whole block, from 1 to kBlockSize; the body is
  // its first chunk.
  if (segs.size() != 2 || !ParseDecimal(segs[1], &size) || size < 1 || size > kBlockSize) {
    return Outcome::Fail(400, "invalid block size");
  }
  // Refused before any block is created.
  if (!body.present()) return Outcome::Fail(400, "empty chunk");
  BlockChunk chunk;
  Outcome o = blocks_->Create(size, p.accessKey, &chunk);
  BlockRef ref;
  if (o.ok()) o = body.Stream([&](const char* data, size_t n) { return chunk.Write(data, n); });
  if (o.ok()) o = chunk.Finish(&ref);
  if (!o.ok()) {
    // The new block is discarded when its first chunk fails.
    chunk.Discard();
    return o;
  }
  ReplyBlock(res, ref, chunk.crc32());
  return Outcome::Ok();
}

Outcome Service::Impl::Bput(const Request& req, Response& res, Body& body, const std::vector<std::string>& segs) {
  UploadPolicy p;
  if (Outcome o = CheckUpload(UploadTokenFromHeader(req.get_header_value("Authorization")), &p); !o.ok()) return o;
  if (segs.size() != 3) return Outcome::Fail(400, "invalid bput path");
  BlockRef ref;
  if (!ParseContext(segs[1], &ref)) return InvalidContext();
  int64_t offset;
  // The offset in the path must equal the one the context records, so a chunk meant for another
  // position is refused.
  if (!ParseDecimal(segs[2], &offset) || offset != ref.offset) return Outcome::Fail(400, "offset does not match ctx");
  BlockChunk chunk;
  Outcome o = blocks_->Continue(ref, p.accessKey, &chunk);
  if (o.ok()) o = body.Stream([&](const char* data, size_t n) { return chunk.Write(data, n); });
  if (o.ok()) o = chunk.Finish(&ref);
  // No Discard here: the existing block is left as it was.
  if (!o.ok()) return o;
  ReplyBlock(res, ref, chunk.crc32());
  return Outcome::Ok();
}

Outcome Service::Impl::Mkfile(const Request& req, Response& res, Body& body, const std::vector<std::string>& segs) {
  UploadPolicy p;
  if (Outcome o = CheckUpload(UploadTokenFromHeader(req.get_header_value("Authorization")), &p); !o.ok()) return o;
  int64_t fsize;
  // The path is /mkfile/<fsize> followed by name/value pairs, so the segment count is even, e.g.
  // /mkfile/10/key/<b64> has four. Pairs other than key and mimeType are decoded and ignored.
  if (segs.size() < 2 || segs.size() % 2 != 0 || !ParseDecimal(segs[1], &fsize)) {
    return Outcome::Fail(400, "invalid mkfile path");
  }
  bool hasKey = false, hasMime = false;
  std::string key, mime = "application/octet-stream";
  for (size_t i = 2; i < segs.size(); i += 2) {
    std::string value;
    if (!DecodeBase64Url(segs[i + 1], &value)) return Outcome::Fail(400, "invalid value of " + segs[i] + " in mkfile path");
    if (segs[i] == "key") {
      if (hasKey) return Outcome::Fail(400, "key given twice");
      hasKey = true;
      key = value;
    } else if (segs[i] == "mimeType") {
      if (hasMime) return Outcome::Fail(400, "mimeType given twice");
      hasMime = true;
      mime = value;
      if (!ValidMimeType(mime)) return Outcome::Fail(400, "invalid mime type");
    }
  }
  if (!hasKey) {
    if (!p.scopeHasKey) return Outcome::Fail(400, "key is missing");
    key = p.scopeKey;
  }
  // The scope is checked against the final key, whether it came from the path or from the scope.
  if (!p.AllowsKey(key)) return Outcome::Fail(401, "key doesn't match with scope");
  if (p.fsizeLimit > 0 && fsize > p.fsizeLimit) return Outcome::Fail(413, "file exceeds the policy's fsizeLimit");

  std::string text;
  if (Outcome o = body.ReadAll(kMkfileBodyLimit, &text); !o.ok()) return o;
  std::vector<std::string> ctxs;
  // The body is a comma-separated list of contexts. A trailing comma adds an empty entry, so
  // "a,b," gives three.
  for (std::string_view rest = text; !rest.empty();) {
    size_t comma = rest.find(',');
    ctxs.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (comma != std::string_view::npos && rest.empty()) ctxs.emplace_back();
  }
  // Ceiling division: fsize = kBlockSize + 1 needs 2 contexts, and fsize 0 needs none, which an
  // empty body matches.
  int64_t blocks = (fsize + kBlockSize - 1) / kBlockSize;
  if (int64_t(ctxs.size()) != blocks) return Outcome::Fail(400, "number of ctx does not match fsize");

  std::vector<BlockRef> refs(ctxs.size());
  std::vector<Fd> data(ctxs.size());
  std::vector<std::string> digests;
  for (size_t i = 0; i < ctxs.size(); i++) {
    if (!ParseContext(ctxs[i], &refs[i])) return InvalidContext();
    BlockInfo info;
    if (Outcome o = blocks_->OpenComplete(refs[i], p.accessKey, &info, &data[i]); !o.ok()) return o;
    // Every block but the last must be full, and the last holds the remainder: fsize = kBlockSize
    // + 1 expects kBlockSize, then 1.
    int64_t want = int64_t(i) + 1 < blocks ? kBlockSize : fsize - int64_t(i) * kBlockSize;
    if (info.size != want) return Outcome::Fail(400, "block sizes do not add up to fsize");
    digests.push_back(info.sha1);
  }
  std::unique_ptr<NewBlob> blob;
  if (error err = objects_->CreateBlob(&blob)) return Outcome::Fail(500, "internal error: " + err.Error());
  for (size_t i = 0; i < data.size(); i++) {
    int64_t n = int64_t(i) + 1 < blocks ? kBlockSize : fsize - int64_t(i) * kBlockSize;
    // Copies exactly n bytes from each block's descriptor, in context order.
    if (error err = blob->Append(data[i].get(), n)) return Outcome::Fail(500, "internal error: " + err.Error());
  }
  std::string hash = HashFromBlockDigests(digests, fsize);
  if (Outcome o = objects_->Put(MetaFromPolicy(p, key, hash, mime), std::move(blob), p.insertOnly); !o.ok()) return o;
  // Blocks are removed only after the object is stored, so a failed Put leaves them in place.
  for (const auto& r : refs) blocks_->Remove(r.id);
  ReplyJson(res, 200, UploadReply(hash, key));
  return Outcome::Ok();
}

void Service::Impl::DebugList(const Request& req, Response& res) {
  if (!IsLoopback(req.remote_addr)) return ReplyError(res, Outcome::Fail(403, "debug endpoints answer loopback peers only"));
  if (!req.has_param("bucket")) return ReplyError(res, Outcome::Fail(400, "bucket parameter is missing"));
  std::vector<ObjectMeta> items;
  if (error err = objects_->List(req.get_param_value("bucket"), &items)) {
    return ReplyError(res, Outcome::Fail(500, "internal error: " + err.Error()));
  }
  json arr = json::array();
  for (const auto& m : items) arr.push_back(ListItemJson(m));
  ReplyJson(res, 200, arr);
}

void Service::Impl::DebugGet(const Request& req, Response& res) {
  if (!IsLoopback(req.remote_addr)) return ReplyError(res, Outcome::Fail(403, "debug endpoints answer loopback peers only"));
  if (!req.has_param("bucket") || !req.has_param("key")) {
    return ReplyError(res, Outcome::Fail(400, "bucket or key parameter is missing"));
  }
  ObjectMeta m;
  Outcome o = objects_->Stat(req.get_param_value("bucket"), req.get_param_value("key"), &m);
  if (!o.ok()) return ReplyError(res, o);
  // The descriptor keeps the bytes readable even if the object is replaced
  // while they are being sent.
  auto fd = std::make_shared<Fd>(::open(objects_->BlobPath(m).c_str(), O_RDONLY | O_CLOEXEC));
  if (!*fd) return ReplyError(res, NoSuchEntry());
  res.set_content_provider(size_t(m.fsize), m.mimeType, [fd](size_t offset, size_t length, httplib::DataSink& sink) {
    char buf[65536];
    // pread at the requested offset does not depend on the file position and reads at most 64 KiB
    // per call. A failed or empty read ends the reply.
    ssize_t n = ::pread(fd->get(), buf, std::min(length, sizeof buf), off_t(offset));
    if (n <= 0) return false;
    return sink.write(buf, size_t(n));
  });
}

void Service::Impl::DebugStats(Response& res) {
  json requests = json::object(), succeeded = json::object(), faults = json::object();
  // Counters are keyed by endpoint name, as kEndpointNames gives them.
  for (size_t i = 0; i < kEndpointNames.size(); i++) {
    requests[std::string(kEndpointNames[i])] = stats_.requests[i].load();
    succeeded[std::string(kEndpointNames[i])] = stats_.succeeded[i].load();
  }
  for (size_t i = 0; i < kFaultNames.size(); i++) faults[std::string(kFaultNames[i])] = stats_.faults[i].load();
  ReplyJson(res, 200,
            json{{"requests", requests},
                 {"succeeded", succeeded},
                 {"faults", faults},
                 {"connections", stats_.connections.load()}});
}

// Service forwards every call to Impl.
Service::Service(const Options& options, const Keyring& keys, ObjectStore* objects, BlockStore* blocks)
    : impl_(std::make_unique<Impl>(options, keys, objects, blocks)) {}
Service::~Service() = default;
std::string Service::Bind() { return impl_->Bind(); }
const std::string& Service::BaseUrl() const { return impl_->BaseUrl(); }
bool Service::Run() { return impl_->Run(); }
void Service::Stop() { impl_->Stop(); }

}  // namespace ostrel::zelvaned
