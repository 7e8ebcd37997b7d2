/*
 * Checks the user agent text and the acceptance rules of SetUser. It also checks how endpoints are
 * read from the environment. Endpoints are read only at start-up, so that test re-runs this test
 * binary as a child process with a controlled environment and parses the single line the child
 * prints.
 */
#include "api/conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "rpc/client.h"

namespace ostrel::conf {
namespace {

TEST(Conf, UserAgent) {
  // Set at start-up with an empty user part.
  EXPECT_EQ(rpc::UserAgent(), formatUserAgent(""));
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(formatUserAgent("ostrel-3.0.20150529"),
            "ZelvaneCpp/6.0.6 (linux; amd64; ostrel-3.0.20150529) gcc-" + std::to_string(__GNUC__) + "." +
                std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__));
#endif
  for (std::string good : {"", "ostrel-3.0.20150529", "A_b.c-9"}) {
    EXPECT_FALSE(SetUser(good)) << good;
    EXPECT_EQ(rpc::UserAgent(), formatUserAgent(good));
  }
  // Each bad user runs after the good loop, so the user agent must still show its last accepted
  // user, "A_b.c-9".
  for (std::string bad : {"a b", "a/b", "x\ny", "é", "a;b)"}) {
    EXPECT_EQ(SetUser(bad), ErrInvalidUserFormat) << bad;
    EXPECT_EQ(rpc::UserAgent(), formatUserAgent("A_b.c-9"));
  }
  EXPECT_EQ(ErrInvalidUserFormat.Error(), "invalid user format");
}

// Prints the endpoints; run as a child process by the test below.
TEST(Conf, ShowEndpoints) {
  // Prints nothing when run as an ordinary test, so it always passes there.
  if (std::getenv("OSTREL_SHOW_ENDPOINTS")) std::printf("endpoints=%s %s\n", RS_HOST.c_str(), UP_HOST.c_str());
}

TEST(Conf, EnvironmentOverridesEndpointsAtStartUp) {
  auto run = [](const std::string& env) {
    // "env -u" clears any inherited overrides before the case's own variables are added. The child
    // is this same binary, reached through /proc, filtered to ShowEndpoints.
    std::string cmd = "env -u OSTREL_RS_HOST -u OSTREL_UP_HOST OSTREL_SHOW_ENDPOINTS=1 " + env +
                      " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=Conf.ShowEndpoints";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    auto at = out.find("endpoints=");
    // The offset 10 is the length of "endpoints=". When that marker is missing, the whole output
    // is returned so the failure shows what the child printed.
    return at == std::string::npos ? out : out.substr(at + 10, out.find('\n', at) - at - 10);
  };
  EXPECT_EQ(run(""), "https://rs.zelvane.com https://up.zelvane.com");
  // The trailing "/" given for the first endpoint is expected to be stripped.
  EXPECT_EQ(run("OSTREL_RS_HOST=http://127.0.0.1:9/ OSTREL_UP_HOST=http://127.0.0.1:8"),
            "http://127.0.0.1:9 http://127.0.0.1:8");
}

}  // namespace
}  // namespace ostrel::conf
