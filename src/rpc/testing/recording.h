// Test transports: one that records every request it is given (with its body
// read in full) and answers with canned replies, and a raw loopback server
// for replies no well-behaved HTTP server would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes/io.h"
#include "bytes/seekable.h"
#include "rpc/transport.h"

namespace ostrel::rpc::testing {

// What RoundTrip saw of one request; body holds only the announced contentLength bytes of the
// request body.
struct Recorded {
  std::string method, url;
  Header header;
  std::string body;
  int64_t contentLength = 0;
  bool hasBody = false;
  bool offOrigin = false;
};

// With every default, the reply is status 200 with a JSON content type and the body "{}", which is
// also what RoundTrip answers when no reply function was given.
struct Canned {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  std::string body = "{}";
  // The announced length: the body's size unless set; -1 for none.
  std::optional<int64_t> contentLength;
};

class RecordingTransport : public Transport {
 public:
  RecordingTransport() = default;
  explicit RecordingTransport(std::function<Canned(const Recorded&)> reply) : reply_(std::move(reply)) {}

  // The reply function runs before this request is stored and outside the lock, so a requests()
  // call made from inside it does not yet include this request.
  error RoundTrip(Request& req, Response& resp) override {
    Recorded r;
    r.method = req.method;
    r.url = req.url;
    r.header = req.header;
    r.contentLength = req.contentLength;
    r.hasBody = req.body != nullptr;
    r.offOrigin = req.offOrigin;
    // A body with nothing to read (seekable::ErrNoBody) is recorded as empty; any other read error
    // is returned and nothing is recorded.
    if (req.body) {
      // Read as a transport would: exactly the announced length.
      if (error err = seekable::ReadAll(req.body.get(), req.contentLength, r.body); err && !(err == seekable::ErrNoBody))
        return err;
    }
    Canned c = reply_ ? reply_(r) : Canned{};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    resp.statusCode = c.status;
    for (auto& [k, v] : c.headers) resp.header.Add(k, v);
    // Unset, the length is the body's size, so "{}" announces 2; setting it lets a test announce a
    // length that differs from the bytes sent, or -1 for none.
    resp.contentLength = c.contentLength.value_or(static_cast<int64_t>(c.body.size()));
    resp.body = std::make_unique<OwnedReader>(std::move(c.body));
    return {};
  }

  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // s_ is declared before r_, so the text is moved in before r_ is built over it.
  class OwnedReader : public io::ReadCloser {
   public:
    explicit OwnedReader(std::string s) : s_(std::move(s)), r_(s_) {}
    io::Result Read(std::span<char> b) override { return r_.Read(b); }
    error Close() override { return {}; }

   private:
    std::string s_;
    io::StringReader r_;
  };

  std::function<Canned(const Recorded&)> reply_;
  std::mutex mu_;
  std::vector<Recorded> requests_;
};

// A loopback TCP server that reads each request (headers and a
// Content-Length body) and answers with the raw bytes that answer() returns.
// An answer may close the connection afterwards, or reset it. Each connection
// is served on its own thread.
class RawServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
    bool reset = false;
  };

  // sin_port stays 0, so the system picks a free loopback port, read back with getsockname; the
  // accept thread starts only after port_ is known.
  explicit RawServer(std::function<Answer(const std::string& request)> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { loop(); });
  }

  // The listening socket is shut first so that accept fails and loop returns; only after that join
  // is open_ no longer growing, and shutting each connection makes its blocked recv return 0 so
  // its worker can be joined.
  ~RawServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, and requests answered.
  int connections() const { return connections_; }
  int answered() const { return answered_; }

 private:
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections_++;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end;
      // Reads until a blank line ends the headers, then until the body is complete, and keeps the
      // extra bytes in buf as the start of the next request. With the blank line at 100 and
      // Content-Length 5, need is 100 + 4 + 5 = 109.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c, false);
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t need = end + 4 + contentLength(buf.substr(0, end));
      while (buf.size() < need) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c, false);
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string request = buf.substr(0, need);
      buf.erase(0, need);
      Answer a = answer_(request);
      answered_++;
      send(c, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      if (a.close || a.reset) return finish(c, a.reset);
    }
  }

  void finish(int c, bool reset) {
    if (reset) {
      // A zero-second linger makes close reset the connection instead of ending it normally.
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    std::lock_guard lock(mu_);
    std::erase(open_, c);
    close(c);
  }

  static size_t contentLength(const std::string& head) {
    std::string lower;
    for (char ch : head) lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // The search starts at a line break, so the request line cannot match; 17 is the length of
    // "\r\ncontent-length:", and stoull skips the spaces that follow it.
    auto p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return 0;
    return static_cast<size_t>(std::stoull(head.substr(p + 17)));
  }

  std::function<Answer(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> answered_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::rpc::testing
