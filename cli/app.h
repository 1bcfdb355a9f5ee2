// The ktx740upd command-line tool.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ktx::session {
struct BackendOptions;
}

namespace ktx::cli {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the operation failed; its message was printed
constexpr int kExitUsage = 2;         // the command line is wrong
constexpr int kExitNoController = 3;  // the chosen controller or function is not there

// The program on its arguments (UTF-8, without the program's name): main_linux.cc
// passes argv, main_win.cc the wide command line converted.
int Main(const std::vector<std::string>& args);

// The whole tool on `args` (without the program name), printing to out and err.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same with what the backend takes beyond --backend (a test's clock).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const session::BackendOptions& backend_options);

}  // namespace ktx::cli
