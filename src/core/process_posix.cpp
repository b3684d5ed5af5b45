#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kovra::process {

namespace {

std::vector<char*> to_argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int current_pid() { return static_cast<int>(::getpid()); }

CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  auto args = to_argv(argv);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    result.error = std::string(argv[0]) + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      result.timed_out = (pr == 0);
      break;
    }
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (result.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // posix_spawnp reports a missing program as exit code 127 of the child
  if (result.exit_code == 127 && result.output.empty()) {
    result.started = false;
    result.error = std::string(argv[0]) + ": command not found";
  }
  return result;
}

namespace {

// Messages on the status pipe of spawn_detached; each is written whole (far below PIPE_BUF).
struct SpawnMessage {
  int kind;  // kSpawnPid: value is the program's pid; kSpawnErrno: value is why it did not start
  int value;
};
constexpr int kSpawnPid = 1;
constexpr int kSpawnErrno = 2;

void send_spawn_message(int fd, int kind, int value) {
  SpawnMessage m{kind, value};
  ssize_t ignored = ::write(fd, &m, sizeof m);
  (void)ignored;
}

}  // namespace

std::optional<int> spawn_detached(const std::vector<std::string>& argv, std::string* error,
                                  const std::string& cwd) {
  if (argv.empty()) {
    if (error) *error = "empty command";
    return std::nullopt;
  }
  auto args = to_argv(argv);
  // A pipe with close-on-exec tells the parent the program's pid and whether exec succeeded:
  // it reaches end-of-file once the intermediate child has exited and the program has exec'd.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // Fork twice: the intermediate child exits at once and is reaped here, so the program is
  // adopted by init and never lingers as our zombie, without a thread of ours waiting for it.
  pid_t child = ::fork();
  if (child < 0) {
    if (error) *error = std::strerror(errno);
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::nullopt;
  }
  if (child == 0) {
    // Children: only async-signal-safe calls from here on.
    ::setsid();  // a new session: it survives our exit and gets no signals meant for our group
    pid_t program = ::fork();
    if (program < 0) {
      send_spawn_message(status_pipe[1], kSpawnErrno, errno);
      ::_exit(127);
    }
    if (program > 0) {
      send_spawn_message(status_pipe[1], kSpawnPid, static_cast<int>(program));
      ::_exit(0);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Inherit no handle of ours (listening socket, databases) except the status pipe.
    unsigned keep = static_cast<unsigned>(status_pipe[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      send_spawn_message(status_pipe[1], kSpawnErrno, errno);
      ::_exit(127);
    }
    ::execvp(args[0], args.data());
    send_spawn_message(status_pipe[1], kSpawnErrno, errno);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int program = -1;
  int child_errno = 0;
  SpawnMessage m;
  ssize_t n;
  while ((n = ::read(status_pipe[0], &m, sizeof m)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == kSpawnPid) program = m.value;
    if (m.kind == kSpawnErrno) child_errno = m.value;
  }
  ::close(status_pipe[0]);
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child_errno != 0 || program < 0) {
    if (error) *error = std::string(argv[0]) + ": " + std::strerror(child_errno != 0 ? child_errno : ECHILD);
    return std::nullopt;
  }
  return program;
}

}  // namespace kovra::process
