// What the emulated machine needs of the system it runs on beyond its flash files:
// the trace file its requests are appended to, this process's ID, and the end of the
// process at a power cut. Platform parts: host_linux.cc and host_win.cc.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ktx::sim {

class TraceFile {
 public:
  // Opens `path` (UTF-8) for appending, creating it when missing; the file is
  // shared, so that several runs and programs may append to it at once. Null with
  // *error set ("cannot open trace file PATH: REASON") when it cannot be opened.
  // A FIFO without a reader is refused rather than waited on.
  static std::unique_ptr<TraceFile> Open(const std::string& path, std::string* error);
  virtual ~TraceFile() = default;

  // Appends one whole line (with its line end) in one write, at the file's end as
  // it is then: another appender's line never cuts into it, and a process killed
  // after the call leaves the line complete. (Not under Wine, which writes at the end
  // as it last saw it: there two appenders at once overwrite each other's lines.) A
  // line the system refuses is dropped.
  virtual void Append(const char* line, size_t length) = 0;
};

long CurrentProcessId();

// Ends this process at once, as a power cut ends a machine: no destructor, no
// handler and no buffered output of this process runs or is written. On Linux the
// process kills itself with SIGKILL (a shell shows status 137); on Windows it
// terminates itself with exit code 137.
[[noreturn]] void CutPower();

}  // namespace ktx::sim
