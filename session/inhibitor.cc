#include "session/inhibitor.h"

#include <utility>

namespace ktx {
namespace {

InhibitorFactory g_test_factory;

}  // namespace

std::unique_ptr<FlashWriteSpan> SleepInhibitorFor(bool emulated_machine, const std::string& who,
                                                  InhibitorNote note) {
  if (g_test_factory) return g_test_factory(who, std::move(note));
  if (emulated_machine) return nullptr;
  return MakeSleepInhibitor(who, std::move(note));
}

ScopedSleepInhibitor::ScopedSleepInhibitor(InhibitorFactory factory)
    : previous_(std::move(g_test_factory)) {
  g_test_factory = std::move(factory);
}

ScopedSleepInhibitor::~ScopedSleepInhibitor() { g_test_factory = std::move(previous_); }

}  // namespace ktx
