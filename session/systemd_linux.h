// The sd-journal calls of libsystemd, from the library loaded at first use rather
// than linked: linked, every command would pay for loading it and what it pulls in,
// though only the flash log and the history command use them.
#pragma once

#include <systemd/sd-journal.h>

#include <string>

namespace ktx {

struct SdJournal {
  decltype(&sd_journal_sendv) sendv = nullptr;
  decltype(&sd_journal_open) open = nullptr;
  decltype(&sd_journal_close) close = nullptr;
  decltype(&sd_journal_add_match) add_match = nullptr;
  decltype(&sd_journal_next) next = nullptr;
  decltype(&sd_journal_get_data) get_data = nullptr;
  decltype(&sd_journal_get_realtime_usec) get_realtime_usec = nullptr;
  decltype(&sd_journal_get_usage) get_usage = nullptr;
  std::string failure;  // why it could not be loaded; empty once loaded

  // Loaded once for the process; kept to its end.
  static const SdJournal& Get();
};

}  // namespace ktx
