// Test helper: code run in a child process that has mounts of its own over paths
// that libraries hard-code (/run/systemd/journal/socket, /dev/log), so that what
// they send reaches sockets the test owns, not the machine's. Needs the right to
// make a mount namespace (root); without it the run is skipped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ktx {

struct PrivateMount {
  std::string target;  // "/run"; a target that does not exist is left alone
  std::string source;  // a folder bound over the target; empty: an empty tmpfs
};

struct PrivateRun {
  std::string skipped;  // why the child could not have its mounts; empty when it ran
  bool exited = false;  // the child ended by returning from `body`
  std::string output;   // what `body` returned
};

// Runs `body` in a forked child after unshare(CLONE_NEWNS) and `mounts`, in order;
// the mounts go with the child. `body` must not throw; the child ends with _exit.
PrivateRun RunWithPrivateMounts(const std::vector<PrivateMount>& mounts,
                                const std::function<std::string()>& body);

// A datagram socket bound at `path`, or -1.
int BindDatagramSocket(const std::string& path);

// The fields of a datagram of the journal's native protocol, each "FIELD=value"
// (a value sent with its length, as one holding a line break is, comes back whole).
std::vector<std::string> NativeJournalFields(const std::string& datagram);

}  // namespace ktx
