// Keeps the machine from sleeping or shutting down while a flash action writes the
// flash: a logind "block" inhibitor lock on Linux, the thread's execution state on
// Windows. A machine that cannot be kept awake is written to all the same, after
// one line that says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ops/write_span.h"

namespace ktx {

// What the lock says to whoever lists the locks (logind's ListInhibitors, the
// Windows shutdown screen).
inline constexpr char kInhibitWhy[] = "Writing the KTX740 SPI flash";
inline constexpr char kInhibitWhat[] = "sleep:shutdown:idle";
inline constexpr char kInhibitMode[] = "block";

// Hears one line, without the program's name in front, when the machine cannot be
// kept awake: at most once in an inhibitor's life.
using InhibitorNote = std::function<void(const std::string& line)>;

// The platform's inhibitor (defined per platform); `who` is the program's name as
// the lock shows it.
std::unique_ptr<FlashWriteSpan> MakeSleepInhibitor(const std::string& who, InhibitorNote note);

using InhibitorFactory =
    std::function<std::unique_ptr<FlashWriteSpan>(const std::string& who, InhibitorNote note)>;

// The inhibitor a front end passes to its flash actions: what `double_for_tests` makes
// when it is set, else none (null) where the machine needs none (the emulated machine,
// whose flash is a file that a sleep does no harm to, unless told `inhibit`), and the
// platform's otherwise.
std::unique_ptr<FlashWriteSpan> SleepInhibitorFor(bool needs_none, const std::string& who,
                                                  InhibitorNote note,
                                                  const InhibitorFactory& double_for_tests = {});

}  // namespace ktx
