// The window's hold on a controller while it drives that controller's flash: the same
// lock the command line takes, so that a window and ktx740upd (or two windows) never
// drive one SPI engine at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/controller_lock.h"
#include "session/backend_session.h"
#include "ui/Main/main_form.h"

namespace ktx {

// The whole account of a lock on the controller at `location` that `attempt` did not
// get: "Controller 02:00.0 is in use by another program; nothing was done".
std::string LockRefusalText(const LockAttempt& attempt, uint16_t location);

// What the window says of it: that account as the status box's tooltip, and in the
// box words that fit it ("Controller in use by process 1234 (ktx740upd)").
LockRefusal WindowLockRefusal(const LockAttempt& attempt, uint16_t location);

// A FormEnvironment::lockController: the session's lock on the controller
// (BackendSession::Lock), which `session` (not owned) keeps while the window lives.
std::function<std::shared_ptr<void>(uint16_t location, LockRefusal* refusal)> ControllerHolder(
    session::BackendSession& session);

}  // namespace ktx
