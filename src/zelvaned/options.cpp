/*
 * Turns the command-line arguments into Options. Each option that takes a value has a setter in a
 * table; the setter parses and range-checks the value straight into a local Options. The result
 * reaches *out only when every argument has parsed and both --data and --keys are present. Flags
 * without values are handled before the table, and -h or --help ends parsing at once. UsageText
 * holds the help text.
 */
#include "zelvaned/options.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "zelvaned/codec.h"

namespace ostrel::zelvaned {

namespace {
bool ParseProbability(const std::string& s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // end must reach the terminator, so "0.5x" is refused. !(v >= 0 && v <= 1) also refuses NaN,
  // since every comparison with NaN is false.
  if (s.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
  *out = v;
  return true;
}

bool ParseInt(const std::string& s, int64_t min, int64_t max, int64_t* out) {
  int64_t v;
  if (!ParseDecimal(s, &v) || v < min || v > max) return false;
  *out = v;
  return true;
}

// "HOST:PORT" or "[V6HOST]:PORT".
bool ParseListen(const std::string& s, std::string* host, int* port) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080" and the
  // brackets are then stripped.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = s.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int64_t p;
  // Port 0 is allowed and makes Bind pick any free port.
  if (h.empty() || !ParseInt(s.substr(colon + 1), 0, 65535, &p)) return false;
  *host = h;
  *port = int(p);
  return true;
}
}  // namespace

std::string ParseOptions(const std::vector<std::string>& args, Options* out, bool* help) {
  Options o;
  *help = false;
  using Setter = std::function<bool(const std::string&)>;
  // Builds a setter for an integer field of any type. The value is cast to the field's type after
  // the range check, so each range must fit its field; --threads and --idle-timeout write int
  // fields with small ranges.
  auto intOpt = [](int64_t min, int64_t max, auto* field) {
    return [=](const std::string& v) {
      int64_t x;
      if (!ParseInt(v, min, max, &x)) return false;
      *field = static_cast<std::remove_pointer_t<decltype(field)>>(x);
      return true;
    };
  };
  auto probOpt = [](double* field) { return [=](const std::string& v) { return ParseProbability(v, field); }; };
  std::map<std::string, Setter> valued = {
      {"--listen", [&](const std::string& v) { return ParseListen(v, &o.host, &o.port); }},
      {"--data", [&](const std::string& v) { o.dataDir = v; return !v.empty(); }},
      {"--keys", [&](const std::string& v) { o.keysFile = v; return !v.empty(); }},
      {"--max-body", intOpt(1, INT64_MAX, &o.maxBody)},
      {"--threads", intOpt(8, 1024, &o.threads)},
      {"--idle-timeout", intOpt(1, 3600, &o.idleTimeoutSec)},
      {"--ctx-ttl", intOpt(1, INT64_MAX / 2, &o.ctxTtlSec)},
      {"--fault-seed", [&](const std::string& v) {
         // No range is checked; the parsed value is converted to uint64_t as it is.
         int64_t x;
         if (!ParseDecimal(v, &x)) return false;
         o.faults.seed = uint64_t(x);
         return true;
       }},
      {"--fault-5xx", probOpt(&o.faults.reply5xx)},
      {"--fault-drop", probOpt(&o.faults.drop)},
      {"--fault-crc", probOpt(&o.faults.badCrc)},
      {"--fault-701", probOpt(&o.faults.bput701)},
      {"--fault-delay-ms", intOpt(0, 600000, &o.faults.delayMs)},
  };
  // Parsing stops at the first bad argument, so a help flag after it is never reached.
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "-h" || a == "--help") {
      *help = true;
      return "";
    }
    if (a == "--no-fsync") {
      o.sync = false;
      continue;
    }
    if (a == "--debug") {
      o.debug = true;
      continue;
    }
    std::string value;
    bool inline_ = false;
    // Only arguments that start with "--" may carry an inline value, split at the first "=". For
    // example, "--threads=64" gives "--threads" and "64", and "--debug=1" gives "--debug", which
    // is not in the table and is reported as unknown.
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_ = true;
    }
    auto it = valued.find(a);
    if (it == valued.end()) return "unknown option " + a;
    if (!inline_) {
      if (i + 1 >= args.size()) return "option " + a + " needs a value";
      // The next argument is taken as the value even when it looks like an option.
      value = args[++i];
    }
    // A setter may already have written to o before refusing, which does no harm because o is then
    // discarded.
    if (!it->second(value)) return "invalid value for " + a;
  }
  // Checked after the loop, so options may come in any order.
  if (o.dataDir.empty()) return "--data is required";
  if (o.keysFile.empty()) return "--keys is required";
  *out = std::move(o);
  return "";
}

std::string UsageText() {
  return R"(Usage: zelvaned --data DIR --keys FILE [options]

A local emulator of the Zelvane storage service: one HTTP/1.1 endpoint that
serves both the resource-management requests (stat, delete, move, copy, chgm,
batch) and the upload requests (multipart form upload to "/", mkblk, bput,
mkfile). Once it accepts connections it prints its base URL on standard
output, e.g. http://127.0.0.1:41234, and names that URL as the block "host".

  --listen HOST:PORT   address to listen on (default 127.0.0.1:0; port 0 picks
                       a free port)
  --data DIR           data directory, created when missing; objects survive
                       restarts
  --keys FILE          key pairs, one ACCESS_KEY:SECRET_KEY per line, lines
                       starting with "#" are comments. Secrets are never taken
                       from the command line.
  --max-body BYTES     largest request body accepted (default 8 GiB); larger
                       bodies get 413
  --threads N          worker threads, one per open connection (default 32,
                       at least 8)
  --idle-timeout SEC   close connections idle or stalled that long (default 15);
                       each open connection holds a worker thread
  --ctx-ttl SEC        lifetime of a block context (default 86400)
  --no-fsync           do not flush to disk (for benchmarks and throwaway
                       demos: a machine crash may lose objects)
  --debug              log every request on standard error
  -h, --help           this text

Fault injection, all off by default, drawn from one seeded generator:
  --fault-seed N       seed of the generator (default 1)
  --fault-5xx P        probability of a 503 reply instead of the answer
  --fault-drop P       probability of closing the connection without a reply
  --fault-crc P        probability of a wrong "crc32" in a mkblk or bput reply
                       (the chunk itself is stored)
  --fault-701 P        probability of a 701 reply to a bput (nothing stored)
  --fault-delay-ms N   delay before every request is served

Debug endpoints, for tests. They need no credentials and answer only peers on
the loopback interface: bind zelvaned to 127.0.0.1 (the default).
  GET /_debug/list?bucket=B       the objects of bucket B as a JSON array
  GET /_debug/get?bucket=B&key=K  the bytes of one object
  GET /_debug/stats               request counters per endpoint and the number
                                  of accepted TCP connections
)";
}

}  // namespace ostrel::zelvaned
