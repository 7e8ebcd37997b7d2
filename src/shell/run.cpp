#include "shell/run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "cc/configdir.h"
#include "cc/load.h"
#include "log/log.h"
#include "plainerrors/plainerrors.h"
#include "service/service.h"
#include "shell/signals.h"
#include "shell/startup.h"
#include "shell/switches.h"
#include "shell/task.h"
#include "shell/version.h"

namespace ostrel::shell {

std::string Usage() {
  return std::string(
             "\n"
             "Usage: ostrel [--check-exist] <SyncTaskFile> \n"
             "\n"
             "--check-exist   If check-exist, ostrel won't upload same files on dest again. \n"
             "\n"
             "SyncTaskFile is json format file. Here is an example:\n"
             "\n"
             "{\n"
             "\t\"src\": \"/home/your/sync_dir\",\n"
             "\t\"dest\": \"zelvane:access_key=<AccessKey>&secret_key=<SecretKey>&bucket=<Bucket>&key_prefix=<KeyPrefix>"
             "&persistent_ops=<PersistentOps>&persistent_pipeline=<PersistentPipeline>"
             "&persistent_notify_url=<PersistentNotifyUrl>&...\",\n"
             "\t\"deletable\": 0,\n"
             "\t\"debug_level\": 1\n"
             "}\n"
             "\n"
             "BuildVersion:\n"
             "  ostrel v") +
         kBuildVersion + "\n";
}

io::Result FdWriter::Write(std::span<const char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errors::Syscall("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

namespace {

void reportLeftovers(const service::RunOutcome& o) {
  if (o.Unsynced == 1) {
    log::Error("1 key was left unsynced for the next run");
  } else if (o.Unsynced > 1) {
    log::Errorf("%d keys were left unsynced for the next run", o.Unsynced);
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One-shot mode: one scan, the queue drained, the completion line.
int runOnce(const service::ServiceConfig& cfg, io::Writer& out) {
  std::unique_ptr<service::Service> svc;
  syncjob::Event done;
  const auto started = std::chrono::steady_clock::now();
  if (error e = service::OpenService(cfg, &svc, &done)) {
    plainerrors::Info(e, "ostrel.Open failed").Detail(e).Warn();
    return kExitBadTask;
  }
  done->Recv();

  // A run that leaves keys behind, or whose scan failed, must not read as a
  // success to a caller such as a cron job.
  service::RunOutcome outcome = svc->Outcome();
  log::Info(sync::Summary(outcome.Done, secondsSince(started)));
  reportLeftovers(outcome);
  out.Write(std::string("\nSync done!\n"));
  svc->Close();
  return outcome.Unsynced > 0 || outcome.ScanFailed ? kExitLeftover : kExitOK;
}

// Watch mode: the change feed and the startup scan, then changes as they
// happen, until SIGINT or SIGTERM. The first signal stops the watch: the
// transfers in progress finish, the keys still waiting are left to the next
// run's scan, and the service closes (state store included). A second signal
// ends the process at once, for a stop that would wait too long (a large
// upload, a long startup scan); the state store recovers from that as from a
// crash. The caller has blocked both signals before any thread started.
int runWatch(const service::ServiceConfig& cfg, io::Writer& out) {
  // Woken by the first signal, or by a watch that ends on its own (a failed
  // start); room for both so that neither waits.
  auto stopped = std::make_shared<sync::Chan<bool>>(2);
  QuitSignals signals;
  if (error e = signals.Start([stopped](int signo, int count) {
        if (count == 1) {
          log::Infof("%s: stopping the watch", SignalName(signo));
          stopped->TrySend(true);
          return;
        }
        log::Warnf("%s again: exiting without closing", SignalName(signo));
        _exit(128 + signo);
      })) {
    plainerrors::Info(e, "ostrel.Watch failed").Detail(e).Warn();
    return kExitBadTask;
  }

  std::unique_ptr<service::Service> svc;
  const auto started = std::chrono::steady_clock::now();
  if (error e = service::OpenWatchService(cfg, &svc, stopped)) {
    plainerrors::Info(e, "ostrel.Open failed").Detail(e).Warn();
    return kExitBadTask;
  }
  stopped->Recv();
  svc->QuitSignal();
  svc->Close();
  signals.Stop();

  service::RunOutcome outcome = svc->Outcome();
  if (outcome.WatchErr) {
    plainerrors::Info(outcome.WatchErr, "ostrel.Watch failed").Detail(outcome.WatchErr).Warn();
    // The watch did not start, so there is no run to sum up.
    if (!outcome.ScanFailed) return kExitBadTask;
  }
  log::Info(sync::Summary(outcome.Done, secondsSince(started)));
  reportLeftovers(outcome);
  if (outcome.LeftWaiting == 1) {
    log::Info("1 key was still waiting; the next run's scan finds it again");
  } else if (outcome.LeftWaiting > 1) {
    log::Infof("%d keys were still waiting; the next run's scan finds them again", outcome.LeftWaiting);
  }
  out.Write(std::string("\nSync done!\n"));
  // Keys still waiting at a stop are no failure; keys dropped after an error
  // and a failed scan are, as in one-shot mode.
  return outcome.Unsynced > 0 || outcome.ScanFailed ? kExitLeftover : kExitOK;
}

}  // namespace

int Run(const std::vector<std::string>& args, io::Writer& out, io::Writer& err) {
  std::string configDir;
  if (error e = cc::GetConfigDir("ostrel", &configDir)) {
    plainerrors::Info(e, "GetConfigDir failed").Detail(e).Warn();
    return kExitNoConfigDir;
  }

  bool checkExist = false, watch = false;
  const std::vector<Switch> switches = {
      {"check-exist", "whether needs to check exist on dest ", &checkExist},
      {"watch", "keep syncing changes until interrupted", &watch},
  };
  std::vector<std::string> rest;
  if (!ParseSwitches("ostrel", switches, args, &rest, err)) return kExitBadSwitch;
  // Before any thread starts, so that every thread inherits the mask.
  if (watch) {
    if (error e = BlockQuitSignals()) {
      plainerrors::Info(e, "ostrel.Watch failed").Detail(e).Warn();
      return kExitBadTask;
    }
  }
  if (rest.empty()) {
    out.Write(Usage());
    return kExitBadTask;
  }

  const std::string& taskFile = rest[0];
  Task task;
  if (error e = cc::LoadFile(&task, taskFile)) {
    plainerrors::Info(e, "config.Load failed:", taskFile).Detail(e).Warn();
    return kExitBadTask;
  }
  log::SetOutputLevel(static_cast<int>(std::clamp<int64_t>(task.DebugLevel, INT_MIN, INT_MAX)));
  if (task.SyncSrc.empty() || task.SyncDest.empty()) {
    log::Warn("Invalid conf: src or dest is not specified");
    return kExitBadTask;
  }
  SetUserAgent();

  service::SyncTask syncTask{"", task.SyncSrc, task.SyncDest, task.Deletable, task.IgnoreDirStructure};
  const service::ServiceConfig cfg{&syncTask, configDir, checkExist};
  return watch ? runWatch(cfg, out) : runOnce(cfg, out);
}

}  // namespace ostrel::shell
