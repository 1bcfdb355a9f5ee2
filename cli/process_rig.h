// Test helpers that run ktx740upd as a user does: a separate process with its exit
// code, standard output and standard error, watched while it runs; and a small sysfs
// tree for the Linux backend.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace ktx::cli::process_rig {

namespace fs = std::filesystem;

constexpr char kTool[] = KTX740_CLI_PATH;
// Longer than any run takes: a process that has not ended by then hangs, and is
// killed so that the test reports it instead of hanging itself.
constexpr int kHangMs = 60000;

struct Finished {
  int code;  // the exit code, 128 + the signal that ended the process, or -1 when it hung
  std::string out;
  std::string err;
};

// A process under way, as the watch sees it.
class Running {
 public:
  Running(pid_t pid, int out_fd) : pid(pid), out_fd_(out_fd) {}

  const pid_t pid;
  std::string out;
  std::string err;
  // The reader of standard output goes away, as `| head` does once it has its lines.
  void CloseOutput() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }
  // The read end of standard output's pipe; -1 once closed.
  int out_fd() const { return out_fd_; }

 private:
  int out_fd_;
};

// Runs the tool with `args` in folder `cwd` (empty: this one). `watch` is called
// whenever standard output or error grows. With `out_path`, standard output goes to
// that file (/dev/full) instead of a pipe.
inline Finished Spawn(const std::vector<std::string>& args,
                      const std::function<void(Running&)>& watch = nullptr,
                      const std::string& cwd = "", const std::string& out_path = "") {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {-1, "", "pipe failed"};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    const int out_fd = out_path.empty() ? out_pipe[1] : open(out_path.c_str(), O_WRONLY);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(kTool, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Running running(pid, out_pipe[0]);
  int err_fd = err_pipe[0];
  bool hung = false;
  while ((running.out_fd() >= 0 || err_fd >= 0) && !hung) {
    pollfd fds[2] = {{running.out_fd(), POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, kHangMs);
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
      if (watch) watch(running);
    }
  }
  if (hung) kill(pid, SIGKILL);
  running.CloseOutput();
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {hung ? -1 : code, running.out, running.err};
}

// Starts the tool with `args` and returns at once. Its standard output is a pipe
// that is already full, so the tool stops at its first write to it until the caller
// reads from *out_fd; standard error goes to the file `err_path`.
inline pid_t StartWithFullOutput(const std::vector<std::string>& args, int* out_fd,
                                 const std::string& err_path) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const std::string filler(4096, '.');
  while (write(out_pipe[1], filler.data(), filler.size()) > 0) {
  }
  fcntl(out_pipe[1], F_SETFL, 0);  // the tool's writes wait
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(kTool, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, 0);
  *out_fd = out_pipe[0];
  return pid;
}

// Whether process `pid` holds a flock() lock, as /proc/locks lists them.
inline bool HoldsFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access;
    long holder = 0;
    if (fields >> id >> kind >> mode >> access >> holder && kind == "FLOCK" && holder == pid) {
      return true;
    }
  }
  return false;
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A sysfs tree with PCI functions, for `--backend linux:sysfs=ROOT`.
class SysfsTree {
 public:
  explicit SysfsTree(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "bus/pci/devices");
  }
  // A KTX740 at `name` ("0000:0a:00.0"): its configuration space, with BAR5 at `bar5`
  // and a power-management capability in `power_state` (3 = D3hot). With
  // `registers`, BAR5 is a memory resource backed by a file of zeros, so that the
  // engine's accesses land in the tree; without, that file is missing.
  void AddKtx740(const std::string& name, uint32_t bar5, uint8_t power_state, bool registers) {
    std::vector<uint8_t> config(256, 0);
    const uint8_t head[] = {0xE5, 0x1C, 0x40, 0x07, 0x06, 0, 0x10, 0, 0x01, 0x01, 0x06, 0x01};
    std::copy(std::begin(head), std::end(head), config.begin());
    for (int k = 0; k < 4; ++k) config[0x24 + k] = static_cast<uint8_t>(bar5 >> (8 * k));
    config[0x34] = 0x40;  // capabilities: power management at 0x40
    config[0x40] = 0x01;
    config[0x44] = power_state;
    const fs::path device = root_ / "bus/pci/devices" / name;
    fs::create_directories(device);
    WriteBytes(device / "config", config);
    std::ofstream resource(device / "resource");
    for (int bar = 0; bar < 5; ++bar) {
      resource << "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    }
    char line[96];
    std::snprintf(line, sizeof line, "0x%016x 0x%016x 0x0000000000040200\n", bar5, bar5 + 0x7FF);
    resource << line;
    if (registers) WriteBytes(device / "resource5", std::vector<uint8_t>(4096, 0));
  }
  // A SCSI host whose scan file records what it is asked.
  void AddScsiHost(const std::string& name) {
    fs::create_directories(root_ / "class/scsi_host" / name);
    WriteBytes(root_ / "class/scsi_host" / name / "scan", {});
  }
  // The backend on this tree; its lock files in the tree too, not in /run/lock.
  std::string Backend() const {
    return "--backend=linux:sysfs=" + root_.string() + ",devmem=" + (root_ / "no-devmem").string() +
           ",lockdir=" + root_.string();
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace ktx::cli::process_rig
