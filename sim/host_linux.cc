#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "sim/host.h"

namespace ktx::sim {
namespace {

// O_APPEND: every write lands at the end as it is at that moment, so lines of
// several processes never overwrite each other.
class AppendedFile : public TraceFile {
 public:
  explicit AppendedFile(int fd) : fd_(fd) {}
  ~AppendedFile() override { close(fd_); }
  AppendedFile(const AppendedFile&) = delete;
  AppendedFile& operator=(const AppendedFile&) = delete;

  void Append(const char* line, size_t length) override {
    ssize_t n;
    do {
      n = write(fd_, line, length);
    } while (n < 0 && errno == EINTR);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Open(const std::string& path, std::string* error) {
  // O_NONBLOCK for the open alone: a FIFO nobody reads fails (ENXIO) instead of
  // holding the tool. Writes block again, so that a slow reader loses no line.
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    *error = "cannot open trace file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<AppendedFile>(fd);
}

long CurrentProcessId() { return static_cast<long>(getpid()); }

void CutPower() {
  // SIGKILL cannot be caught, held or ignored: no handler of the tool (the held
  // signals, a SIGBUS guard) and no exit code of its own can stand in for the cut.
  for (;;) kill(getpid(), SIGKILL);
}

}  // namespace ktx::sim
