#include "cli/backend_factory.h"

#include "hw/backend_linux.h"
#include "hw/clock.h"
#include "sim/machine.h"

namespace ktx::cli {
namespace {

class LinuxSession : public BackendSession {
 public:
  LinuxSession(const std::string& sysfs, const std::string& devmem) : backend_(sysfs, devmem) {}
  bool Open() { return backend_.Open(); }
  Backend& backend() override { return backend_; }
  Clock& clock() override { return RealClock(); }
  std::string LastError() const override { return backend_.last_error(); }

 private:
  LinuxBackend backend_;
};

class SimSession : public BackendSession {
 public:
  // The tool never reads the request log; a listing would add 393,216 entries to it.
  explicit SimSession(std::unique_ptr<sim::Machine> machine) : machine_(std::move(machine)) {
    machine_->set_recording(false);
  }
  Backend& backend() override { return *machine_; }
  Clock& clock() override { return machine_->clock(); }
  std::string LastError() const override { return ""; }
  sim::Machine* machine() override { return machine_.get(); }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

BackendResult Usage(const std::string& error) {
  BackendResult result;
  result.usage_error = true;
  result.error = error;
  return result;
}

BackendResult CreateLinux(const std::string& options) {
  std::string sysfs = "/sys";
  std::string devmem = "/dev/mem";
  size_t begin = 0;
  while (begin < options.size()) {
    size_t end = options.find(',', begin);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(begin, end - begin);
    const size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    if (equals == std::string::npos || equals + 1 == option.size() ||
        (key != "sysfs" && key != "devmem")) {
      return Usage("--backend linux: unknown or malformed option '" + option +
                   "' (sysfs=PATH, devmem=PATH)");
    }
    (key == "sysfs" ? sysfs : devmem) = option.substr(equals + 1);
    begin = end + 1;
  }
  auto session = std::make_unique<LinuxSession>(sysfs, devmem);
  BackendResult result;
  if (!session->Open()) {
    result.error = session->LastError();
    return result;
  }
  result.session = std::move(session);
  return result;
}

}  // namespace

BackendResult CreateBackend(const std::string& choice) {
  const size_t colon = choice.find(':');
  const std::string name = choice.substr(0, colon);
  const std::string options = colon == std::string::npos ? "" : choice.substr(colon + 1);
  if (name == "linux") return CreateLinux(options);
  if (name == "sim") {
    std::string error;
    auto machine = sim::Machine::Create(options, &error);
    if (!machine) return Usage("--backend sim: " + error);
    BackendResult result;
    result.session = std::make_unique<SimSession>(std::move(machine));
    return result;
  }
  return Usage("--backend: unknown backend '" + name + "' (linux or sim[:OPTIONS])");
}

}  // namespace ktx::cli
