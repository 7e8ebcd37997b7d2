// Runs the ostrel binary as a real process with a controlled environment and
// collects its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::e2e {

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when killed
  std::string out, err;
  bool timedOut = false;
};

// Changes to a child's environment: a value sets a variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// The inherited environment with env applied, as "NAME=value" strings.
inline std::vector<std::string> Environment(const EnvOverrides& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (auto& [k, v] : env)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

// Null-terminated pointers into strings, as execve and posix_spawn take them;
// valid while strings is.
inline std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs bin with args and the environment changed by env. The process is
// killed (by its PID) after timeout.
inline ProcessResult RunProcess(const std::string& bin, const std::vector<std::string>& args, const EnvOverrides& env,
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> envStrings = Environment(env);
  std::vector<std::string> argStrings = {bin};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> envp = CStrings(envStrings), argv = CStrings(argStrings);

  int outPipe[2], errPipe[2];
  ProcessResult r;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

}  // namespace ostrel::e2e
