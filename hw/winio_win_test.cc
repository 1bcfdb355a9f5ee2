// The WinIo client against the real thing under Wine: the test driver
// (tools/winio_test_driver) installed, started, used and removed through Wine's
// service manager. These tests change the machine's services; they carry the
// CTest label "wine" and run on their own.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "hw/hw_access.h"
#include "hw/windows_files.h"
#include "hw/winio.h"
#include "hw/winio_win_testutil.h"
#include "tools/winio_test_driver/emulated_pci.h"

namespace ktx {
namespace {

using namespace winio_testutil;  // NOLINT

class WineDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 32-bit build under a 32-bit prefix is not under WOW64 and loads the 32-bit
    // driver file; a 64-bit build loads the 64-bit one, and so does a 32-bit build
    // under WOW64 (a 64-bit prefix: the WOW64 pass of scripts/test-windows.sh). The
    // test driver goes in under that name; in the WOW64 pass it is the 32-bit build,
    // since Wine's driver host for a service a WOW64 process creates is the 32-bit one
    // (on Windows the 64-bit driver loads in the 64-bit kernel).
    const bool wow64 = ProcessWinIo().RunsUnderWow64();
    EXPECT_TRUE(!wow64 || sizeof(void*) == 4);
    driver_name_ = ProcessWinIo().DriverFileName();
    ASSERT_EQ(driver_name_, sizeof(void*) == 8 || wow64 ? kWinIoDriver64 : kWinIoDriver32);
    ASSERT_FALSE(ProcessWinIo().IsOpen());
    // A run that died half-way leaves its service in the prefix.
    RemoveAnyWinIoService();
    ASSERT_FALSE(QueryWinIoService().exists);
    driver_file_ = ProgramDirectory() + Wide(driver_name_);
    AcceptAnyDriverFolder();
  }
  void TearDown() override {
    WinIoClose();
    RemoveAnyWinIoService();
    DeleteFileW(driver_file_.c_str());
  }

  bool PlaceDriver() { return winio_testutil::PlaceDriver(ProgramDirectory()); }

  std::u16string driver_name_;
  std::wstring driver_file_;
};

TEST_F(WineDriverTest, OpenInstallsStartsAndOpensCloseRemoves) {
  ASSERT_TRUE(PlaceDriver());
  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  EXPECT_TRUE(ProcessWinIo().IsOpen());
  const ServiceInfo service = QueryWinIoService();
  EXPECT_TRUE(service.exists);
  EXPECT_EQ(service.start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  // The service manager may write the image path in its own form; its end is ours.
  const std::wstring tail = L"\\" + Wide(driver_name_);
  ASSERT_GE(service.image_path.size(), tail.size());
  EXPECT_EQ(service.image_path.substr(service.image_path.size() - tail.size()), tail);

  HwAccess hw(&ProcessWinIo());
  uint16_t word = 0;
  uint32_t dword = 0;
  uint8_t byte = 0;
  EXPECT_TRUE(hw.PciReadW(EMULATED_HOST_LOCATION, 0x00, &word));
  EXPECT_EQ(word, EMULATED_HOST_VENDOR);
  EXPECT_TRUE(hw.PciReadW(EMULATED_KTX_LOCATION, 0x00, &word));
  EXPECT_EQ(word, KTX740_MAKER_VENDOR_ID);
  EXPECT_TRUE(hw.PciReadW(EMULATED_KTX_LOCATION, 0x02, &word));
  EXPECT_EQ(word, EMULATED_KTX_DEVICE);
  EXPECT_TRUE(hw.PciReadD(EMULATED_KTX_LOCATION, 0x08, &dword));
  EXPECT_EQ(dword, (EMULATED_KTX_CLASS << 8) | EMULATED_KTX_REVISION);
  EXPECT_TRUE(hw.PciReadD(EMULATED_KTX_LOCATION, 0x27, &dword));
  EXPECT_EQ(dword, EMULATED_KTX_BAR5);
  EXPECT_TRUE(hw.PciReadB(EMULATED_KTX_LOCATION, 0x0B, &byte));
  EXPECT_EQ(byte, 0x01);
  EXPECT_TRUE(hw.PciReadW(0x0108, 0x00, &word));  // nothing there
  EXPECT_EQ(word, 0xFFFF);
  // The test driver refuses every mapping.
  dword = 0x5A5A5A5A;
  EXPECT_FALSE(hw.GetPhyMem(EMULATED_KTX_BAR5 + 0xCC, &dword));
  EXPECT_EQ(dword, 0x5A5A5A5Au);

  EXPECT_TRUE(WinIoClose());
  EXPECT_FALSE(ProcessWinIo().IsOpen());
  EXPECT_FALSE(hw.PciReadW(EMULATED_KTX_LOCATION, 0x00, &word));
  EXPECT_FALSE(QueryWinIoService().exists);
  EXPECT_FALSE(DeviceOpens());
}

TEST_F(WineDriverTest, MissingDriverFileFailsWithTheStartsErrorAndCloseRemovesTheService) {
  DeleteFileW(driver_file_.c_str());
  EXPECT_FALSE(WinIoOpen());
  const DWORD error = GetLastError();
  EXPECT_FALSE(ProcessWinIo().IsOpen());

  // The new service stays registered; starting it again gives the same error.
  ASSERT_TRUE(QueryWinIoService().exists);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, L"WINIO", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  const DWORD start_error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  RecordProperty("start_error", static_cast<int>(start_error));
  EXPECT_NE(error, 0u);
  EXPECT_EQ(error, start_error);

  EXPECT_TRUE(WinIoClose());
  EXPECT_FALSE(QueryWinIoService().exists);
}

TEST_F(WineDriverTest, SecondOpenKeepsTheOneDevice) {
  ASSERT_TRUE(PlaceDriver());
  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  // Opened anew, the device held without sharing would refuse the direct open
  // and the install would tear the running driver down.
  EXPECT_TRUE(WinIoOpen());
  HwAccess hw(&ProcessWinIo());
  uint16_t word = 0;
  EXPECT_TRUE(hw.PciReadW(EMULATED_KTX_LOCATION, 0x02, &word));
  EXPECT_EQ(word, EMULATED_KTX_DEVICE);
}

// Another product's "WINIO" service, running its driver from another folder: never
// used, stopped or removed; the open refuses and names that driver.
TEST_F(WineDriverTest, AnotherProductsServiceIsLeftAsItIs) {
  const std::wstring other = ProgramDirectory() + L"other-product";
  CreateDirectoryW(other.c_str(), nullptr);
  const std::wstring image = other + L"\\" + Wide(driver_name_);
  ASSERT_TRUE(
      CopyFileW((ProgramDirectory() + L"winio_test_driver.sys").c_str(), image.c_str(), FALSE));
  ASSERT_TRUE(InstallWinIoService(image, true));
  ASSERT_TRUE(DeviceOpens());
  ASSERT_TRUE(PlaceDriver());

  EXPECT_FALSE(WinIoOpen());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_FALSE(ProcessWinIo().IsOpen());
  const ServiceInfo before = QueryWinIoService();
  EXPECT_EQ(ProcessWinIo().refusal(),
            "a WINIO service of another program is installed, with the driver " +
                NarrowUtf8(before.image_path) +
                "; it is left as it is: remove it, or use the program it belongs to");
  EXPECT_FALSE(WinIoClose());
  EXPECT_FALSE(ProcessWinIo().RemoveDriverService());
  const ServiceInfo after = QueryWinIoService();
  EXPECT_TRUE(after.exists);
  EXPECT_EQ(after.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(after.image_path, before.image_path);
  EXPECT_TRUE(DeviceOpens());

  RemoveAnyWinIoService();
  DeleteFileW(image.c_str());
  RemoveDirectoryW(other.c_str());
}

// A program that is not an administrator's makes a shared object first: the open
// refuses, naming it, and installs nothing. With this program's service left running
// (a run that died), the close still removes it: no driver stays loaded. The guard
// made while a program uses the driver does not keep its close from removing it.
TEST_F(WineDriverTest, ASquatterChangesNothingButARefusal) {
  const std::string user = NarrowUtf8(UserSid());
  ASSERT_FALSE(user.empty());
  ASSERT_TRUE(PlaceDriver());
  for (const auto& [name, mutex] : {std::pair<const char16_t*, bool>{kWinIoGuardName, true},
                                    std::pair<const char16_t*, bool>{kWinIoUsersName, false}}) {
    const std::string shown(name, name + std::char_traits<char16_t>::length(name));
    SCOPED_TRACE(shown);
    const HANDLE squatted = Squat(name, mutex);
    ASSERT_NE(squatted, nullptr);
    const std::string refusal = shown + " was made by " + user +
                                ", not by an administrator: a program that is not an "
                                "administrator's holds it";
    EXPECT_FALSE(WinIoOpen());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ProcessWinIo().refusal(), refusal);
    EXPECT_FALSE(QueryWinIoService().exists);
    EXPECT_FALSE(DeviceOpens());

    // This program's service left running by a run that died.
    ASSERT_TRUE(InstallWinIoService(driver_file_, true));
    ASSERT_TRUE(DeviceOpens());
    EXPECT_FALSE(WinIoOpen());
    EXPECT_EQ(ProcessWinIo().refusal(), refusal);
    EXPECT_TRUE(WinIoClose());
    EXPECT_FALSE(QueryWinIoService().exists);
    EXPECT_FALSE(DeviceOpens());
    CloseHandle(squatted);
  }

  // The guard made by a squatter while this program uses the driver.
  ASSERT_TRUE(WinIoOpen()) << "error " << GetLastError();
  const HANDLE squatted = Squat(kWinIoGuardName, true);
  ASSERT_NE(squatted, nullptr);
  EXPECT_TRUE(WinIoClose());
  EXPECT_FALSE(QueryWinIoService().exists);
  EXPECT_FALSE(DeviceOpens());
  CloseHandle(squatted);
}

// Under Wine the program's folder is owned by the user Wine runs as: without the
// consent the open refuses with the finding and installs nothing.
TEST_F(WineDriverTest, TheUsersOwnFolderIsRefusedWithoutConsent) {
  ASSERT_TRUE(PlaceDriver());
  ProcessWinIo().set_planting_consent(nullptr);
  EXPECT_FALSE(WinIoOpen());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(ProcessWinIo().refused_planting());
  const std::string start = "users who are not administrators may be able to replace the driver: " +
                            NarrowUtf8(UserSid()) + " may write to ";
  EXPECT_EQ(ProcessWinIo().refusal().rfind(start, 0), 0u) << ProcessWinIo().refusal();
  EXPECT_FALSE(QueryWinIoService().exists);
}

}  // namespace
}  // namespace ktx
