// Standard output and error as the tool writes them: a stream buffer over one of the
// two that remembers the first write that failed and why, so that output lost to a
// full disk or a closed pipe is reported once the command has ended instead of
// passing for success. Platform parts in output_stream_linux.cc (write(2)) and
// output_stream_win.cc (wide text to a console, CR LF line ends elsewhere).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace ktx::cli {

class FdOutput : public std::streambuf {
 public:
  // `fd` 1 is standard output, 2 standard error.
  explicit FdOutput(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~FdOutput() override { sync(); }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  // The system's code of the first failed write (errno; on Windows the last-error
  // value), or 0. Output after a failure is dropped.
  int error() const { return error_; }
  // The system's text for error().
  std::string ErrorText() const;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Flush();
  // Writes all of data[0..size) or sets error_.
  void WriteOut(const char* data, size_t size);

  int fd_;
  int error_ = 0;
  char buffer_[4096];
  // Windows console: the start of a UTF-8 sequence that the buffer cut in two.
  std::string pending_;
};

// While one lives, std::cout and std::cerr write through FdOutput buffers on standard
// output and error. On Linux a pipe closed under them is an error of the write
// (EPIPE) rather than a signal that ends the tool wherever it is: a flash action must
// never be cut short by `| head`; SIGPIPE's disposition comes back afterwards. On
// Windows a console's own settings come back. The previous buffers come back too.
//
// Made first, before anything is opened: on Linux a standard descriptor (0, 1, 2)
// that the caller left closed is opened on /dev/null, so that no file the tool opens
// later (a lock file, the emulated flash) takes its number and receives its text.
// Output meant for a descriptor that was closed is lost all the same, and fails the
// run like any other output that could not be written (EBADF).
class StandardStreams {
 public:
  StandardStreams();
  ~StandardStreams();
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;

 private:
  FdOutput out_{1};
  FdOutput err_{2};
  std::streambuf* saved_out_;
  std::streambuf* saved_err_;
  // Linux: SIGPIPE's previous handler; Windows: the consoles' previous modes.
  uintptr_t saved_[2] = {};
};

// While one lives, `give_way` is asked whenever a write to the standard output or
// error is cut short by a signal (Linux): when it says true, the rest of that output
// is dropped instead of waiting on a reader that takes nothing, and from then on
// every write that would wait is dropped too. The tool is about to end; the lost
// output is reported where it can be. The previous rule comes back afterwards.
class OutputGivesWay {
 public:
  explicit OutputGivesWay(std::function<bool()> give_way);
  ~OutputGivesWay();
  OutputGivesWay(const OutputGivesWay&) = delete;
  OutputGivesWay& operator=(const OutputGivesWay&) = delete;

  // The rule in force; false when none is.
  static bool Now();

 private:
  std::function<bool()> previous_;
};

// True when writing to `path` would write to the standard output: the same open
// file or device (/dev/stdout, /proc/self/fd/1, the file standard output was
// redirected to). Always false on Windows.
bool IsStandardOutput(const std::string& path);

// Flushes `stream`; empty when everything written to it has gone out, otherwise the
// reason it did not ("No space left on device").
std::string OutputFailure(std::ostream& stream);

// True when `stream` is the standard output or error and that is a terminal (on
// Windows a console; the NUL device is none).
bool IsTerminal(const std::ostream& stream);

// True when standard input and standard output are both a terminal (a console on
// Windows): an operator sits there who can be asked a question.
bool OperatorAtTerminal();

}  // namespace ktx::cli
