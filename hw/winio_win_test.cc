// The WinIo client against the real thing under Wine: the test driver
// (tools/winio_test_driver) installed, started, used and removed through Wine's
// service manager. These tests change the machine's services; they carry the
// CTest label "wine" and run on their own.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "hw/hw_access.h"
#include "hw/wine_driver_rig.h"
#include "hw/winio.h"
#include "tools/winio_test_driver/emulated_pci.h"

namespace ktx {
namespace {

using namespace wine_driver_rig;  // NOLINT

class WineDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 32-bit build under a 32-bit prefix is not under WOW64 and loads the 32-bit
    // driver file; a 64-bit build loads the 64-bit one. The test driver is built
    // for the same word size and goes in under that name.
    ASSERT_FALSE(ProcessWinIo().RunsUnderWow64());
    driver_name_ = ProcessWinIo().DriverFileName();
    ASSERT_EQ(driver_name_, sizeof(void*) == 8 ? kWinIoDriver64 : kWinIoDriver32);
    ASSERT_FALSE(ProcessWinIo().IsOpen());
    // A run that died half-way leaves its service in the prefix.
    ProcessWinIo().RemoveDriverService();
    ASSERT_FALSE(QueryWinIoService().exists);
    driver_file_ = ProgramDirectory() + Wide(driver_name_);
  }
  void TearDown() override {
    WinIoClose();
    DeleteFileW(driver_file_.c_str());
  }

  bool PlaceDriver() { return wine_driver_rig::PlaceDriver(ProgramDirectory()); }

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

}  // namespace
}  // namespace ktx
