/*
 * Flush sends what is buffered to the platform's WriteOut and empties the buffer; once error_ is
 * set, later output is dropped and every flush fails. OutputGivesWay swaps one process-wide rule
 * in and puts the previous rule back when it ends. OutputFailure flushes a stream and reports its
 * first failure as text.
 */
#include "cli/output_stream.h"

#include <utility>

namespace ktx::cli {

bool FdOutput::Flush() {
  const char* data = pbase();
  const size_t size = static_cast<size_t>(pptr() - pbase());
  // The buffer is emptied before the write, so its bytes are discarded even when the write fails
  // or is skipped.
  setp(buffer_, buffer_ + sizeof buffer_);
  if (size > 0 && error_ == 0) WriteOut(data, size);
  return error_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (!Flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  // With eof as c this is a plain flush, and not_eof turns it into a success value.
  return traits_type::not_eof(c);
}

int FdOutput::sync() { return Flush() ? 0 : -1; }

namespace {
std::function<bool()>& GiveWayRule() {
  static std::function<bool()> rule;
  return rule;
}
}  // namespace

OutputGivesWay::OutputGivesWay(std::function<bool()> give_way)
    : previous_(std::exchange(GiveWayRule(), std::move(give_way))) {}

OutputGivesWay::~OutputGivesWay() { GiveWayRule() = std::move(previous_); }

bool OutputGivesWay::Now() { return GiveWayRule() && GiveWayRule()(); }

std::string OutputFailure(std::ostream& stream) {
  stream.flush();
  if (const auto* fd = dynamic_cast<const FdOutput*>(stream.rdbuf())) {
    if (fd->error() != 0) return fd->ErrorText();
  }
  // A stream with another buffer yields only a generic message, and only when its state is not
  // good.
  return stream.good() ? std::string() : std::string("the output could not be written");
}

}  // namespace ktx::cli
