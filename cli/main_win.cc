// ktx740upd.exe: the wide command line, so that a file name outside the ANSI code page
// reaches the tool whole, as UTF-8 like every text inside it.
#include <windows.h>

#include <string>
#include <vector>

#include "cli/app.h"
#include "hw/windows_files.h"

int wmain(int argc, wchar_t** argv) {
  ktx::RestrictDllSearch();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(ktx::NarrowUtf8(argv[i]));
  return ktx::cli::Main(args);
}
