/*
 * Runs test code in a forked child that first gets a mount namespace of its own and the requested
 * tmpfs or bind mounts, and returns the child's text through a pipe. The exit status tells a
 * refused mount, reported as skipped, from a finished body. Two helpers serve such tests: one
 * binds a datagram socket at a path, and one splits a journal native-protocol datagram into its
 * fields.
 */
#include "session/private_mounts_linux_testutil.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hw/scoped_fd.h"

namespace ktx {
namespace {

// The exit code of a refused mount; the body's path exits 0, so only a Mount failure sends it.
constexpr int kSkipped = 77;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// In the child: the mounts, or why not.
std::string Mount(const std::vector<PrivateMount>& mounts) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  for (const PrivateMount& m : mounts) {
    // A missing target is skipped rather than created, so a run mounts only over paths the machine
    // already has.
    if (::access(m.target.c_str(), F_OK) != 0) continue;
    const int r = m.source.empty()
                      ? ::mount("tmpfs", m.target.c_str(), "tmpfs", 0, "mode=0755")
                      : ::mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr);
    if (r != 0) return "mounting over " + m.target + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace

PrivateRun RunWithPrivateMounts(const std::vector<PrivateMount>& mounts,
                                const std::function<std::string()>& body) {
  PrivateRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.skipped = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  ScopedFd read_end(pipe_fds[0]);
  ScopedFd write_end(pipe_fds[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    run.skipped = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (child == 0) {
    const std::string refused = Mount(mounts);
    if (!refused.empty()) {
      WriteAll(write_end.get(), refused);
      ::_exit(kSkipped);
    }
    WriteAll(write_end.get(), body());
    ::_exit(0);
  }
  ::close(write_end.Release());
  std::string output;
  char buffer[4096];
  // Reading to the end before waitpid lets the child write more than the pipe holds without
  // blocking.
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
    run.skipped = output;
    return run;
  }
  run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.output = output;
  return run;
}

int BindDatagramSocket(const std::string& path) {
  sockaddr_un address{};
  // The path needs room for its terminator, so it can be at most sizeof sun_path - 1 bytes.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd.Release();
}

std::vector<std::string> NativeJournalFields(const std::string& datagram) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < datagram.size()) {
    const size_t end = datagram.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = datagram.substr(at, end - at);
    at = end + 1;
    if (line.find('=') != std::string::npos) {
      fields.push_back(line);
      continue;
    }
    // NAME, then the value's length as 64 bits little-endian, the value and a line break.
    if (at + 8 > datagram.size()) break;
    uint64_t length = 0;
    // Bytes at+7 down to at are shifted in, so the first byte is the lowest: 03 00 00 00 00 00 00
    // 00 gives 3.
    for (int i = 7; i >= 0; --i)
      length = length << 8 | static_cast<unsigned char>(datagram[at + i]);
    at += 8;
    if (at + length > datagram.size()) break;
    fields.push_back(line + "=" + datagram.substr(at, length));
    // The extra 1 skips the line feed after the value: the name MESSAGE, length 3 and the value a,
    // line feed, b come back as one field holding that line feed.
    at += length + 1;
  }
  return fields;
}

}  // namespace ktx
