#include "ops/rescan_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ops/rescan.h"

namespace ktx {

namespace fs = std::filesystem;

namespace {

constexpr char kScanAll[] = "- - -";  // every channel, target and LUN

// The scan runs inside the write; the kernel reports a refused one there.
bool AskHost(const fs::path& scan) {
  const int fd = open(scan.c_str(), O_WRONLY | O_CLOEXEC);  // never creates the file
  if (fd < 0) return false;
  const ssize_t size = sizeof(kScanAll) - 1;
  const bool ok = write(fd, kScanAll, size) == size;
  return close(fd) == 0 && ok;
}

}  // namespace

bool RescanScsiHosts(const std::string& sysfs_root) {
  const fs::path hosts = fs::path(sysfs_root) / "class" / "scsi_host";
  std::error_code error;
  std::vector<fs::path> scan_files;
  for (fs::directory_iterator it(hosts, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("host", 0) == 0) scan_files.push_back(it->path() / "scan");
  }
  std::sort(scan_files.begin(), scan_files.end());

  bool asked = false;
  for (const fs::path& scan : scan_files) {
    if (AskHost(scan)) asked = true;
  }
  return asked;
}

bool RescanDisks() { return RescanScsiHosts("/sys"); }

}  // namespace ktx
