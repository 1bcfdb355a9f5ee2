#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "cli/output_stream.h"

namespace ktx::cli {
namespace {

bool g_closed_at_start[3] = {};  // standard descriptors opened on /dev/null by us

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, lowest first,
// so that each open takes the number that is missing.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == fd) {
      g_closed_at_start[fd] = true;
    } else if (opened >= 0) {
      // Not the number asked for (a lower one was closed meanwhile): moved into place.
      dup2(opened, fd);
      close(opened);
      g_closed_at_start[fd] = true;
    }
  }
}

}  // namespace

void FdOutput::WriteOut(const char* data, size_t size) {
  if (fd_ >= 0 && fd_ <= 2 && g_closed_at_start[fd_]) {
    error_ = EBADF;  // the caller closed it: the output is lost
    return;
  }
  while (size > 0) {
    size_t chunk = size;
    if (OutputGivesWay::Now()) {
      // Ending: only what the descriptor takes at once, in pieces that a pipe with
      // room takes whole.
      pollfd ready = {fd_, POLLOUT, 0};
      if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        error_ = EAGAIN;
        return;
      }
      chunk = size < PIPE_BUF ? size : PIPE_BUF;
    }
    const ssize_t written = write(fd_, data, chunk);
    if (written < 0 && errno == EINTR) {
      if (!OutputGivesWay::Now()) continue;
      error_ = EINTR;
      return;
    }
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

std::string FdOutput::ErrorText() const { return std::strerror(error_); }

StandardStreams::StandardStreams()
    : saved_out_((OpenMissingStandardDescriptors(), std::cout.rdbuf(&out_))),
      saved_err_(std::cerr.rdbuf(&err_)) {
  saved_[0] = reinterpret_cast<uintptr_t>(signal(SIGPIPE, SIG_IGN));
}

StandardStreams::~StandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  signal(SIGPIPE, reinterpret_cast<void (*)(int)>(saved_[0]));
}

// A terminal that takes no escape sequences is written to as a file is.
bool IsTerminal(const std::ostream& stream) {
  const char* term = getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  if (&stream == &std::cout) return isatty(STDOUT_FILENO) == 1;
  if (&stream == &std::cerr) return isatty(STDERR_FILENO) == 1;
  return false;
}

bool OperatorAtTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

bool IsStandardOutput(const std::string& path) {
  struct stat out {
  }, named{};
  if (fstat(STDOUT_FILENO, &out) != 0 || stat(path.c_str(), &named) != 0) return false;
  // A file too: the backup goes through the descriptor (ReplaceFileContents).
  return out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

}  // namespace ktx::cli
