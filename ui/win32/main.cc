// ktx740upd_win.exe: the KTX740 Header Update Tool's window.
//   ktx740upd_win.exe [--simulate[=OPTIONS]] | --help
// --simulate runs the window on the emulated machine (OPTIONS as the command-line
// tool's sim: backend) instead of the WinIo driver.
// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "hw/windows_files.h"
#include "session/backend_session.h"
#include "session/inhibitor_win.h"
#include "ui/Main/main_form.h"
#include "ui/Main/session_driver.h"
#include "ui/win32/wide_text.h"
#include "ui/win32/win32_view.h"

namespace ktx::win32 {
namespace {

constexpr wchar_t kSimulateOption[] = L"--simulate";
// What the window asks before it loads a driver others could replace.
constexpr char kPlantingQuestion[] = "\n\nLoad the driver all the same?";
constexpr wchar_t kUsage[] = L"Usage: ktx740upd_win.exe [--simulate[=OPTIONS]]";
// What --help shows after kUsage.
constexpr char kHelpText[] =
    "\r\nThe KTX740 Header Update Tool's window.\r\n\r\n"
    "  --simulate[=OPTIONS]  run on the emulated machine, OPTIONS as ktx740upd.exe's\r\n"
    "                        --backend sim:OPTIONS (e.g. flash=C:\\ktx.bin)\r\n"
    "  --help                show this text and end\r\n";

struct Options {
  bool simulate = false;
  std::string simulateOptions;
  bool help = false;
};

// False with *error set on an argument that is not ours.
bool ParseCommandLine(Options* options, std::wstring* error) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return true;
  const std::wstring simulateWithOptions = std::wstring(kSimulateOption) + L"=";
  bool ok = true;
  for (int i = 1; i < count && ok; ++i) {
    const std::wstring arg = args[i];
    if (arg == kSimulateOption) {
      options->simulate = true;
    } else if (arg.compare(0, simulateWithOptions.size(), simulateWithOptions) == 0) {
      options->simulate = true;
      options->simulateOptions = Narrow(arg.substr(simulateWithOptions.size()));
    } else if (arg == L"--help") {
      options->help = true;
    } else {
      *error = L"Unknown argument '" + arg + L"'.\n" + kUsage;
      ok = false;
    }
  }
  LocalFree(args);
  return ok;
}

std::wstring ModulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

// The program's name without folder and extension: the title of its boxes.
std::wstring AppTitle(const std::wstring& modulePath) {
  std::wstring name = modulePath.substr(modulePath.find_last_of(L"\\/") + 1);
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name.empty() ? L"ktx740upd_win" : name;
}

// The file version from the program's own version resource, read in place: the
// version API would import VERSION.dll, which is no KnownDLL and so could be loaded
// from the program's folder. The resource starts with the VS_VERSION_INFO header (its
// sizes, its type and the key "VS_VERSION_INFO"), then VS_FIXEDFILEINFO, which begins
// with its signature.
std::optional<FileVersion> ReadFileVersion() {
  const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  if (found == nullptr) return std::nullopt;
  const HGLOBAL loaded = LoadResource(nullptr, found);
  const auto* data = static_cast<const BYTE*>(loaded ? LockResource(loaded) : nullptr);
  const DWORD size = SizeofResource(nullptr, found);
  if (data == nullptr) return std::nullopt;
  const VS_FIXEDFILEINFO* info = nullptr;
  for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    DWORD signature = 0;
    memcpy(&signature, data + at, sizeof signature);
    if (signature == VS_FFI_SIGNATURE) {
      info = reinterpret_cast<const VS_FIXEDFILEINFO*>(data + at);
      break;
    }
  }
  if (info == nullptr) return std::nullopt;
  FileVersion version;
  version.major = HIWORD(info->dwFileVersionMS);
  version.minor = LOWORD(info->dwFileVersionMS);
  version.release = HIWORD(info->dwFileVersionLS);
  version.build = LOWORD(info->dwFileVersionLS);
  return version;
}

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key) {
  const std::wstring widePath = Widen(path);
  const std::wstring wideSection = Widen(section);
  const std::wstring wideKey = Widen(key);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD length =
        GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), L"", buffer.data(),
                                 static_cast<DWORD>(buffer.size()), widePath.c_str());
    // A value cut to fit comes back one short of the buffer.
    if (length + 1 < buffer.size() || buffer.size() >= 65536)
      return Narrow(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 4);
  }
}

// --help: the usage on standard output, a redirection or the console the program was
// started from; started with neither, in a box.
int ShowHelp(const std::wstring& appTitle) {
  const std::string text = Narrow(kUsage) + "\r\n" + kHelpText;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE console = INVALID_HANDLE_VALUE;
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    out = console;
  }
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    MessageBoxW(nullptr, Widen(text).c_str(), appTitle.c_str(), MB_OK);
    return 0;
  }
  DWORD written = 0;
  const bool ok = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
  return ok ? 0 : 1;
}

int Run(HINSTANCE instance, int showCommand) {
  const std::wstring modulePath = ModulePath();
  const std::wstring appTitle = AppTitle(modulePath);

  Options options;
  std::wstring error;
  if (!ParseCommandLine(&options, &error)) {
    MessageBoxW(nullptr, error.c_str(), appTitle.c_str(), MB_OK | MB_ICONERROR);
    return 2;
  }
  if (options.help) return ShowHelp(appTitle);

  // The emulated machine of --simulate, or the WinIo kernel driver, installed and
  // started as a service. Where others than administrators could replace the driver,
  // the operator is asked first, with No the default.
  session::BackendOptions backendOptions;
  backendOptions.plantingConsent = [&appTitle](const std::string& warning) {
    const std::wstring text = Widen(warning + kPlantingQuestion);
    return MessageBoxW(nullptr, text.c_str(), appTitle.c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  };
  WindowBackendChoice choice;
  choice.simulate = options.simulate;
  choice.simulateOptions = options.simulateOptions;
  std::string simulateError;
  const std::unique_ptr<SessionDriver> driverOwner =
      MakeWindowDriver(choice, backendOptions, "", &simulateError);
  if (!driverOwner) {
    MessageBoxW(nullptr, Widen(simulateError).c_str(), appTitle.c_str(), MB_OK | MB_ICONERROR);
    return 2;
  }
  SessionDriver& driver = *driverOwner;
  session::BackendSession* session = driver.session();

  // Outlives the window, which asks it whether the session may end.
  std::unique_ptr<WindowsSleepInhibitor> inhibitor;
  Win32View view(instance, appTitle);
  if (!view.Create()) {
    MessageBoxW(nullptr, L"The window could not be created.", appTitle.c_str(),
                MB_OK | MB_ICONERROR);
    return 1;
  }

  // While a flash action writes, the system stays on and the session does not end;
  // the emulated machine's flash is a file, which needs neither.
  if (session == nullptr || !session->emulated()) {
    inhibitor = std::make_unique<WindowsSleepInhibitor>(
        MakeWindowPowerCalls(view.hwnd()), [](const std::string& line) {
          OutputDebugStringW(Widen("ktx740upd_win: " + line + "\n").c_str());
        });
    view.set_end_session_query([&inhibitor] { return inhibitor->AllowsEndSession(); });
  }
  // A logoff or shutdown ends the process without the window's end: the driver is
  // closed (the service stopped and removed) before.
  view.set_end_session([&driver] { driver.Close(); });

  FormEnvironment env;
  env.driver = &driver;
  env.clock = session != nullptr ? &session->clock() : &RealClock();
  const size_t slash = modulePath.find_last_of(L'\\');
  env.programDir =
      Narrow(slash == std::wstring::npos ? std::wstring() : modulePath.substr(0, slash + 1));
  env.fileVersion = ReadFileVersion();
  env.readIniString = ReadIniString;
  // The flash run takes the session's controller lock, disk rescan and system log,
  // as ktx740upd.exe does; the sleep inhibitor is the window's own.
  env.writeSpan = inhibitor.get();
  env.programName = "ktx740upd_win";
  env.note = [](const std::string& line) {
    OutputDebugStringW(Widen("ktx740upd_win: " + line + "\n").c_str());
  };

  TForm1 form(view, env);
  view.set_form(&form);
  form.FormCreate();
  view.Show(showCommand);

  MSG msg = {};
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) break;
    view.Dispatch(msg);
  }
  view.set_form(nullptr);
  return static_cast<int>(msg.wParam);
}

}  // namespace
}  // namespace ktx::win32

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  ktx::RestrictDllSearch();
  return ktx::win32::Run(instance, showCommand);
}
