#include "cli/app.h"

#include <CLI/CLI.hpp>

namespace ktx::cli {

int Main(int argc, char** argv) {
  CLI::App app{"KTX740 Header Update Tool"};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  return kExitOk;
}

}  // namespace ktx::cli
