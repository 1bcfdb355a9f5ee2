#include "session/rescan_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "session/rescan.h"

namespace ktx {

namespace fs = std::filesystem;

namespace {

constexpr char kScanAll[] = "- - -";  // every channel, target and LUN

// The scan runs inside the write; the kernel reports a refused one there. 0 when the
// host took it, else the errno.
int AskHost(const fs::path& scan) {
  // Without O_CREAT, a missing scan file fails with ENOENT instead of being made, and a directory
  // fails with EISDIR.
  const int fd = open(scan.c_str(), O_WRONLY | O_CLOEXEC);  // never creates the file
  if (fd < 0) return errno;
  const ssize_t size = sizeof(kScanAll) - 1;
  const ssize_t written = write(fd, kScanAll, size);
  // A short write has no errno of its own, so it is reported as EIO.
  int error = written == size ? 0 : written < 0 ? errno : EIO;
  // A close error counts only if the write succeeded, which keeps the first failure.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

bool RescanScsiHosts(const std::string& sysfs_root, std::string* note) {
  const fs::path hosts = fs::path(sysfs_root) / "class" / "scsi_host";
  std::error_code error;
  std::vector<fs::path> scan_files;
  // A missing directory sets error, so the loop never runs and the note reports that no host was
  // asked.
  for (fs::directory_iterator it(hosts, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("host", 0) == 0) scan_files.push_back(it->path() / "scan");
  }
  // Sorting fixes the order of the note; compared as text, host12 comes before host2.
  std::sort(scan_files.begin(), scan_files.end());

  bool asked = false;
  std::string refused;
  for (const fs::path& scan : scan_files) {
    const int error = AskHost(scan);
    if (error == 0) {
      asked = true;
    } else {
      refused += (refused.empty() ? "" : "; ") + scan.parent_path().filename().string() + ": " +
                 std::strerror(error);
    }
  }
  if (note != nullptr) {
    note->clear();
    if (scan_files.empty()) {
      *note = "no SCSI host in " + hosts.string() +
              " was asked to rescan (is the controller's driver unbound?): disks behind a "
              "controller in D3hot stay asleep";
    } else if (!refused.empty()) {
      *note = "the disk rescan failed for " + refused;
    }
  }
  return asked;
}

bool RescanDisks() { return RescanScsiHosts("/sys"); }

}  // namespace ktx
