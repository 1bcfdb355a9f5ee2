#include "cli/output_stream.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace ktx::cli {

bool FdOutput::Flush() {
  const char* data = pbase();
  size_t size = static_cast<size_t>(pptr() - pbase());
  setp(buffer_, buffer_ + sizeof buffer_);
  while (size > 0 && error_ == 0) {
    const ssize_t written = write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      break;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return error_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (!Flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdOutput::sync() { return Flush() ? 0 : -1; }

StandardStreams::StandardStreams()
    : saved_out_(std::cout.rdbuf(&out_)),
      saved_err_(std::cerr.rdbuf(&err_)),
      saved_sigpipe_(signal(SIGPIPE, SIG_IGN)) {}

StandardStreams::~StandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  signal(SIGPIPE, saved_sigpipe_);
}

std::string OutputFailure(std::ostream& stream) {
  stream.flush();
  if (const auto* fd = dynamic_cast<const FdOutput*>(stream.rdbuf())) {
    if (fd->error() != 0) return std::strerror(fd->error());
  }
  return stream.good() ? std::string() : std::string("the output could not be written");
}

}  // namespace ktx::cli
