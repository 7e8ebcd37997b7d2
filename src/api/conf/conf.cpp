/*
 * Sets up process-wide client settings while static objects are initialized. The two endpoints are
 * read from the environment, with trailing slashes removed. The user agent is built from the
 * library version, the OS, the CPU architecture and the compiler, all chosen at build time. A
 * static initializer installs that user agent with an empty user part before any later SetUser
 * call, and SetUser replaces it only for a user part that passes the pattern.
 */
#include "api/conf/conf.h"

#include <re2/re2.h>

#include <cstdlib>

#include "rpc/client.h"

namespace ostrel::conf {

namespace {

std::string endpoint(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  std::string s = (v && *v) ? v : fallback;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

constexpr const char* kOS = "linux";

constexpr const char* arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// The two-level macro lets the version macro expand to its number before it is turned into text.
#define OSTREL_STR2(x) #x
#define OSTREL_STR(x) OSTREL_STR2(x)

constexpr const char* runtime() {
#if defined(__clang__)
  return "clang-" OSTREL_STR(__clang_major__) "." OSTREL_STR(__clang_minor__) "." OSTREL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" OSTREL_STR(__GNUC__) "." OSTREL_STR(__GNUC_MINOR__) "." OSTREL_STR(__GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

const RE2& userPattern() {
  // Built once, on first use. The ^ and $ anchors make PartialMatch test the whole text, and *
  // accepts the empty user.
  static const RE2 re("^[a-zA-Z0-9_.-]*$");
  return re;
}

}  // namespace

std::string ACCESS_KEY;
std::string SECRET_KEY;
std::string RS_HOST = endpoint("OSTREL_RS_HOST", "https://rs.zelvane.com");
std::string UP_HOST = endpoint("OSTREL_UP_HOST", "https://up.zelvane.com");
const std::string version = "6.0.6";
const error ErrInvalidUserFormat = errors::New("invalid user format");

std::string formatUserAgent(const std::string& user) {
  return "ZelvaneCpp/" + version + " (" + kOS + "; " + arch() + "; " + user + ") " + runtime();
}

error SetUser(const std::string& user) {
  // A rejected user returns before rpc::SetUserAgent, so the previous user agent stays in place.
  if (!RE2::PartialMatch(user, userPattern())) return ErrInvalidUserFormat;
  rpc::SetUserAgent(formatUserAgent(user));
  return {};
}

namespace {
// Until the front end names itself, the user part is empty.
const bool userAgentSet = [] {
  SetUser("");
  return true;
}();
}  // namespace

}  // namespace ostrel::conf
