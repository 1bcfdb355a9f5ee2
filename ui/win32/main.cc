// ktx740upd_win.exe: the KTX740 Header Update Tool's window.
//   ktx740upd_win.exe [--simulate[=OPTIONS]] | --help
// --simulate runs the window on the emulated machine (OPTIONS as the command-line
// tool's sim: backend) instead of the WinIo driver.
// The test build of the window (KTX740_TEST_AIDS, built as test-aids/ktx740upd_win.exe
// and never shipped) takes two test aids as well: with --test-dump=FILE the window
// writes every control's state to FILE whenever it has handled its messages and
// something changed, with the status texts and the emulated machine's disk rescans so
// far, in order ("trace"); --test-show-all makes the window large enough to show every
// control, the diagnostics panel included.
// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/backend.h"
#include "hw/clock.h"
#include "hw/windows_files.h"
#include "hw/winio.h"
#include "ops/controller_lock.h"
#include "session/flash_log.h"
#include "session/inhibitor_win.h"
#include "sim/machine.h"
#include "ui/Main/controller_hold.h"
#include "ui/Main/main_form.h"
#include "ui/win32/wide_text.h"
#include "ui/win32/win32_view.h"

namespace ktx::win32 {
namespace {

constexpr wchar_t kSimulateOption[] = L"--simulate";
#ifdef KTX740_TEST_AIDS
constexpr wchar_t kTestDumpOption[] = L"--test-dump=";
constexpr wchar_t kTestShowAllOption[] = L"--test-show-all";
// Entries of the trace that the state dump keeps, the latest.
constexpr size_t kTraceEntries = 200;
// The trace's entry for a disk rescan; no status text looks like it.
constexpr char kTraceRescan[] = "<rescan>";
#endif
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
  std::wstring testDump;
  bool testShowAll = false;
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
#ifdef KTX740_TEST_AIDS
    } else if (arg.compare(0, wcslen(kTestDumpOption), kTestDumpOption) == 0 &&
               arg.size() > wcslen(kTestDumpOption)) {
      options->testDump = arg.substr(wcslen(kTestDumpOption));
    } else if (arg == kTestShowAllOption) {
      options->testShowAll = true;
#endif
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

// The WinIo kernel driver, installed and started as a service when needed. Where
// others than administrators could replace the driver, the operator is asked first,
// with No the default; a refusal of the client's own is the "Error" box's text.
class WinIoDriver : public Driver {
 public:
  explicit WinIoDriver(std::wstring title) : title_(std::move(title)) {}
  bool Open(uint32_t* error) override {
    ProcessWinIo().set_planting_consent([this](const std::string& warning) {
      const std::wstring text = Widen(warning + kPlantingQuestion);
      return MessageBoxW(nullptr, text.c_str(), title_.c_str(),
                         MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    });
    const bool opened = WinIoOpen();
    *error = GetLastError();
    ProcessWinIo().set_planting_consent(nullptr);
    return opened;
  }
  void Close() override { WinIoClose(); }
  std::string DescribeOpenFailure(uint32_t error) override {
    const std::string& refusal = ProcessWinIo().refusal();
    return refusal.empty() ? Driver::DescribeOpenFailure(error) : refusal;
  }
  Backend& backend() override { return ProcessWinIo(); }
  std::string Warning() override { return ProcessWinIo().planting_warning(); }

 private:
  std::wstring title_;
};

// The emulated machine; it has no driver to install.
class SimulatedDriver : public Driver {
 public:
  explicit SimulatedDriver(std::unique_ptr<sim::Machine> machine) : machine_(std::move(machine)) {}
  bool Open(uint32_t*) override {
    machine_->Open();
    return true;
  }
  void Close() override { machine_->Close(); }
  Backend& backend() override { return *machine_; }
  Clock& clock() { return machine_->clock(); }
  sim::Machine& machine() { return *machine_; }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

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

#ifdef KTX740_TEST_AIDS
// What the test aid of --test-dump adds to the window's state: the texts the status
// box was given and the disk rescans, in order, joined by "|".
class Trace {
 public:
  void Add(const std::string& entry) {
    entries_.push_back(entry);
    if (entries_.size() > kTraceEntries) entries_.erase(entries_.begin());
  }
  std::string Text() const {
    std::string text;
    for (size_t i = 0; i < entries_.size(); ++i) text += (i > 0 ? "|" : "") + entries_[i];
    return text;
  }

 private:
  std::vector<std::string> entries_;
};

// The test aid of --test-dump: the state is written to a scratch file that then
// replaces the dump, so a reader never sees half of it.
class StateDump {
 public:
  explicit StateDump(std::wstring path) : path_(std::move(path)) {}
  bool active() const { return !path_.empty(); }
  void Update(const std::string& state) {
    if (state == last_) return;
    const std::wstring scratch = path_ + L".tmp";
    HANDLE file = CreateFileW(scratch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, state.data(), static_cast<DWORD>(state.size()), &written, nullptr);
    CloseHandle(file);
    if (ok && written == state.size() &&
        MoveFileExW(scratch.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      last_ = state;
    } else {
      DeleteFileW(scratch.c_str());
    }
  }

 private:
  std::wstring path_;
  std::string last_;
};

#endif  // KTX740_TEST_AIDS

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

  std::unique_ptr<Driver> driver;
  sim::Machine* emulated = nullptr;  // with --simulate
  Clock* clock = &RealClock();
  if (options.simulate) {
    std::string simError;
    std::unique_ptr<sim::Machine> machine =
        sim::Machine::Create(options.simulateOptions, &simError);
    if (!machine) {
      MessageBoxW(nullptr, Widen("--simulate: " + simError).c_str(), appTitle.c_str(),
                  MB_OK | MB_ICONERROR);
      return 2;
    }
    machine->set_recording(false);  // a long session must not keep every request
    auto simulated = std::make_unique<SimulatedDriver>(std::move(machine));
    clock = &simulated->clock();
    emulated = &simulated->machine();
    driver = std::move(simulated);
  } else {
    driver = std::make_unique<WinIoDriver>(appTitle);
  }

#ifdef KTX740_TEST_AIDS
  // The test aids outlive the window, which reports to them.
  StateDump dump(options.testDump);
  Trace trace;
#endif
  // Outlives the window, which asks it whether the session may end.
  std::unique_ptr<WindowsSleepInhibitor> inhibitor;
  Win32View view(instance, appTitle);
  if (!view.Create(options.testShowAll)) {
    MessageBoxW(nullptr, L"The window could not be created.", appTitle.c_str(),
                MB_OK | MB_ICONERROR);
    return 1;
  }

  // While a flash action writes, the system stays on and the session does not end;
  // the emulated machine's flash is a file, which needs neither, nor a record.
  const std::unique_ptr<FlashLog> flashLog = FlashLogFor(emulated != nullptr);
  if (emulated == nullptr) {
    inhibitor = std::make_unique<WindowsSleepInhibitor>(
        MakeWindowPowerCalls(view.hwnd()), [](const std::string& line) {
          OutputDebugStringW(Widen("ktx740upd_win: " + line + "\n").c_str());
        });
    view.set_end_session_query([&inhibitor] { return inhibitor->AllowsEndSession(); });
  }

  FormEnvironment env;
  env.driver = driver.get();
  env.clock = clock;
  const size_t slash = modulePath.find_last_of(L'\\');
  env.programDir =
      Narrow(slash == std::wstring::npos ? std::wstring() : modulePath.substr(0, slash + 1));
  env.fileVersion = ReadFileVersion();
  env.readIniString = ReadIniString;
#ifdef KTX740_TEST_AIDS
  if (dump.active()) {
    view.set_text_hook([&trace](Control control, const std::string& text) {
      if (control == Control::StatusEdit) trace.Add(text);
    });
  }
#endif
  // The emulated controllers have no disks for Windows to rescan; the machine counts
  // the requests.
  if (emulated != nullptr) {
#ifdef KTX740_TEST_AIDS
    env.rescanDisks = [emulated, &trace, &dump] {
      if (dump.active()) trace.Add(kTraceRescan);
      return emulated->RescanDisks();
    };
#else
    env.rescanDisks = [emulated] { return emulated->RescanDisks(); };
#endif
  }

  // The controller's lock for each flash action and header read, as ktx740upd.exe
  // takes it: the emulated controller's flash file, a named mutex per PCI location.
  env.lockController = ControllerHolder(emulated, ControllerMutexTarget);
  env.writeSpan = inhibitor.get();
  env.flashLog = flashLog.get();
  env.programName = "ktx740upd_win";

  TForm1 form(view, env);
  view.set_form(&form);
  form.FormCreate();
  view.Show(showCommand);

  MSG msg = {};
  for (;;) {
#ifdef KTX740_TEST_AIDS
    if (dump.active() && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      std::vector<std::pair<std::string, std::string>> extra = {{"trace", trace.Text()}};
      if (emulated != nullptr) extra.emplace_back("rescans", std::to_string(emulated->rescans()));
      dump.Update(view.DescribeState(extra));
    }
#endif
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
