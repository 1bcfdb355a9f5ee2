// The machine's program data folder (C:\ProgramData), as the system names it.
#pragma once

#include <string>

namespace ktx::session {

// UTF-8, without a trailing separator; empty when the system does not say.
std::string ProgramDataFolder();

}  // namespace ktx::session
