// Test helper: ktx740upd's command line run in this process, its exit code and what it
// wrote to standard output and standard error.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "session/backend_session.h"

namespace ktx::cli {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Backend options under which a flash action takes no sleep inhibitor lock of this
// machine and writes nothing to its system log, on whatever backend it runs.
inline session::BackendOptions QuietBackendOptions() {
  session::BackendOptions options;
  options.inhibitor = [](const std::string&, InhibitorNote) { return nullptr; };
  options.flashLog = [](const FlashRecord&) {};
  return options;
}

inline Outcome Tool(const std::vector<std::string>& args,
                    const session::BackendOptions& options = QuietBackendOptions()) {
  std::ostringstream out, err;
  const int code = Run(args, out, err, options);
  return {code, out.str(), err.str()};
}

}  // namespace ktx::cli
