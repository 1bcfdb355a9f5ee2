// What the Windows tests run ktx740upd.exe with besides Spawn.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "cli/process_testutil.h"

namespace ktx::cli::process_testutil {

// The folder of this test program, where ktx740upd.exe lies too, with its backslash.
std::wstring ProgramFolder();

// Spawn, with the line ends as the tool wrote them.
Finished SpawnKeepingLineEnds(const std::vector<std::string>& args);
// Spawn of the ktx740upd.exe in `folder` (with its backslash), given `hang_ms` to end.
// A walk over every PCI location through the test driver takes minutes under Wine.
Finished SpawnFrom(const std::wstring& folder, const std::vector<std::string>& args,
                   int hang_ms = kHangMs);

// Starts the tool with `args` and returns at once: its process, or null. Its standard
// output and error go to the NUL device.
HANDLE StartTool(const std::vector<std::string>& args);

// Spawn, with `watch` called also whenever nothing came for a moment: for a
// condition outside the tool's output.
Finished SpawnPolling(const std::vector<std::string>& args,
                      const std::function<void(Running&)>& watch);

// UTF-8 to UTF-16 and back, for paths.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);

}  // namespace ktx::cli::process_testutil
