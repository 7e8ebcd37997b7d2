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

}  // namespace

int Run(const std::vector<std::string>& args, io::Writer& out, io::Writer& err) {
  std::string configDir;
  if (error e = cc::GetConfigDir("ostrel", &configDir)) {
    plainerrors::Info(e, "GetConfigDir failed").Detail(e).Warn();
    return kExitNoConfigDir;
  }

  bool checkExist = false;
  const std::vector<Switch> switches = {
      {"check-exist", "whether needs to check exist on dest ", &checkExist},
  };
  std::vector<std::string> rest;
  if (!ParseSwitches("ostrel", switches, args, &rest, err)) return kExitBadSwitch;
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
  std::unique_ptr<service::Service> svc;
  syncjob::Event done;
  const auto started = std::chrono::steady_clock::now();
  if (error e = service::OpenService({&syncTask, configDir, checkExist}, &svc, &done)) {
    plainerrors::Info(e, "ostrel.Open failed").Detail(e).Warn();
    return kExitBadTask;
  }
  done->Recv();

  // A run that leaves keys behind, or whose scan failed, must not read as a
  // success to a caller such as a cron job.
  service::RunOutcome outcome = svc->Outcome();
  log::Info(sync::Summary(outcome.Done,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  reportLeftovers(outcome);
  out.Write(std::string("\nSync done!\n"));
  svc->Close();
  return outcome.Unsynced > 0 || outcome.ScanFailed ? kExitLeftover : kExitOK;
}

}  // namespace ostrel::shell
