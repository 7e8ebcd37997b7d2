/*
 * Sends HTTP requests through a shared Transport and interprets their replies. Every helper
 * funnels into send, which fills a Request and hands it to Do. Do stamps the request id and user
 * agent, follows redirects up to kMaxRedirects and strips credentials once a hop leaves the first
 * origin. Do then reports the final reply's X-Log values. The Call family passes that reply to
 * CallRet, which decodes a 2xx body into ret. The user agent lives in one mutex-guarded
 * process-wide slot.
 */
#include "rpc/client.h"

#include <mutex>

#include "bytes/reader.h"
#include "fmt/fmt.h"
#include "rpc/json.h"
#include "rpc/url.h"

namespace ostrel::rpc {

namespace {

// The redirect reply that would exceed this count ends the call with an error, so one call sends
// at most 11 requests.
constexpr int kMaxRedirects = 10;

// Holds the process-wide user agent behind a mutex so that reads and writes from different threads
// never overlap.
struct UserAgentSlot {
  std::mutex mu;
  std::string ua = "ZelvaneCpp-rpc/1.0";
};

UserAgentSlot& userAgentSlot() {
  static UserAgentSlot slot;
  return slot;
}

// "POST" reads "Post" in error texts.
std::string opName(const std::string& method) {
  // Keeps the first character and lowers the rest, so "DELETE" becomes "Delete"; non-letters stay
  // as they are.
  std::string op = method;
  for (size_t i = 1; i < op.size(); i++)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

// 304 and every other 3xx code is not followed; its reply goes back to the caller.
bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::string UserAgent() {
  auto& s = userAgentSlot();
  std::lock_guard lock(s.mu);
  return s.ua;
}

void SetUserAgent(std::string ua) {
  auto& s = userAgentSlot();
  std::lock_guard lock(s.mu);
  s.ua = std::move(ua);
}

std::string URLError::Error() const { return Op + " " + fmt::Quote(URL) + ": " + Err.Error(); }

Client::Client() : t_(DefaultTransport()) {}
Client::Client(std::shared_ptr<Transport> t) : t_(std::move(t)) {}

error Client::Do(Logger* l, Request& req, Response& resp) const {
  // Overrides any X-Reqid the caller set, but only when a logger is given.
  if (l) req.header.Set("X-Reqid", l->ReqId());
  // A caller's own User-Agent wins; the shared one fills only an empty value.
  if (req.header.Get("User-Agent").empty()) req.header.Set("User-Agent", UserAgent());

  URL first;
  // Credentials belong to the first URL's origin; a parse failure returns before anything is sent.
  if (error err = ParseURL(req.url, first)) return err;
  const std::string origin = first.Origin();

  // cur starts at the caller's request, and later hops live in next, which is declared outside the
  // loop so that cur stays valid across iterations.
  Request* cur = &req;
  Request next;
  for (int redirects = 0;; redirects++) {
    resp = Response{};
    if (error err = t_->RoundTrip(*cur, resp)) return error(std::make_shared<URLError>(opName(cur->method), cur->url, err));
    if (!isRedirect(resp.statusCode)) break;
    std::string location = resp.header.Get("Location");
    // A redirect without a Location is returned to the caller as it is.
    if (location.empty()) break;

    // 301, 302 and 303 repeat as GET without a body (HEAD stays HEAD); 307
    // and 308 repeat the method and the body, which must be rewindable.
    bool keepBody = resp.statusCode == 307 || resp.statusCode == 308;
    std::shared_ptr<io::Reader> body;
    if (keepBody && cur->body) {
      if (RewindBody(cur->body.get())) break;  // cannot resend: the caller gets the redirect reply
      body = cur->body;
    }
    // This check runs after the body test: the 11th redirect reply is drained and turned into an
    // error that names its Location.
    if (redirects + 1 > kMaxRedirects) {
      DrainAndClose(resp);
      return error(std::make_shared<URLError>(opName(cur->method), location,
                                              errors::New(fmt::Format("stopped after %d redirects", kMaxRedirects))));
    }
    std::string target;
    URL u;
    error err = ResolveURL(cur->url, location, target);
    if (!err) err = ParseURL(target, u);
    if (err) {
      DrainAndClose(resp);
      return error(std::make_shared<URLError>(opName(cur->method), cur->url, err));
    }
    DrainAndClose(resp);

    Request r;
    r.url = target;
    r.header = cur->header;
    if (keepBody) {
      r.method = cur->method;
      r.body = body;
      r.contentLength = cur->contentLength;
    } else {
      // r.body stays null here, so the old body is dropped, and its Content-Type is removed with
      // it.
      r.method = cur->method == "HEAD" ? "HEAD" : "GET";
      r.header.Del("Content-Type");
      r.contentLength = 0;
    }
    // Credentials are tied to the origin they were made for.
    r.offOrigin = cur->offOrigin || u.Origin() != origin;
    if (r.offOrigin) {
      r.header.Del("Authorization");
      r.header.Del("Cookie");
    }
    // Everything is copied out of cur before this line overwrites next, which cur may point to.
    next = std::move(r);
    cur = &next;
  }

  if (l && resp.header.Has("X-Log")) l->Xput(resp.header.Values("X-Log"));
  return {};
}

error Client::send(Logger* l, const std::string& method, const std::string& url, const std::string& bodyType,
                   std::shared_ptr<io::Reader> body, int64_t bodyLength, Response& resp) const {
  Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  // A length without a body is ignored, and Content-Type is set only when a type is given.
  req.contentLength = req.body ? bodyLength : 0;
  if (!bodyType.empty()) req.header.Set("Content-Type", bodyType);
  return Do(l, req, resp);
}

namespace {
// A reader the caller owns, for the duration of one call.
std::shared_ptr<io::Reader> borrowed(io::Reader* r) {
  // An aliasing shared_ptr with an empty owner never deletes r, so the caller keeps ownership and
  // r must outlive the call.
  return r ? std::shared_ptr<io::Reader>(std::shared_ptr<void>(), r) : nullptr;
}
}  // namespace

error Client::Head(Logger* l, const std::string& url, Response& resp) const {
  return send(l, "HEAD", url, "", nullptr, 0, resp);
}
error Client::Get(Logger* l, const std::string& url, Response& resp) const {
  return send(l, "GET", url, "", nullptr, 0, resp);
}
error Client::Delete(Logger* l, const std::string& url, Response& resp) const {
  return send(l, "DELETE", url, "", nullptr, 0, resp);
}
error Client::PostEx(Logger* l, const std::string& url, Response& resp) const {
  return send(l, "POST", url, "", nullptr, 0, resp);
}

error Client::PostWith(Logger* l, const std::string& url1, const std::string& bodyType, io::Reader* body,
                       int32_t bodyLength, Response& resp) const {
  return send(l, "POST", url1, bodyType, borrowed(body), bodyLength, resp);
}

error Client::PostWith64(Logger* l, const std::string& url1, const std::string& bodyType, io::Reader* body,
                         int64_t bodyLength, Response& resp) const {
  return send(l, "POST", url1, bodyType, borrowed(body), bodyLength, resp);
}

error Client::PostWithForm(Logger* l, const std::string& url1, const Values& data, Response& resp) const {
  // The reader shares ownership of the encoded text, which keeps it alive across redirects; the
  // length is its byte count.
  auto text = std::make_shared<const std::string>(Encode(data));
  auto len = static_cast<int64_t>(text->size());
  return send(l, "POST", url1, "application/x-www-form-urlencoded", std::make_shared<bytes::Reader>(text), len, resp);
}

error Client::PostWithJson(Logger* l, const std::string& url1, const nlohmann::ordered_json& data,
                           Response& resp) const {
  std::shared_ptr<const std::string> text;
  try {
    // dump throws on values it cannot write, such as invalid UTF-8, and the failure is returned
    // before any request is made.
    text = std::make_shared<const std::string>(data.dump());
  } catch (const nlohmann::json::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
  auto len = static_cast<int64_t>(text->size());
  return send(l, "POST", url1, "application/json", std::make_shared<bytes::Reader>(text), len, resp);
}

error CallRet(Logger*, Ret ret, Response& resp) {
  struct Release {
    Response& r;
    ~Release() { DrainAndClose(r); }
  } release{resp};
  // Any 2xx body is decoded, but only 200 and 204 succeed, so a 201 fills ret and still returns
  // ResponseError.
  if (resp.statusCode / 100 == 2) {
    // Only an announced length of 0 skips decoding; an unknown length (-1) is still read, so an
    // empty body then fails with EOF.
    if (ret && resp.contentLength != 0) {
      json::Value v;
      if (error err = DecodeBody(resp, v)) return err;
      if (error err = ret.Decode(v)) return err;
    }
    if (resp.statusCode == 200 || resp.statusCode == 204) return {};
  }
  return ResponseError(resp);
}

error Client::Call(Logger* l, Ret ret, const std::string& url1) const {
  Response resp;
  // The request has no body, yet it is still labelled as a form because bodyType is non-empty.
  if (error err = PostWith(l, url1, "application/x-www-form-urlencoded", nullptr, 0, resp)) return err;
  return CallRet(l, ret, resp);
}

error Client::CallWith(Logger* l, Ret ret, const std::string& url1, const std::string& bodyType, io::Reader* body,
                       int32_t bodyLength) const {
  Response resp;
  if (error err = PostWith(l, url1, bodyType, body, bodyLength, resp)) return err;
  return CallRet(l, ret, resp);
}

error Client::CallWith64(Logger* l, Ret ret, const std::string& url1, const std::string& bodyType, io::Reader* body,
                         int64_t bodyLength) const {
  Response resp;
  if (error err = PostWith64(l, url1, bodyType, body, bodyLength, resp)) return err;
  return CallRet(l, ret, resp);
}

error Client::CallWithForm(Logger* l, Ret ret, const std::string& url1, const Values& param) const {
  Response resp;
  if (error err = PostWithForm(l, url1, param, resp)) return err;
  return CallRet(l, ret, resp);
}

error Client::CallWithJson(Logger* l, Ret ret, const std::string& url1, const nlohmann::ordered_json& param) const {
  Response resp;
  if (error err = PostWithJson(l, url1, param, resp)) return err;
  return CallRet(l, ret, resp);
}

error Client::GetCall(Logger* l, Ret ret, const std::string& url1) const {
  Response resp;
  if (error err = Get(l, url1, resp)) return err;
  return CallRet(l, ret, resp);
}

error Client::GetCallWithForm(Logger* l, Ret ret, const std::string& url1, const Values& param) const {
  std::string url = url1 + (url1.find('?') != std::string::npos ? "&" : "?") + Encode(param);
  return GetCall(l, ret, url);
}

error Client::DeleteCall(Logger* l, Ret ret, const std::string& url) const {
  Response resp;
  if (error err = Delete(l, url, resp)) return err;
  return CallRet(l, ret, resp);
}

}  // namespace ostrel::rpc
