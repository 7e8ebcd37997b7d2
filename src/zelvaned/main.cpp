// zelvaned: a local emulator of the Zelvane storage service. See UsageText.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "zelvaned/blocks.h"
#include "zelvaned/keys.h"
#include "zelvaned/options.h"
#include "zelvaned/server.h"
#include "zelvaned/store.h"

using namespace ostrel;
using namespace ostrel::zelvaned;

int main(int argc, char** argv) {
  // A peer that goes away while its reply is written must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  Options opts;
  bool help = false;
  std::string bad = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &opts, &help);
  if (help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (!bad.empty()) {
    std::fprintf(stderr, "zelvaned: %s\n\n%s", bad.c_str(), UsageText().c_str());
    return 2;
  }
  if (opts.debug) log::SetOutputLevel(log::Ldebug);

  Keyring keys;
  if (error err = Keyring::Load(opts.keysFile, &keys)) {
    log::Error("zelvaned: keys file:", err);
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(opts.dataDir, ec);
  ObjectStore objects;
  BlockStore blocks;
  if (error err = objects.Open(opts.dataDir, opts.sync)) {
    log::Error("zelvaned: data directory:", err);
    return 1;
  }
  if (error err = blocks.Open(opts.dataDir, opts.ctxTtlSec, opts.sync)) {
    log::Error("zelvaned: data directory:", err);
    return 1;
  }

  // SIGINT and SIGTERM are taken by a thread of their own; every thread
  // started from here on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Service service(opts, keys, &objects, &blocks);
  if (std::string why = service.Bind(); !why.empty()) {
    log::Error("zelvaned:", why);
    return 1;
  }
  std::thread([&service, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    service.Stop();
    // Idle keep-alive connections hold their workers until they time out.
    // Every acknowledged object is already on disk and nothing half-written
    // is ever visible, so the process need not wait for them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::_Exit(0);
  }).detach();

  std::printf("%s\n", service.BaseUrl().c_str());
  std::fflush(stdout);
  log::Infof("zelvaned: serving %s on %s with %d key pair(s)%s", opts.dataDir, service.BaseUrl(), int(keys.size()),
             opts.faults.Any() ? ", fault injection on" : "");
  if (!service.Run()) {
    log::Error("zelvaned: serving stopped with an error");
    return 1;
  }
  return 0;
}
