// SIGINT, SIGTERM and SIGHUP held back while the flash may be half-written: while a
// HeldSignals lives, these signals only note themselves, and the command decides when
// they take effect.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>

namespace ktx::cli {

class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();  // the previous handlers return; a noted signal stays noted here
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // The first signal noted since construction, or 0.
  int pending() const;

  // "SIGINT", "SIGTERM", "SIGHUP".
  static const char* Name(int signal_number);

 private:
  struct sigaction previous_[3];
};

// Thrown at a point where no flash write is under way, to end the operation
// because of a held signal; the command returns 128 + the signal's number.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal_number)
      : std::runtime_error(std::string("interrupted by ") + HeldSignals::Name(signal_number)),
        signal_number_(signal_number) {}
  int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

}  // namespace ktx::cli
