/*
 * Picks the sleep inhibitor a front end hands its flash actions: a set test factory wins even
 * where none is needed; otherwise null, or the platform's inhibitor.
 */
#include "session/inhibitor.h"

#include <utility>

namespace ktx {

std::unique_ptr<FlashWriteSpan> SleepInhibitorFor(bool needs_none, const std::string& who,
                                                  InhibitorNote note,
                                                  const InhibitorFactory& double_for_tests) {
  if (double_for_tests) return double_for_tests(who, std::move(note));
  if (needs_none) return nullptr;
  return MakeSleepInhibitor(who, std::move(note));
}

}  // namespace ktx
