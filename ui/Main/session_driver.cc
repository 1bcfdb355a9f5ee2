/*
 * Wraps a backend session in a gate so requests reach it only between Open and Close, and builds
 * that driver from the window's backend choice. Open starts the session and then opens the gate;
 * Close shuts the gate before stopping the session, and the destructor runs Close.
 */
#include "ui/Main/session_driver.h"

namespace ktx {

SessionDriver::SessionDriver(session::BackendResult made, std::string notice)
    : session_(std::move(made.session)),
      failure_(std::move(made.error)),
      warning_(std::move(made.warning)),
      notice_(std::move(notice)) {
  // Without a session the gate keeps no inner backend, so every request through backend() fails.
  if (session_) gate_.set_inner(&session_->backend());
}

SessionDriver::~SessionDriver() { Close(); }

bool SessionDriver::Open(uint32_t* error) {
  *error = 0;
  // Start writes its reason into failure_, which DescribeOpenFailure returns; *error stays 0.
  if (!session_ || !session_->Start(&failure_)) return false;
  gate_.open = true;
  return true;
}

void SessionDriver::Close() {
  gate_.open = false;
  if (session_) session_->Stop();
}

std::string SessionDriver::DescribeOpenFailure(uint32_t) { return failure_; }

std::string SessionDriver::Warning() {
  // The backend's own warning comes first; the notice is given only for a real session.
  if (!warning_.empty()) return warning_;
  const bool emulated = session_ != nullptr && session_->emulated();
  return emulated ? std::string() : notice_;
}

std::unique_ptr<SessionDriver> MakeWindowDriver(const WindowBackendChoice& choice,
                                                const session::BackendOptions& options,
                                                const std::string& notice, std::string* error) {
  // --simulate=x becomes the backend spec "sim:x".
  session::BackendResult backend = session::CreateBackend(
      choice.simulate ? "sim:" + choice.simulateOptions : session::kDefaultBackend, options);
  if (backend.usage_error) {
    // The options are --simulate's here, not --backend's.
    *error = choice.simulate ? "--simulate: " + backend.emulated_error : backend.error;
    return nullptr;
  }
  // A --simulate backend that gave no session reports its error with the --simulate prefix.
  if (!backend.session && choice.simulate) {
    // What every listing shows in its "Error" box.
    backend.error = "--simulate: " + backend.emulated_error;
  }
  return std::make_unique<SessionDriver>(std::move(backend), notice);
}

}  // namespace ktx
