// Standard output and error as the tool writes them: a stream buffer over a file
// descriptor that remembers the first write that failed and why, so that output
// lost to a full disk or a closed pipe is reported once the command has ended
// instead of passing for success.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace ktx::cli {

class FdOutput : public std::streambuf {
 public:
  explicit FdOutput(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~FdOutput() override { sync(); }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  // The errno of the first failed write, or 0. Output after a failure is dropped.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Flush();

  int fd_;
  int error_ = 0;
  char buffer_[4096];
};

// While one lives, std::cout and std::cerr write through FdOutput buffers on file
// descriptors 1 and 2, and a pipe closed under them is an error of the write (EPIPE)
// rather than a signal that ends the tool wherever it is: a flash action must never
// be cut short by `| head`. The previous buffers and SIGPIPE's disposition come back
// afterwards.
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
  void (*saved_sigpipe_)(int);
};

// Flushes `stream`; empty when everything written to it has gone out, otherwise the
// reason it did not ("No space left on device").
std::string OutputFailure(std::ostream& stream);

}  // namespace ktx::cli
