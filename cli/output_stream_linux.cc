#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "cli/output_stream.h"

namespace ktx::cli {

void FdOutput::WriteOut(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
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
    : saved_out_(std::cout.rdbuf(&out_)), saved_err_(std::cerr.rdbuf(&err_)) {
  saved_[0] = reinterpret_cast<uintptr_t>(signal(SIGPIPE, SIG_IGN));
}

StandardStreams::~StandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  signal(SIGPIPE, reinterpret_cast<void (*)(int)>(saved_[0]));
}

bool IsTerminal(const std::ostream& stream) {
  if (&stream == &std::cout) return isatty(STDOUT_FILENO) == 1;
  if (&stream == &std::cerr) return isatty(STDERR_FILENO) == 1;
  return false;
}

}  // namespace ktx::cli
