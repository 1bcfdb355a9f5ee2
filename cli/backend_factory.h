// The backend of --backend: "linux[:sysfs=PATH,devmem=PATH]" or "sim[:OPTIONS]".
#pragma once

#include <memory>
#include <string>

#include "hw/backend.h"

namespace ktx {
class Clock;
namespace sim {
class Machine;
}
}  // namespace ktx

namespace ktx::cli {

// An open backend with the clock the flash engine waits on.
class BackendSession {
 public:
  virtual ~BackendSession() = default;
  virtual Backend& backend() = 0;
  virtual Clock& clock() = 0;
  // The backend's own account of its last failure (why a mapping was refused);
  // empty when it has none.
  virtual std::string LastError() const = 0;
  // The emulated machine, or null on real hardware.
  virtual sim::Machine* machine() { return nullptr; }
};

struct BackendResult {
  std::unique_ptr<BackendSession> session;  // null on failure
  bool usage_error = false;                 // the --backend text itself is wrong (exit 2), not the machine
  std::string error;                        // one line
};

BackendResult CreateBackend(const std::string& choice);

}  // namespace ktx::cli
