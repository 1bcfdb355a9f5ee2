// Signals held back while the flash may be half-written. While a HeldSignals lives,
// the signals that would stop the tool (Ctrl-C, Ctrl-\, a closed terminal, a plain
// kill) only note themselves, and the command decides when they take effect; a pipe
// or terminal that goes away under the output is noted too, and never stops the
// action. Platform part in held_signals_linux.cc.
#pragma once

#include <stdexcept>
#include <string>

namespace ktx::cli {

class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();  // the previous handlers return; what was noted stays noted here
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // The first signal noted since construction that asks the tool to stop, or 0.
  int pending() const;
  // True once the output has gone away under the tool (a broken pipe): the action
  // runs on, and the lost output is reported as a failure when it has ended.
  bool output_lost() const;

  // "SIGINT", "SIGTERM", ...
  static const char* Name(int signal_number);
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
