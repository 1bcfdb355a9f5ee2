// What the Linux tests run the tool with besides Spawn: a process held on its full
// standard output, the flock() locks a process holds, and a small sysfs tree for the
// Linux backend.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process_testutil.h"

namespace ktx::cli::process_testutil {

// Spawn, with `in_child` run in the new process just before the tool starts, its
// standard output and error already set up: to close a descriptor, ignore a signal
// or lower a limit as a caller of the tool may.
Finished SpawnWith(const std::vector<std::string>& args, const std::function<void()>& in_child,
                   const std::function<void(Running&)>& watch = nullptr);

// Starts the tool with `args` and returns at once. Its standard output is a pipe
// that is already full, so the tool stops at its first write to it until the caller
// reads from *out_fd; standard error goes to the file `err_path`.
pid_t StartWithFullOutput(const std::vector<std::string>& args, int* out_fd,
                          const std::string& err_path);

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

}  // namespace ktx::cli::process_testutil
