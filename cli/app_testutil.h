// Test helper: ktx740upd's command line run in this process, its exit code and what it
// wrote to standard output and standard error.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"

namespace ktx::cli {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

inline Outcome Tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace ktx::cli
