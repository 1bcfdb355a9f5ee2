/*
 * Implements the per-run Context: it builds the console surface from the global options, opens the
 * backend once on first use, folds run signals and the session's own stop into one check, and
 * reports failures. Each reporting helper prints one "ktx740upd:" line to the error stream and
 * records status and reason into the --json result. Hardware must succeed before session-backed
 * parts do anything: without a session, StopPending sees only the run signals, and Failed has no
 * backend reason to print.
 */
#include "cli/command.h"

#include <cstdio>

#include "cli/app.h"
#include "flash/controller.h"
#include "flash/number_text.h"
#include "hw/pci.h"
#include "session/held_signals.h"
#include "session/printable_text.h"

namespace ktx::cli {

// surface_ is declared after options_ in the class, so status() and Filters() already see the
// parsed options here; status texts and notices share the status stream, while message boxes go to
// err.
Context::Context(GlobalOptions options, std::string command, std::ostream& out, std::ostream& err,
                 const RunSignals* signals)
    : options_(std::move(options)),
      command_(std::move(command)),
      out_(out),
      err_(err),
      signals_(signals),
      surface_(status(), err, status(), Filters()) {}

int Context::StopPending() const {
  // A noted run signal wins; without one, a session supplies its own pending stop, and without a
  // session the result is 0.
  const int signal_number = signals_ != nullptr ? signals_->pending() : 0;
  if (signal_number != 0 || !session_) return signal_number;
  return session_->StopPending();
}

void Context::CheckStop() const {
  const int signal_number = StopPending();
  if (signal_number != 0) throw Interrupted(signal_number);
}

FilterTexts Context::Filters() const {
  FilterTexts filters;
  // Both boxes are marked checked so the option texts are always applied, whatever they hold.
  filters.vendor_checked = true;
  filters.vendor_text = options_.vendor;
  filters.class_checked = true;
  filters.class_text = options_.class_code;
  return filters;
}

bool Context::ParsedFilters(DiscoveryFilters* filters, int* exit_code) {
  try {
    *filters = ParseFilters(Filters());
    return true;
  } catch (const ConvertError& e) {
    err() << "ktx740upd: " << e.what() << '\n';
    Record(e.what());
    *exit_code = kExitUsage;
    return false;
  }
}

HwAccess* Context::Hardware(int* exit_code) {
  // The first successful open is cached, so later calls share one HwAccess; a failed open is not
  // cached and a later call tries again.
  if (hw_) return hw_.get();
  BackendResult result = session::CreateBackend(options_.backend, options_.backend_options);
  // The refusal of a driver others could replace says how to load it all the same.
  if (result.refused_planting) {
    result.error += " To load it all the same: --backend " + std::string(kDefaultBackend) +
                    ":allow-unsafe-folder";
  }
  // A warning is printed and appended to the "warnings" array even when the backend opens.
  if (!result.warning.empty()) {
    err_ << "ktx740upd: warning: " << Printable(result.warning) << '\n';
    result_["warnings"].push_back(result.warning);
  }
  if (!result.session) {
    // --backend is a global option, so the usage hint points at the tool's own --help.
    if (result.usage_error) {
      *exit_code = Usage(result.error, true);
    } else {
      err_ << "ktx740upd: " << Printable(result.error) << (result.reason.empty() ? "" : ": ")
           << Printable(result.reason) << '\n';
      Record(result.error, result.reason);
      *exit_code = kExitFailed;
    }
    return nullptr;
  }
  // hw_ is built on the session's backend and declared after session_, so it is destroyed first,
  // while that backend still exists.
  session_ = std::move(result.session);
  hw_ = std::make_unique<HwAccess>(&session_->backend());
  return hw_.get();
}

int Context::Failed() {
  // The status is the last message box shown (empty when none was), and the reason is the
  // backend's last error.
  const std::string reason = session_ ? session_->LastError() : std::string();
  if (!reason.empty()) err_ << "ktx740upd: " << Printable(reason) << '\n';
  const auto& boxes = surface_.messages();
  Record(boxes.empty() ? std::string() : boxes.back(), reason);
  return kExitFailed;
}

int Context::Fail(int exit_code, const std::string& status, const std::string& reason) {
  // A file's name may be in either: its control characters are shown, not sent.
  err_ << "ktx740upd: " << Printable(status) << (reason.empty() ? "" : ": ") << Printable(reason)
       << '\n';
  Record(status, reason);
  return exit_code;
}

int Context::Usage(const std::string& message, bool global_option) {
  // For the command "config" this prints "(see ktx740upd config --help)"; for a global option it
  // prints "(see ktx740upd --help)".
  err_ << "ktx740upd: " << Printable(message) << " (see ktx740upd "
       << (global_option ? "" : command_ + " ") << "--help)\n";
  Record(message);
  return kExitUsage;
}

void Context::Record(const std::string& status, const std::string& reason) {
  // Each call overwrites the status, but an empty reason leaves an earlier recorded reason in
  // place.
  result_["status"] = status;
  if (!reason.empty()) result_["reason"] = reason;
}

}  // namespace ktx::cli
