// The ktx740upd command-line tool.
#pragma once

namespace ktx::cli {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoController = 3;

int Main(int argc, char** argv);

}  // namespace ktx::cli
