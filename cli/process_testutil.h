// Test helpers that run ktx740upd as a user does: a separate process with its exit
// code, standard output and standard error, watched while it runs. Platform parts in
// process_linux_testutil.cc (fork, exec, poll) and process_win_testutil.cc
// (CreateProcessW, pipes); what one platform alone has in process_linux_testutil.h and
// process_win_testutil.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace ktx::cli::process_testutil {

namespace fs = std::filesystem;

constexpr char kTool[] = KTX740_CLI_PATH;
// Longer than any run takes: a process that has not ended by then hangs, and is
// killed so that the test reports it instead of hanging itself.
constexpr int kHangMs = 60000;

struct Finished {
  int code;  // the exit code, 128 + the signal that ended the process, or -1 when it hung
  std::string out;
  std::string err;
};

// A process under way, as the watch sees it.
class Running {
 public:
  Running(long pid, intptr_t out) : pid(pid), out_(out) {}

  const long pid;
  std::string out;
  std::string err;
  // The reader of standard output goes away, as `| head` does once it has its lines.
  void CloseOutput();
  // The read end of standard output's pipe (a descriptor, or a Windows handle); -1
  // once closed.
  intptr_t out_end() const { return out_; }

 private:
  intptr_t out_;
};

// Runs the tool with `args` in folder `cwd` (empty: this one). `watch` is called
// whenever standard output or error grows. With `out_path`, standard output goes to
// that file (/dev/full, NUL) instead of a pipe. On Windows the tool's CR LF line ends
// come back as LF.
Finished Spawn(const std::vector<std::string>& args,
               const std::function<void(Running&)>& watch = nullptr, const std::string& cwd = "",
               const std::string& out_path = "");

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ktx::cli::process_testutil
