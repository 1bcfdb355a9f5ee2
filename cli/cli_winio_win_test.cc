// ktx740upd.exe over the WinIo driver under Wine: the test driver
// (tools/winio_test_driver) installed through Wine's service manager by the program
// itself, as on a real machine. The test program stands in for the window, which runs
// the same driver client. These tests change the machine's services; they carry the
// CTest label "wine" (the wine_driver test) and run on their own.
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h builds on windows.h.
#include <sddl.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/process_testutil.h"
#include "cli/process_win_testutil.h"
#include "hw/hw_access.h"
#include "hw/winio.h"
#include "hw/winio_win_testutil.h"
#include "session/backend_session.h"
#include "session/held_signals_win.h"
#include "tools/winio_test_driver/emulated_pci.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT
using namespace winio_testutil;    // NOLINT

// A walk over all 65,536 PCI locations through the test driver: minutes under Wine.
constexpr int kScanMs = 600000;

class WineDriverCliTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ProcessWinIo().IsOpen());
    RemoveAnyWinIoService();  // left by a run that died half-way
    ASSERT_FALSE(QueryWinIoService().exists);
    ASSERT_TRUE(PlaceDriver(ProgramFolder()));
    AcceptAnyDriverFolder();
  }
  void TearDown() override {
    WinIoClose();
    RemoveAnyWinIoService();
    DeleteFileW(DriverFile(ProgramFolder()).c_str());
  }

  // The warning every run through the driver prints under Wine, whose files are all
  // owned by the user it runs as, with the driver file in `folder` (with its backslash).
  static std::string WineWarning(const std::wstring& folder) {
    return "ktx740upd: warning: " + Finding(folder) + "\n";
  }
  static std::string Finding(const std::wstring& folder) {
    return "users who are not administrators may be able to replace the driver: " +
           Utf8(UserSid()) + " may write to " + Utf8(DriverFile(folder)) + "." + kRemedy;
  }
  static constexpr char kRemedy[] =
      " Keep the programs and drivers in a folder only administrators can change, such as one "
      "under C:\\Program Files.";

  // Waits (at most a minute) until `done` holds or `process` has ended.
  static bool WaitUntil(HANDLE process, const std::function<bool()>& done) {
    for (int polls = 0; polls < 6000; ++polls) {
      if (done()) return true;
      if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) return done();
    }
    return false;
  }
};

// The one listing of every PCI location (the test driver takes minutes for it): the
// KTX740 of the test driver is listed, its flash can't be read (the test driver maps
// no memory), which the listing says (the driver's refusal first, never "No Header")
// and fails for, and the service is gone after.
TEST_F(WineDriverCliTest, ListThroughTheTestDriver) {
  const Finished list =
      SpawnFrom(ProgramFolder(), {"--backend", "winio:allow-unsafe-folder", "list"}, kScanMs);
  EXPECT_EQ(list.code, 1) << list.err;
  char vendor[8];
  std::snprintf(vendor, sizeof vendor, "%04X", KTX740_MAKER_VENDOR_ID);
  EXPECT_EQ(list.out, " 0  Bus03, Dev00, Fun00, VID" + std::string(vendor) +
                          ", DID0740  BAR5 FEBF0000  Flash not read: KTX740 header error: "
                          "unable to read header version!\n");
  EXPECT_EQ(
      list.err.rfind(WineWarning(ProgramFolder()) +
                         "ktx740upd: controller 0: the WinIo driver could not map physical address "
                         "0xFEBF00B4: ",
                     0),
      0u)
      << list.err;
  EXPECT_NE(list.err.find(". The flash was not asked (\"KTX740 header error: unable to read "
                          "header version!\").\n"),
            std::string::npos)
      << list.err;
  EXPECT_FALSE(QueryWinIoService().exists);
  EXPECT_EQ(DriverUsers(), 0);
}

// Commands that touch one function only: the configuration dump, and one of a
// location where nothing answers (exit 3). The service goes either way.
TEST_F(WineDriverCliTest, ConfigThroughTheTestDriver) {
  const Finished config =
      SpawnFrom(ProgramFolder(), {"--backend=winio:allow-unsafe-folder", "config", "03:00.0"});
  EXPECT_EQ(config.code, 0) << config.err;
  EXPECT_EQ(config.err, WineWarning(ProgramFolder()));
  EXPECT_NE(config.out.find("Device ID\t 0740\nClass Code\t 010601\n"), std::string::npos)
      << config.out;
  EXPECT_NE(config.out.find("BAR5\t\t FEBF0000\n"), std::string::npos);
  EXPECT_FALSE(QueryWinIoService().exists);

  const Finished missing =
      SpawnFrom(ProgramFolder(), {"--backend=winio:allow-unsafe-folder", "config", "07:00.0"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, WineWarning(ProgramFolder()) + "ktx740upd: no PCI function at 07:00.0\n");
  EXPECT_FALSE(QueryWinIoService().exists);
}

// A second program (ktx740upd.exe) while this one uses the driver: it uses the running
// driver and leaves the service to this one, which removes it as the last one out.
TEST_F(WineDriverCliTest, ASecondProgramLeavesTheDriverToTheFirst) {
  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  const Finished config =
      SpawnFrom(ProgramFolder(), {"--backend=winio:allow-unsafe-folder", "config", "03:00.0"});
  EXPECT_EQ(config.code, 0) << config.err;
  EXPECT_TRUE(QueryWinIoService().exists);
  HwAccess hw(&ProcessWinIo());
  uint16_t device = 0;
  EXPECT_TRUE(hw.PciReadW(EMULATED_KTX_LOCATION, 0x02, &device));
  EXPECT_EQ(device, EMULATED_KTX_DEVICE);
  EXPECT_EQ(DriverUsers(), 1);
  EXPECT_TRUE(WinIoClose());
  EXPECT_FALSE(QueryWinIoService().exists);
}

// The other way round, and a program that dies without cleaning up: while
// ktx740upd.exe walks the bus, this program opens and closes the driver and leaves
// the service to it; then it is killed, counts no longer, and the next one out
// removes the service that it left behind.
TEST_F(WineDriverCliTest, AProgramThatDiesCountsNoLonger) {
  const HANDLE walker = StartTool({"--backend=winio:allow-unsafe-folder", "pci"});
  ASSERT_NE(walker, nullptr);
  ASSERT_TRUE(WaitUntil(walker, [] { return DriverUsers() == 1; }))
      << "ktx740upd.exe never opened the driver";
  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  EXPECT_EQ(DriverUsers(), 2);
  EXPECT_TRUE(WinIoClose());
  EXPECT_TRUE(QueryWinIoService().exists);

  ASSERT_TRUE(TerminateProcess(walker, 1));
  EXPECT_EQ(WaitForSingleObject(walker, 30000), WAIT_OBJECT_0);
  CloseHandle(walker);
  EXPECT_EQ(DriverUsers(), 0);
  EXPECT_TRUE(QueryWinIoService().exists);  // left behind

  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  EXPECT_TRUE(WinIoClose());
  EXPECT_FALSE(QueryWinIoService().exists);
}

// Two programs on the driver at once. While ktx740upd.exe walks the bus (an address
// write and a data read at each of the 65,536 locations), this program reads the
// configuration registers of the test driver's functions, and runs `config 03:00.0`:
// every read equals what it gives alone. Without the mutex around each address and its
// data, the walk's address writes fell between this program's own, and its reads gave
// another location's registers, or all ones ("no PCI function at 03:00.0").
TEST_F(WineDriverCliTest, ConfigurationReadsDuringAnotherProgramsWalkEqualTheLoneReads) {
  const std::vector<std::string> config = {"--backend=winio:allow-unsafe-folder", "config",
                                           "03:00.0"};
  const Finished lone_config = SpawnFrom(ProgramFolder(), config);
  ASSERT_EQ(lone_config.code, 0) << lone_config.err;

  // The first 64 bytes of the two functions and of a location where none answers.
  const uint16_t locations[] = {EMULATED_HOST_LOCATION, EMULATED_KTX_LOCATION, 0x0700};
  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  HwAccess hw(&ProcessWinIo());
  std::vector<uint32_t> alone;
  for (uint16_t location : locations) {
    for (uint8_t reg = 0; reg < 0x40; reg += 4) {
      uint32_t value = 0;
      ASSERT_TRUE(hw.PciReadD(location, reg, &value));
      alone.push_back(value);
    }
  }
  EXPECT_EQ(alone[16], static_cast<uint32_t>(EMULATED_KTX_DEVICE) << 16 | KTX740_MAKER_VENDOR_ID);
  EXPECT_EQ(alone[32], 0xFFFFFFFFu);

  const HANDLE walker = StartTool({"--backend=winio:allow-unsafe-folder", "pci"});
  ASSERT_NE(walker, nullptr);
  ASSERT_TRUE(WaitUntil(walker, [] { return DriverUsers() == 2; }))
      << "ktx740upd.exe never opened the driver";
  int differing = 0;
  for (int round = 0; round < 40; ++round) {
    size_t at = 0;
    for (uint16_t location : locations) {
      for (uint8_t reg = 0; reg < 0x40; reg += 4, ++at) {
        uint32_t value = 0;
        EXPECT_TRUE(hw.PciReadD(location, reg, &value));
        if (value != alone[at]) ++differing;
      }
    }
  }
  EXPECT_EQ(differing, 0);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const Finished during = SpawnFrom(ProgramFolder(), config);
    EXPECT_EQ(during.code, 0) << during.err;
    EXPECT_EQ(during.out, lone_config.out);
  }
  // All of it while the walk went on.
  EXPECT_EQ(WaitForSingleObject(walker, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(TerminateProcess(walker, 1));
  EXPECT_EQ(WaitForSingleObject(walker, 30000), WAIT_OBJECT_0);
  CloseHandle(walker);
  // A walker killed between its address and its data left the mutex abandoned: the
  // next read takes it all the same.
  uint32_t value = 0;
  EXPECT_TRUE(hw.PciReadD(EMULATED_KTX_LOCATION, 0, &value));
  EXPECT_EQ(value, alone[16]);
  EXPECT_TRUE(WinIoClose());
  EXPECT_FALSE(QueryWinIoService().exists);
}

// While one lives, a program that crashes starts no debugger once its filters have
// run: Wine's winedbg would outlive it, holding the test's output open (Wine starts it
// whatever the error mode says). The debugger's command in the registry is made empty
// for the while, and put back after.
class NoDebuggerForCrashes {
 public:
  NoDebuggerForCrashes() {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAeDebug, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    wchar_t value[1024] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    had_ = RegQueryValueExW(key_, L"Debugger", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                            &size) == ERROR_SUCCESS;
    if (had_) debugger_ = value;
    RegSetValueExW(key_, L"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""),
                   sizeof(wchar_t));
  }
  ~NoDebuggerForCrashes() {
    if (key_ == nullptr) return;
    if (had_) {
      RegSetValueExW(key_, L"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(debugger_.c_str()),
                     static_cast<DWORD>((debugger_.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key_, L"Debugger");
    }
    RegCloseKey(key_);
  }
  NoDebuggerForCrashes(const NoDebuggerForCrashes&) = delete;
  NoDebuggerForCrashes& operator=(const NoDebuggerForCrashes&) = delete;

 private:
  static constexpr wchar_t kAeDebug[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
  HKEY key_ = nullptr;
  bool had_ = false;
  std::wstring debugger_;
};

// A crash in the middle of an action: a thread of ktx740upd.exe, made to run at an
// address where nothing is, faults while the program walks the bus. The program's
// filter for exceptions no handler takes closes the driver as a normal end does, and
// the service is gone once the program has ended.
TEST_F(WineDriverCliTest, ACrashMidActionStillRemovesTheService) {
  NoDebuggerForCrashes no_debugger;
  const HANDLE walker = StartTool({"--backend=winio:allow-unsafe-folder", "pci"});
  ASSERT_NE(walker, nullptr);
  ASSERT_TRUE(WaitUntil(walker, [] {
    return DriverUsers() == 1 && QueryWinIoService().state == SERVICE_RUNNING;
  })) << "ktx740upd.exe never opened the driver";
  const HANDLE fault = CreateRemoteThread(walker, nullptr, 0,
                                          reinterpret_cast<LPTHREAD_START_ROUTINE>(uintptr_t{0x10}),
                                          nullptr, 0, nullptr);
  ASSERT_NE(fault, nullptr) << GetLastError();
  CloseHandle(fault);
  EXPECT_EQ(WaitForSingleObject(walker, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(walker, &code);
  CloseHandle(walker);
  EXPECT_NE(code, 0u);
  EXPECT_EQ(DriverUsers(), 0);
  EXPECT_FALSE(QueryWinIoService().exists);
}

// What a console that is closed (or a logoff, a shutdown) does to a program in the
// middle of a long action, in this program: the console's handler, on a thread of its
// own, finds the action still running after its grace and closes the driver under it
// (Windows would end the process a moment later, whatever it did). The action's next
// request fails, and the service is gone before the program has ended.
TEST_F(WineDriverCliTest, AConsoleCloseMidActionClosesTheDriverInTime) {
  session::SetConsoleEndGrace(0);
  session::BackendResult made = session::CreateBackend("winio:allow-unsafe-folder");
  ASSERT_NE(made.session, nullptr) << made.error;
  HwAccess hw(&made.session->backend());
  uint16_t vendor = 0;
  ASSERT_TRUE(hw.PciReadW(EMULATED_KTX_LOCATION, 0x00, &vendor));
  std::thread windows([] { session::HandleConsoleEvent(CTRL_CLOSE_EVENT); });
  int reads = 0;
  while (reads < 100000 && hw.PciReadW(EMULATED_KTX_LOCATION, 0x00, &vendor)) ++reads;
  EXPECT_LT(reads, 100000) << "the driver stayed open";
  EXPECT_EQ(made.session->StopPending(), 15);
  EXPECT_FALSE(ProcessWinIo().IsOpen());
  EXPECT_EQ(DriverUsers(), 0);
  EXPECT_FALSE(QueryWinIoService().exists);
  made.session.reset();  // the program's end, for which the handler waits
  windows.join();
  session::SetConsoleEndGrace(session::kConsoleEndGraceMs);
}

// std::terminate with the driver open (an exception nothing catches, a noexcept
// broken): the terminate handler closes the driver before the program ends. The
// program is this test program, running the helper below in a process of its own.
TEST_F(WineDriverCliTest, TerminateStillRemovesTheService) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = std::wstring(L"\"") + self +
                         L"\" --gtest_also_run_disabled_tests "
                         L"--gtest_filter=WineDriverHelper.DISABLED_TerminateWithTheDriverOpen";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(self, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  CloseHandle(child.hThread);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  EXPECT_EQ(code, 3u);  // abort()
  EXPECT_EQ(DriverUsers(), 0);
  EXPECT_FALSE(QueryWinIoService().exists);
}

// Driver planting, once under Wine: the program in a folder of its own, which Wine
// makes the user's (Wine keeps no access list set on a folder), its driver not there
// yet. The program refuses with the finding and the remedy (exit 1) and installs
// nothing. With winio:allow-unsafe-folder and the driver in place it warns on standard
// error (of the driver file) and goes on.
TEST_F(WineDriverCliTest, AFolderTheUserMayChangeIsRefused) {
  const std::wstring folder = ProgramFolder() + L"planted";
  RemoveDirectoryW(folder.c_str());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW((ProgramFolder() + Wide(kTool)).c_str(),
                        (folder + L"\\" + Wide(kTool)).c_str(), FALSE));

  const Finished refused = SpawnFrom(folder + L"\\", {"--backend=winio", "config", "00:00.0"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "ktx740upd: users who are not administrators may be able to replace the driver: " +
                Utf8(UserSid()) + " may write to " + Utf8(folder) + "." + kRemedy +
                " To load it all the same: --backend winio:allow-unsafe-folder\n");
  EXPECT_FALSE(QueryWinIoService().exists);

  ASSERT_TRUE(PlaceDriver(folder + L"\\"));
  const Finished config = SpawnFrom(
      folder + L"\\", {"--backend=winio:allow-unsafe-folder", "--json", "config", "00:00.0"});
  EXPECT_EQ(config.code, 0) << config.err;
  EXPECT_EQ(config.err, WineWarning(folder + L"\\"));
  EXPECT_EQ(nlohmann::json::parse(config.out)["warnings"],
            nlohmann::json::array({Finding(folder + L"\\")}));
  EXPECT_FALSE(QueryWinIoService().exists);

  DeleteFileW((folder + L"\\" + Wide(kTool)).c_str());
  DeleteFileW(DriverFile(folder + L"\\").c_str());
  RemoveDirectoryW(folder.c_str());
}

// Another product's running "WINIO" service: ktx740upd.exe refuses with its driver's
// path (exit 1), and the service still runs after.
TEST_F(WineDriverCliTest, AnotherProductsServiceIsLeftAsItIs) {
  const std::wstring other = ProgramFolder() + L"other-product";
  CreateDirectoryW(other.c_str(), nullptr);
  const std::wstring image = DriverFile(other + L"\\");
  ASSERT_TRUE(PlaceDriver(other + L"\\"));
  ASSERT_TRUE(InstallWinIoService(image, true));
  const std::wstring registered = QueryWinIoService().image_path;

  const Finished config =
      SpawnFrom(ProgramFolder(), {"--backend=winio:allow-unsafe-folder", "config", "00:00.0"});
  EXPECT_EQ(config.code, 1);
  EXPECT_EQ(config.out, "");
  EXPECT_EQ(config.err,
            "ktx740upd: a WINIO service of another program is installed, with the "
            "driver " +
                Utf8(registered) +
                "; it is left as it is: remove it, or use the program it belongs "
                "to\n");
  const ServiceInfo after = QueryWinIoService();
  EXPECT_TRUE(after.exists);
  EXPECT_EQ(after.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(after.image_path, registered);
  EXPECT_TRUE(DeviceOpens());

  RemoveAnyWinIoService();
  DeleteFileW(image.c_str());
  RemoveDirectoryW(other.c_str());
}

// A program that is not an administrator's holds the users event: ktx740upd.exe
// refuses, naming it (exit 1), and installs nothing.
TEST_F(WineDriverCliTest, ASquatterChangesNothingButARefusal) {
  const HANDLE squatted = Squat(kWinIoUsersName, false);
  ASSERT_NE(squatted, nullptr);
  const Finished config =
      SpawnFrom(ProgramFolder(), {"--backend=winio:allow-unsafe-folder", "config", "00:00.0"});
  EXPECT_EQ(config.code, 1);
  EXPECT_EQ(config.err, "ktx740upd: Global\\ktx740-winio-users was made by " + Utf8(UserSid()) +
                            ", not by an administrator: a program that is not an "
                            "administrator's holds it\n");
  EXPECT_FALSE(QueryWinIoService().exists);
  EXPECT_FALSE(DeviceOpens());
  CloseHandle(squatted);
}

// The helper of TerminateStillRemovesTheService, run only in a process of its own: the
// driver opened through the session as the programs open it, and std::terminate while
// it is open. It reaches the end of its body only when the driver did not open.
TEST(WineDriverHelper, DISABLED_TerminateWithTheDriverOpen) {
  session::BackendResult made = session::CreateBackend("winio:allow-unsafe-folder");
  ASSERT_NE(made.session, nullptr) << made.error;
  std::terminate();
}

}  // namespace
}  // namespace ktx::cli
