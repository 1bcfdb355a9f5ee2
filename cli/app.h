// The ktx740upd command-line tool.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ktx::cli {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the operation failed; its message was printed
constexpr int kExitUsage = 2;         // the command line is wrong
constexpr int kExitNoController = 3;  // the chosen controller or function is not there

int Main(int argc, char** argv);

// The whole tool on `args` (without the program name), printing to out and err.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ktx::cli
