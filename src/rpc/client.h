// The RPC client through which every request to the storage service travels:
// it builds a request, stamps the user agent, sends it through a replaceable
// transport, follows redirects, and turns the reply into a decoded result
// record or an ErrorInfo.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes/io.h"
#include "errors/error.h"
#include "rpc/error_info.h"
#include "rpc/form.h"
#include "rpc/reply.h"
#include "rpc/transport.h"

namespace ostrel::rpc {

// A per-request log context. Every operation takes one optionally (null: none).
class Logger {
 public:
  virtual ~Logger() = default;
  // The request id to send as "X-Reqid".
  virtual std::string ReqId() = 0;
  // The "X-Log" values the service returned, in order.
  virtual void Xput(const std::vector<std::string>& details) = 0;
};

// The process-wide User-Agent of requests that carry none. Written at start-up.
std::string UserAgent();
void SetUserAgent(std::string ua);

// A failed exchange: `<Method> "<url>": <cause>`, the method capitalised
// ("Post"). The cause stays available for comparison.
class URLError : public ErrorImpl {
 public:
  URLError(std::string op, std::string url, error err) : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Error() const override;
  std::string Op, URL;
  error Err;
};

// A copyable handle on an HTTP client: a transport, shared by copies, and the
// redirect policy (at most 10; credentials never follow to another origin).
class Client {
 public:
  // A client over DefaultTransport().
  Client();
  explicit Client(std::shared_ptr<Transport> t);

  const std::shared_ptr<Transport>& transport() const { return t_; }

  // Stamps the request id and user agent, sends, and reports X-Log values.
  error Do(Logger* l, Request& req, Response& resp) const;

  // Requests whose reply is returned unread; the caller drains and closes it.
  error Head(Logger* l, const std::string& url, Response& resp) const;
  error Get(Logger* l, const std::string& url, Response& resp) const;
  error Delete(Logger* l, const std::string& url, Response& resp) const;
  error PostEx(Logger* l, const std::string& url, Response& resp) const;
  // body may be null (no body). It is read while sending and must stay alive
  // for the call.
  error PostWith(Logger* l, const std::string& url1, const std::string& bodyType, io::Reader* body, int32_t bodyLength,
                 Response& resp) const;
  error PostWith64(Logger* l, const std::string& url1, const std::string& bodyType, io::Reader* body,
                   int64_t bodyLength, Response& resp) const;
  error PostWithForm(Logger* l, const std::string& url1, const Values& data, Response& resp) const;
  error PostWithJson(Logger* l, const std::string& url1, const nlohmann::ordered_json& data, Response& resp) const;

  // Calls: send, then decode a 2xx reply into ret; a reply other than 200 or
  // 204 is returned as ErrorInfo.
  error Call(Logger* l, Ret ret, const std::string& url1) const;
  error CallWith(Logger* l, Ret ret, const std::string& url1, const std::string& bodyType, io::Reader* body,
                 int32_t bodyLength) const;
  error CallWith64(Logger* l, Ret ret, const std::string& url1, const std::string& bodyType, io::Reader* body,
                   int64_t bodyLength) const;
  error CallWithForm(Logger* l, Ret ret, const std::string& url1, const Values& param) const;
  error CallWithJson(Logger* l, Ret ret, const std::string& url1, const nlohmann::ordered_json& param) const;
  error GetCall(Logger* l, Ret ret, const std::string& url1) const;
  error GetCallWithForm(Logger* l, Ret ret, const std::string& url1, const Values& param) const;
  error DeleteCall(Logger* l, Ret ret, const std::string& url) const;

 private:
  error send(Logger* l, const std::string& method, const std::string& url, const std::string& bodyType,
             std::shared_ptr<io::Reader> body, int64_t bodyLength, Response& resp) const;

  std::shared_ptr<Transport> t_;
};

// Reads a reply as every call does: decodes a 2xx body into ret unless the
// reply announces length 0; success for 200 and 204; ErrorInfo otherwise. The
// body is drained and closed on every way out.
error CallRet(Logger* l, Ret ret, Response& resp);

// A libcurl transport: proxy from the environment, connect time-out dial,
// TCP keep-alive 30 s, response-header time-out resp (0: none), TLS always
// verified, connections kept and reused across requests and threads.
std::shared_ptr<Transport> NewTransportTimeout(std::chrono::milliseconds dial, std::chrono::milliseconds resp);

// The transport of DefaultClient: a 5-second connect time-out.
std::shared_ptr<Transport> DefaultTransport();
// The client of the form upload.
Client DefaultClient();
// The general-purpose transport under the signing transports: a 30-second
// connect time-out.
std::shared_ptr<Transport> StdTransport();

}  // namespace ostrel::rpc
