#include "ui/Main/main_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ui/Main/main_form_testutil.h"

namespace ktx {
namespace {

std::string Vid() {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(MakerVendorId));
  return text;
}

const std::vector<std::string> kAllHidden = {
    "visible Label2=0",
    "visible cbVID=0",
    "visible txtVID=0",
    "visible cbClassCode=0",
    "visible txtClassCode=0",
    "visible lbltxtBinHasOptionROM=0",
    "visible lbltxtFlashHasOptionROM=0",
    "visible RadCompareFlash=0",
    "visible RadEraseFlash=0",
    "visible RadBackupSpecifiedSize=0",
    "visible txtBackupSize=0",
    "visible Label1=0",
    "visible BackupFileEdit=0",
    "visible BackupBtn=0",
};

TEST_F(FormTest, SettingsValueDecidesTheAdvancedMode) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no settings file
    bool advanced;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"no key", "[KESTREL]\nOther=1\n", false},
      {"key in another section", "[OTHER]\nRDVersion=1\n", false},
      {"empty value", "[KESTREL]\nRDVersion=\n", false},
      {"abc", "[KESTREL]\nRDVersion=abc\n", false},
      {"1", "[KESTREL]\nRDVersion=1\n", true},
      {"0x10", "[KESTREL]\nRDVersion=0x10\n", true},
      {"-1", "[KESTREL]\nRDVersion=-1\n", true},
      {"$1F", "[KESTREL]\nRDVersion=$1F\n", true},
      {"+7", "[KESTREL]\nRDVersion=+7\n", true},
      {"0", "[KESTREL]\nRDVersion=0\n", false},
      {"0x0", "[KESTREL]\nRDVersion=0x0\n", false},
      {"1x", "[KESTREL]\nRDVersion=1x\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_unit::Reset();
    iniFiles.clear();
    iniReads.clear();
    view.log.clear();
    if (c.file) SetSettings(*c.file);
    Construct();
    EXPECT_EQ(main_unit::SettingsPath, dir + "ktx740upd_win.ini");
    EXPECT_EQ(iniReads, std::vector<std::string>{dir + "ktx740upd_win.ini [KESTREL] RDVersion"});
    EXPECT_EQ(main_unit::AdvancedMode, c.advanced);
    EXPECT_EQ(view.LogOf("visible"), c.advanced ? std::vector<std::string>{} : kAllHidden);
    form.reset();
  }
}

// A toolkit that keeps its settings elsewhere names the file; it is read as the one
// next to the program is, and nothing else is read.
TEST_F(FormTest, SettingsFileNamedByTheToolkit) {
  const std::string path = dir + "config/ktx740upd.ini";
  iniFiles[path] = "[KESTREL]\nRDVersion=1\n";
  SetSettings("[KESTREL]\nRDVersion=0\n");  // beside the program: not looked at
  env.settingsPath = path;
  Construct();
  EXPECT_EQ(main_unit::SettingsPath, path);
  EXPECT_EQ(iniReads, std::vector<std::string>{path + " [KESTREL] RDVersion"});
  EXPECT_TRUE(main_unit::AdvancedMode);
  EXPECT_TRUE(view.LogOf("visible").empty());
}

TEST_F(FormTest, ConstructorThenCreationEventInOrder) {
  BuildMachine();
  Start();
  std::vector<std::string> expected_start = {"gauge colours FFFFFF 8C3C14"};
  expected_start.insert(expected_start.end(), kAllHidden.begin(), kAllHidden.end());
  for (const char* step :
       {"enabled BtnReadPci=0", "enabled BtnReadMem=0", "enabled BtnReadPci=1",
        "enabled BtnReadMem=1", "caption KTX740 Header Update Tool v1.0.0.1",
        "text StatusEdit=", "text HeaderVerLableEdit=", "clear comboPCIeDeviceList"}) {
    expected_start.push_back(step);
  }
  ASSERT_GE(view.log.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(view.log.begin(), view.log.begin() + expected_start.size()),
            expected_start);
  EXPECT_EQ(driver.opens, 1);
  EXPECT_TRUE(form->FDriverOpen);
  EXPECT_EQ(form->FBusy, 0);
  ASSERT_NE(form->FPciLocations, nullptr);
  EXPECT_TRUE(form->FPciLocations->empty());

  // The first listing: both controllers, the first selected, its flash header shown
  // before the selection is.
  EXPECT_EQ(view.State(Control::comboPCIeDeviceList).items,
            (std::vector<std::string>{"Bus02, Dev00, Fun00, VID" + Vid() + ", DID0740",
                                      "Bus03, Dev00, Fun00, VID" + Vid() + ", DID0740"}));
  EXPECT_EQ(main_unit::ControllerList.count, 2);
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 0);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "01.02.10.255");
  EXPECT_EQ(view.Text(Control::lbltxtFlashHasOptionROM), "No");
  const std::vector<std::string>& log = view.log;
  auto header = std::find(log.begin(), log.end(), "text HeaderVerLableEdit=01.02.10.255");
  auto last_select = std::find(log.rbegin(), log.rend(), "select comboPCIeDeviceList=0");
  ASSERT_NE(header, log.end());
  ASSERT_NE(last_select, log.rend());
  EXPECT_LT(header - log.begin(), log.rend() - last_select - 1);
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_TRUE(view.Enabled(Control::BtnReadPci));
  EXPECT_FALSE(view.Enabled(Control::UpdateBtn));
}

TEST_F(FormTest, CaptionFromTheFileVersion) {
  struct Case {
    std::optional<FileVersion> version;
    const char* caption;
  };
  const Case cases[] = {
      {FileVersion{1, 0, 0, 1}, "KTX740 Header Update Tool v1.0.0.1"},
      {FileVersion{0, 0, 0, 7}, "KTX740 Header Update Tool v0.0.0.7"},
      {FileVersion{2, 10, 300, 65535}, "KTX740 Header Update Tool v2.10.300.65535"},
      {std::nullopt, "KTX740 Header Update Tool"},
  };
  driver.failWith = 5;  // no listing needed here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    env.fileVersion = c.version;
    Start();
    EXPECT_EQ(view.caption, c.caption);
    form.reset();
  }
}

TEST_F(FormTest, DriverFailureIsShownAtEveryListing) {
  BuildMachine();
  driver.failWith = 0x80070005;  // printed as a signed number
  machine.set_recording(true);
  Start();
  const std::string box = "system [Error] Initialize WinIo failed, error code = -2147024891";
  // Shown by the creation event, that is before the window is shown.
  EXPECT_EQ(view.boxes, std::vector<std::string>{box});
  EXPECT_FALSE(form->FDriverOpen);
  EXPECT_EQ(form->FDriverError, 0x80070005u);
  EXPECT_EQ(form->FPciLocations, nullptr);
  EXPECT_FALSE(view.Enabled(Control::BtnReadPci));
  EXPECT_FALSE(view.Enabled(Control::BtnReadMem));
  EXPECT_TRUE(view.State(Control::comboPCIeDeviceList).items.empty());

  form->btnRefreshClick();
  form->WMDeviceChange();
  view.Wait(1000);
  EXPECT_EQ(view.boxes, (std::vector<std::string>{box, box, box}));
  EXPECT_EQ(driver.opens, 1);  // never retried
  EXPECT_TRUE(machine.requests().empty());
  EXPECT_EQ(view.Listings(), 0);

  form->ExitBtnClick();
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(driver.closes, 1);  // closed whether or not it opened
}

// A driver whose failure has a reason of its own (the Linux backend: not root, the
// kernel's lockdown) has it shown in the same box, at every listing.
TEST_F(FormTest, DriverFailureInTheDriversOwnWords) {
  BuildMachine();
  driver.failWith = 0;
  driver.failureText = "the kernel is in lockdown mode (integrity)";
  Start();
  form->btnRefreshClick();
  const std::string box = "system [Error] the kernel is in lockdown mode (integrity)";
  EXPECT_EQ(view.boxes, (std::vector<std::string>{box, box}));
  EXPECT_FALSE(form->FDriverOpen);
  EXPECT_EQ(view.Listings(), 0);
}

// A driver file that others could replace: the warning stays in the status box after
// the first listing (which empties the box first), under what the listing put there,
// and whether or not the driver opened. The next listing empties the box again.
TEST_F(FormTest, TheDriversWarningOutlivesTheFirstListing) {
  const std::string warning = "Warning: Everyone may write to C:\\Tools";
  BuildMachine();
  driver.warning = "Everyone may write to C:\\Tools";
  Start();
  EXPECT_EQ(view.Text(Control::StatusEdit), warning);
  form->btnRefreshClick();
  EXPECT_EQ(view.Text(Control::StatusEdit), "");
  form.reset();

  // The first controller's header can't be read: the reader's text, then the warning.
  machine.FailMapAt(kFirstBar5 + 0xB4);
  Start();
  const std::string header_error = view.Text(Control::StatusEdit).substr(0, 51);
  EXPECT_EQ(header_error, "KTX740 header error: unable to read header version!");
  EXPECT_EQ(view.Text(Control::StatusEdit), header_error + "\n" + warning);
  form.reset();

  // A new window's status box is empty; the failed open lists nothing.
  view.SetText(Control::StatusEdit, "");
  driver.failWith = 2;
  Start();
  EXPECT_EQ(view.Text(Control::StatusEdit), warning);
  form.reset();

  view.SetText(Control::StatusEdit, "");
  driver.warning.clear();
  Start();
  EXPECT_EQ(view.Text(Control::StatusEdit), "");
}

// A relist (a device change, Refresh) keeps the controller chosen, by its location,
// while it is there, wherever the new listing puts it; once it has gone nothing is
// chosen, and Run acts on nothing, rather than on whatever took its place in the list.
TEST_F(FormTest, ARelistKeepsTheChosenControllerByItsLocation) {
  BuildMachine();
  Start();
  view.SetText(Control::StatusEdit, "old");
  view.PickController(1);
  EXPECT_EQ(view.Text(Control::StatusEdit), "");
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "00.00.00.07");
  EXPECT_EQ(main_unit::ControllerList.selectedIndex, 0);  // picking does not change it

  form->WMDeviceChange();
  view.Wait(1000);
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 1);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "00.00.00.07");
  form->btnRefreshClick();
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 1);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "00.00.00.07");

  // A controller that comes before it moves it down the list.
  AddController(PackLocation(1, 0, 0), 0xFEC00000, HeaderImage(3, 3, 3, 3));
  form->WMDeviceChange();
  view.Wait(1000);
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 2);
  EXPECT_EQ(view.Text(Control::comboPCIeDeviceList), "Bus03, Dev00, Fun00, VID1CE5, DID0740");
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "00.00.00.07");

  // Gone: nothing is chosen, and Run says so.
  machine.RemoveFunction(kSecond);
  form->WMDeviceChange();
  view.Wait(1000);
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), -1);
  EXPECT_EQ(view.Text(Control::comboPCIeDeviceList), "");
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "");
  const std::vector<uint8_t> first = FlashContents(kFirst);
  view.ClickRadio(Control::RadEraseFlash);
  form->UpdateBtnClick();
  EXPECT_EQ(view.Text(Control::StatusEdit), "No controller selected");
  EXPECT_EQ(FlashContents(kFirst), first);

  // With nothing chosen, a listing shows the remembered controller again.
  form->btnRefreshClick();
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 0);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "03.03.03.03");
}

TEST_F(FormTest, RememberedControllerBeyondTheListingFallsBackToTheFirst) {
  BuildMachine();
  Start();
  main_unit::ControllerList.selectedIndex = 1;
  machine.RemoveFunction(kSecond);
  machine.set_recording(true);
  machine.ClearRequests();
  form->WMDeviceChange();
  view.Wait(1000);
  EXPECT_EQ(main_unit::ControllerList.count, 1);
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 0);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "01.02.10.255");
  // Nothing was asked of the departed controller's registers.
  for (const sim::Request& request : machine.requests()) {
    if (request.kind == sim::Request::kMap) {
      EXPECT_NE(request.address & ~0xFFFu, kSecondBar5) << request.ToString();
    }
  }
}

TEST_F(FormTest, NoControllerLeavesTheBoxesEmpty) {
  machine.AddFunction(PackLocation(0, 0, 0), 0x8086, 0x1237, 0x060000);
  view.SetText(Control::HeaderVerLableEdit, "stale");
  Start();
  EXPECT_EQ(main_unit::ControllerList.count, 0);
  EXPECT_TRUE(view.State(Control::comboPCIeDeviceList).items.empty());
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), -1);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "");
  EXPECT_TRUE(view.boxes.empty());
}

TEST_F(FormTest, DeviceChangesAreDebounced) {
  BuildMachine();
  Start();
  view.log.clear();
  const uint64_t start = view.NowMs();
  form->WMDeviceChange();
  view.Wait(300);
  form->WMDeviceChange();
  view.Wait(300);
  form->WMDeviceChange();
  view.Wait(999);
  EXPECT_EQ(view.Listings(), 0);
  view.Wait(1);
  EXPECT_EQ(view.Listings(), 1);
  view.Wait(10000);
  EXPECT_EQ(view.Listings(), 1);
  ASSERT_EQ(view.timerFires.size(), 1u);
  EXPECT_EQ(view.timerFires[0].first, 101u);
  EXPECT_EQ(view.timerFires[0].second, start + 1600);
  EXPECT_EQ(view.LogOf("timer"),
            (std::vector<std::string>{"timer start 101 1000", "timer stop 101",
                                      "timer start 101 1000", "timer stop 101",
                                      "timer start 101 1000", "timer fire 101", "timer stop 101"}));
  // Another timer's message is not the window's.
  form->WMTimer(102);
  EXPECT_EQ(view.Listings(), 1);
}

TEST_F(FormTest, FilterTextThatIsNotANumberEndsTheListing) {
  BuildMachine();
  Start();
  view.Type(Control::txtVID, "0x12G4");
  form->btnRefreshClick();
  EXPECT_EQ(view.boxes, std::vector<std::string>{"error '0x12G4' is not a valid integer value"});
  EXPECT_EQ(view.State(Control::comboPCIeDeviceList).items.size(), 2u);
  EXPECT_EQ(main_unit::ControllerList.count, 2);
}

// Reading a flash header lets the window handle its messages while the flash is busy;
// nothing that reaches the hardware may start in the middle of it.
TEST_F(FormTest, NothingStartsOnTheHardwareDuringAListing) {
  BuildMachine();
  Start();
  view.ClickRadio(Control::RadEraseFlash);
  machine.chip(0)->set_wip_stuck(true);  // busy until the first pump
  int pumps = 0;
  view.onPump = [&] {
    if (pumps++ > 0) return;
    machine.chip(0)->set_wip_stuck(false);
    form->UpdateBtnClick();
    form->btnRefreshClick();
    view.PickController(1);
    view.Type(Control::EditAddrMem, "0");
    form->BtnReadMemClick();
    form->WMDeviceChange();
    view.Wait(1000);  // the debounce ends in the middle of the listing
  };
  view.log.clear();
  form->btnRefreshClick();
  view.onPump = nullptr;
  ASSERT_GT(pumps, 0);
  EXPECT_EQ(view.Listings(), 1);
  EXPECT_TRUE(view.boxes.empty());  // no erase
  EXPECT_TRUE(view.LogOf("text StatusEdit=Power").empty());
  EXPECT_EQ(view.cellWrites, 0);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "01.02.10.255");
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 0);
  // The listing the device change asked for follows once this one is over.
  EXPECT_TRUE(view.TimerRunning(101));
  view.Wait(1000);
  EXPECT_EQ(view.Listings(), 2);
}

TEST_F(FormTest, ExitDuringAListingClosesAfterIt) {
  BuildMachine();
  Start();
  machine.chip(0)->set_wip_stuck(true);
  bool closed_during = true;
  int pumps = 0;
  view.onPump = [&] {
    if (pumps++ > 0) return;
    machine.chip(0)->set_wip_stuck(false);
    form->ExitBtnClick();
    EXPECT_FALSE(form->FormCloseQuery());
    closed_during = view.closed || driver.closes > 0;
  };
  form->btnRefreshClick();
  ASSERT_GT(pumps, 0);
  EXPECT_FALSE(closed_during);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "01.02.10.255");
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(driver.closes, 1);
  EXPECT_EQ(view.LogOf("close"), std::vector<std::string>{"close"});
}

TEST_F(FormTest, ExitClosesTheWindowAndTheDriverOnce) {
  BuildMachine();
  Start();
  EXPECT_TRUE(form->FormCloseQuery());
  form->ExitBtnClick();
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(driver.closes, 1);
  EXPECT_FALSE(machine.IsOpen());
  form.reset();
  EXPECT_EQ(driver.closes, 1);
}

TEST_F(FormTest, DestroyingTheWindowClosesTheDriver) {
  BuildMachine();
  Start();
  form->WMDeviceChange();
  form.reset();
  EXPECT_EQ(driver.closes, 1);
  EXPECT_FALSE(view.TimerRunning(101));
}

}  // namespace
}  // namespace ktx
