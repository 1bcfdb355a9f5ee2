/*
 * Gives Windows a flash history that reads nothing: each Read fails with a text that points to the
 * Application event log, source kFlashLogIdent.
 */
#include "session/flash_history.h"

namespace ktx {
namespace {

class NoFlashHistory : public FlashHistory {
 public:
  bool Read(const std::string&, std::vector<FlashHistoryEntry>*, std::string* failure) override {
    *failure = "history is not available on Windows: see the Application event log, source " +
               std::string(kFlashLogIdent);
    return false;
  }
};

}  // namespace

std::unique_ptr<FlashHistory> MakeSystemFlashHistory() {
  return std::make_unique<NoFlashHistory>();
}

}  // namespace ktx
