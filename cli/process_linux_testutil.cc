// The process rig on Linux: fork and exec, with poll on the two pipes.
#include "cli/process_linux_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/process_testutil.h"

namespace ktx::cli::process_testutil {

// Sets out_ to -1, so a second call does nothing and Run's poll loop treats standard output as
// finished.
void Running::CloseOutput() {
  if (out_ >= 0) close(static_cast<int>(out_));
  out_ = -1;
}

namespace {

// In a forked child: becomes the tool with `args`; exit code 127 when it cannot.
[[noreturn]] void ExecTool(const std::vector<std::string>& args) {
  // argv[0] is kTool, followed by each argument, with a null at the end as execv requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kTool));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(kTool, argv.data());
  // Reached only when execv fails.
  _exit(127);
}

Finished Run(const std::vector<std::string>& args, const std::function<void(Running&)>& watch,
             const std::string& cwd, const std::string& out_path,
             const std::function<void()>& in_child) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the exec'd tool; dup2 onto 1 and 2 makes copies
  // without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {-1, "", "pipe failed"};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // With out_path set, the tool writes standard output to that existing file, and the pipe only
    // reports its end.
    const int out_fd = out_path.empty() ? out_pipe[1] : open(out_path.c_str(), O_WRONLY);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (in_child) in_child();
    ExecTool(args);
  }
  // The parent closes the write ends, so read returns 0 once the child has closed its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Running running(pid, out_pipe[0]);
  int err_fd = err_pipe[0];
  bool hung = false;
  while ((running.out_end() >= 0 || err_fd >= 0) && !hung) {
    // A closed end is -1 here, and poll skips negative descriptors.
    pollfd fds[2] = {{static_cast<int>(running.out_end()), POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, kHangMs);
    // kHangMs with no event at all counts as a hang and ends the loop.
    if (ready == 0) hung = true;
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (k == 0) {
          running.CloseOutput();
        } else {
          close(err_fd);
          err_fd = -1;
        }
        continue;
      }
      (k == 0 ? running.out : running.err).append(buffer, static_cast<size_t>(n));
      // Called after each chunk, with out and err holding everything read so far.
      if (watch) watch(running);
    }
  }
  // A hung child is killed so that waitpid below returns.
  if (hung) kill(pid, SIGKILL);
  running.CloseOutput();
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives its status; a death by signal gives 128 plus the signal, so SIGKILL (9)
  // gives 137. A hang returns -1 whatever the status.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {hung ? -1 : code, running.out, running.err};
}

}  // namespace

Finished Spawn(const std::vector<std::string>& args, const std::function<void(Running&)>& watch,
               const std::string& cwd, const std::string& out_path) {
  return Run(args, watch, cwd, out_path, nullptr);
}

Finished SpawnWith(const std::vector<std::string>& args, const std::function<void()>& in_child,
                   const std::function<void(Running&)>& watch) {
  return Run(args, watch, "", "", in_child);
}

// Starts the tool with its standard output pipe already full, so its first write blocks until the
// caller reads from *out_fd.
pid_t StartWithFullOutput(const std::vector<std::string>& args, int* out_fd,
                          const std::string& err_path) {
  int out_pipe[2];
  // Nonblocking only while filling, so the loop below ends on EAGAIN instead of waiting.
  if (pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const std::string filler(4096, '.');
  while (write(out_pipe[1], filler.data(), filler.size()) > 0) {
  }
  fcntl(out_pipe[1], F_SETFL, 0);  // the tool's writes wait
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    // Standard error goes to err_path, created or truncated with mode 0600.
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    ExecTool(args);
  }
  close(out_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, 0);
  *out_fd = out_pipe[0];
  return pid;
}

}  // namespace ktx::cli::process_testutil
