// The flash action controls: the enabling rules of Run, the file dialogs, and Run
// itself with its power-state check, its busy state and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hw/hw_access.h"
#include "session/controller_lock.h"
#include "ui/Main/main_form.h"
#include "ui/Main/main_form_testutil.h"

namespace ktx {
namespace {

const char kUpdated[] =
    "dialog SPI flash updated successfully. Please reboot PC to let the change take effect.";
const char kErased[] =
    "dialog SPI flash erased successfully. Please reboot PC to let the change take effect.";

class ActionTest : public FormTest {
 protected:
  void SetUp() override {
    SetSettings("[KESTREL]\nRDVersion=1\n");
    BuildMachine();
    Start();
    image = WriteFile("image.bin", HeaderImage(9, 8, 7, 6));
    bad = WriteFile("bad.bin", {1, 2, 3, 4, 5, 6, 7, 8});
  }

  // The status texts, rescans and gauge resets of the log, up to the gauge reset
  // that precedes the action.
  std::vector<std::string> BeforeAction() const {
    std::vector<std::string> out;
    for (const std::string& entry : view.log) {
      if (entry.rfind("text StatusEdit=", 0) == 0 || entry == "rescan") out.push_back(entry);
      if (entry.rfind("gauge range", 0) == 0) {
        out.push_back(entry);
        break;
      }
    }
    return out;
  }

  std::string image;
  std::string bad;
};

TEST_F(ActionTest, EnablingRulesOfRun) {
  struct Case {
    const char* name;
    Control radio;
    const char* file;  // "image", "bad", "missing" or a literal text
    const char* backup;
    const char* size;
    bool run;
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"update without file", Control::RadUpdateFlash, "", "", "", false, {}},
      {"update with blanks", Control::RadUpdateFlash, "  \t", "", "", false, {}},
      {"update with image", Control::RadUpdateFlash, "image", "", "", true, {}},
      {"compare with image", Control::RadCompareFlash, "image", "", "", true, {}},
      {"compare with bad file", Control::RadCompareFlash, "bad", "", "", false, {}},
      {"update with missing file", Control::RadUpdateFlash, "missing", "", "", false, {}},
      {"erase without file", Control::RadEraseFlash, "", "", "", true, {}},
      {"size empty", Control::RadBackupSpecifiedSize, "", "b.bin", "", false, {}},
      {"size blanks", Control::RadBackupSpecifiedSize, "", "b.bin", "  ", false, {}},
      {"size 0", Control::RadBackupSpecifiedSize, "", "b.bin", "0", false, {}},
      {"size -5", Control::RadBackupSpecifiedSize, "", "b.bin", "-5", false, {}},
      {"size 64", Control::RadBackupSpecifiedSize, "", "b.bin", "64", true, {}},
      {"size 64 in blanks", Control::RadBackupSpecifiedSize, "", " b.bin ", " 64 ", true, {}},
      {"size $40", Control::RadBackupSpecifiedSize, "", "b.bin", "$40", true, {}},
      {"size 64 without name", Control::RadBackupSpecifiedSize, "", "", "64", false, {}},
      {"size 64 blank name", Control::RadBackupSpecifiedSize, "", "  ", "64", false, {}},
      // The error ends the handler with Run as the backup name left it.
      {"size abc",
       Control::RadBackupSpecifiedSize,
       "",
       "b.bin",
       "abc",
       true,
       {"error 'abc' is not a valid integer value"}},
      {"size abc without name",
       Control::RadBackupSpecifiedSize,
       "",
       "",
       " 6 4 ",
       false,
       {"error '6 4' is not a valid integer value"}},
      {"header backup", Control::RadBackupHeader, "", "b.bin", "", true, {}},
      {"header backup without name", Control::RadBackupHeader, "", "", "0", false, {}},
      {"option ROM backup", Control::RadBackupOptionROM, "", "b.bin", "-5", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.file) == "image"     ? image
                             : std::string(c.file) == "bad"     ? bad
                             : std::string(c.file) == "missing" ? dir + "missing.bin"
                                                                : c.file;
    view.Type(Control::FwFilenameEdit, file);
    view.Type(Control::BackupFileEdit, c.backup);
    view.Type(Control::txtBackupSize, c.size);
    // Start from the opposite, so that every case shows the rule at work.
    view.State(Control::UpdateBtn).enabled = !c.run;
    view.State(Control::txtBackupSize).enabled = true;
    view.boxes.clear();
    view.ClickRadio(c.radio);
    EXPECT_EQ(view.Enabled(Control::UpdateBtn), c.run);
    const bool backup = c.radio == Control::RadBackupSpecifiedSize ||
                        c.radio == Control::RadBackupHeader ||
                        c.radio == Control::RadBackupOptionROM;
    EXPECT_EQ(view.Enabled(Control::BackupFileEdit), backup);
    EXPECT_EQ(view.Enabled(Control::BackupBtn), backup);
    EXPECT_EQ(view.Enabled(Control::txtBackupSize), c.radio == Control::RadBackupSpecifiedSize);
    EXPECT_EQ(view.boxes, c.boxes);
  }
}

TEST_F(ActionTest, ChoosingUpdateAgainReloadsTheFileAndKeepsTheStatus) {
  view.Type(Control::FwFilenameEdit, image);
  view.ClickRadio(Control::RadUpdateFlash);
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "09.08.07.06");
  WriteFile("image.bin", HeaderImage(1, 1, 1, 1));
  view.SetText(Control::StatusEdit, "keep me");
  view.ClickRadio(Control::RadUpdateFlash);
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "01.01.01.01");
  EXPECT_EQ(view.Text(Control::lbltxtBinHasOptionROM), "No");
  EXPECT_EQ(view.Text(Control::StatusEdit), "keep me");
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));
}

TEST_F(ActionTest, LoadFile) {
  // Cancelled: nothing else happens.
  view.log.clear();
  view.dialogAnswers.push_back(std::nullopt);
  form->LoadBtnClick();
  EXPECT_EQ(view.log, std::vector<std::string>{"file dialog HeaderBinDialog"});
  ASSERT_EQ(view.dialogRequests.size(), 1u);
  EXPECT_EQ(view.dialogRequests[0].filter, "BIN File|*.bin|All File|*.*");
  EXPECT_EQ(view.dialogRequests[0].defaultExt, "bin");
  EXPECT_EQ(view.dialogRequests[0].initialDir, dir);
  EXPECT_TRUE(view.dialogRequests[0].mustExist);

  // A valid file while a backup action is checked enables Run all the same.
  view.Type(Control::txtBackupSize, "");
  view.ClickRadio(Control::RadBackupSpecifiedSize);
  ASSERT_FALSE(view.Enabled(Control::UpdateBtn));
  view.SetText(Control::StatusEdit, "old");
  view.log.clear();
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  EXPECT_EQ(view.Text(Control::FwFilenameEdit), image);
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "09.08.07.06");
  EXPECT_EQ(view.Text(Control::StatusEdit), "");
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));
  EXPECT_EQ(view.LogOf("enabled UpdateBtn"),
            (std::vector<std::string>{"enabled UpdateBtn=0", "enabled UpdateBtn=0",
                                      "enabled UpdateBtn=1"}));

  // A file of the wrong format leaves Run disabled.
  view.dialogAnswers.push_back(bad);
  form->LoadBtnClick();
  EXPECT_FALSE(view.Enabled(Control::UpdateBtn));
  EXPECT_EQ(view.Text(Control::StatusEdit), "The file's format is incorrect");
  EXPECT_EQ(view.dialogRequests.back().initialDir, dir);
}

// A toolkit whose dialogs should open elsewhere than in the program's folder (the
// working folder on Linux) names that folder; both dialogs open there.
TEST_F(ActionTest, DialogsOpenInTheFolderTheToolkitNames) {
  form.reset();
  env.dialogDir = dir + "images/";
  Start();
  view.dialogAnswers = {std::nullopt, std::nullopt};
  form->LoadBtnClick();
  view.ClickRadio(Control::RadBackupSpecifiedSize);
  form->BackupBtnClick();
  ASSERT_EQ(view.dialogRequests.size(), 2u);
  EXPECT_EQ(view.dialogRequests[0].initialDir, dir + "images/");
  EXPECT_EQ(view.dialogRequests[1].initialDir, dir + "images/");
}

TEST_F(ActionTest, BrowseForTheBackupFile) {
  view.ClickRadio(Control::RadBackupSpecifiedSize);
  view.log.clear();
  view.dialogAnswers.push_back(std::nullopt);
  form->BackupBtnClick();
  EXPECT_EQ(view.log, std::vector<std::string>{"file dialog BrowseBackupDialog"});
  ASSERT_EQ(view.dialogRequests.size(), 1u);
  EXPECT_EQ(view.dialogRequests[0].filter, "BIN File|*.bin|All File|*.*");
  EXPECT_EQ(view.dialogRequests[0].defaultExt, "bin");
  EXPECT_EQ(view.dialogRequests[0].initialDir, dir);
  EXPECT_FALSE(view.dialogRequests[0].mustExist);  // the backup may be a new file

  struct Case {
    Control radio;
    const char* size;
    bool run_before;
    bool run;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {Control::RadBackupSpecifiedSize, "", true, false, {}},
      {Control::RadBackupSpecifiedSize, "0", true, false, {}},
      {Control::RadBackupSpecifiedSize, " 64 ", false, true, {}},
      {Control::RadBackupSpecifiedSize,
       "x",
       false,
       false,
       {"error 'x' is not a valid integer value"}},
      {Control::RadBackupSpecifiedSize,
       "x",
       true,
       true,
       {"error 'x' is not a valid integer value"}},
      {Control::RadBackupHeader, "", false, true, {}},
      {Control::RadBackupHeader, "x", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ControlName(c.radio)) + " size '" + c.size + "'");
    for (Control radio : {Control::RadBackupSpecifiedSize, Control::RadBackupHeader})
      view.State(radio).checked = radio == c.radio;
    view.Type(Control::txtBackupSize, c.size);
    view.State(Control::UpdateBtn).enabled = c.run_before;
    view.SetText(Control::StatusEdit, "old");
    view.boxes.clear();
    view.dialogAnswers.push_back(dir + "new.bin");
    form->BackupBtnClick();
    EXPECT_EQ(view.Text(Control::StatusEdit), "");
    EXPECT_EQ(view.Text(Control::BackupFileEdit), dir + "new.bin");
    EXPECT_EQ(view.Enabled(Control::UpdateBtn), c.run);
    EXPECT_EQ(view.boxes, c.boxes);
  }
}

TEST_F(ActionTest, RunActsOnlyOnAFileThatPassesTheLoadChecksNow) {
  std::mt19937 random(740);
  std::vector<uint8_t> noise(3000);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  noise[2] = static_cast<uint8_t>(~MakerVendorId);  // surely not a header
  const std::string noise_file = WriteFile("noise.bin", noise);
  const std::string missing = dir + "missing.bin";
  const char kBadFormat[] = "The file's format is incorrect";
  const char kOpenError[] = "Open Header BIN File Error!!";
  // What happens between the load of `image` and Run.
  enum Change { kEditToNoise, kEditToMissing, kReplacedByNoise, kDeleted };
  struct Case {
    const char* name;
    Control radio;
    Change change;
    bool run_after_change;  // Run's state once the change has happened
    const char* status;     // after Run
    const char* option_rom;
  };
  const Case cases[] = {
      {"update, box edited", Control::RadUpdateFlash, kEditToNoise, false, kBadFormat, "No"},
      {"compare, box edited", Control::RadCompareFlash, kEditToNoise, false, kBadFormat, "No"},
      {"update, box names no file", Control::RadUpdateFlash, kEditToMissing, false, kOpenError, ""},
      // The window can't see these coming; Run finds them.
      {"update, file replaced", Control::RadUpdateFlash, kReplacedByNoise, true, kBadFormat, "No"},
      {"compare, file replaced", Control::RadCompareFlash, kReplacedByNoise, true, kBadFormat,
       "No"},
      {"update, file deleted", Control::RadUpdateFlash, kDeleted, true, kOpenError, ""},
  };
  // In D3hot a rescan would come first, were the file not checked before anything else.
  machine.SetPowerState(kFirst, 3);
  const std::vector<uint8_t> flash = FlashContents(kFirst);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("image.bin", HeaderImage(9, 8, 7, 6));
    view.ClickRadio(c.radio);
    view.dialogAnswers.push_back(image);
    form->LoadBtnClick();
    ASSERT_TRUE(view.Enabled(Control::UpdateBtn));
    ASSERT_EQ(view.Text(Control::BinHeaderVerLableEdit), "09.08.07.06");

    switch (c.change) {
      case kEditToNoise:
        view.EditFileBox(noise_file);
        break;
      case kEditToMissing:
        view.EditFileBox(missing);
        break;
      case kReplacedByNoise:
        WriteFile("image.bin", noise);
        break;
      case kDeleted:
        std::filesystem::remove(image);
        break;
    }
    EXPECT_EQ(view.Enabled(Control::UpdateBtn), c.run_after_change);
    if (!c.run_after_change) {
      // Nothing of the checked file is shown for a box that names another.
      EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "");
      EXPECT_EQ(view.Text(Control::lbltxtBinHasOptionROM), "");
    }

    view.State(Control::UpdateBtn).enabled = true;  // a click that reaches Run all the same
    view.boxes.clear();
    view.log.clear();
    form->UpdateBtnClick();
    EXPECT_EQ(view.Text(Control::StatusEdit), c.status);
    EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "");
    EXPECT_EQ(view.Text(Control::lbltxtBinHasOptionROM), c.option_rom);
    EXPECT_FALSE(view.Enabled(Control::UpdateBtn));
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_TRUE(view.LogOf("rescan").empty());
    EXPECT_TRUE(view.LogOf("gauge range").empty());
    EXPECT_EQ(FlashContents(kFirst), flash);
    EXPECT_EQ(form->FBusy, 0);
  }
}

TEST_F(ActionTest, RunChecksTheFileAgainAndShowsWhatItActsOn) {
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  ASSERT_EQ(view.Text(Control::BinHeaderVerLableEdit), "09.08.07.06");
  // Another image under the same name: it passes the checks, and the box says so.
  const std::vector<uint8_t> newer = HeaderImage(9, 9, 0, 1);
  WriteFile("image.bin", newer);
  view.SetText(Control::StatusEdit, "kept");
  view.log.clear();
  form->UpdateBtnClick();
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "09.09.00.01");
  EXPECT_EQ(view.boxes, std::vector<std::string>{kUpdated});
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));
  const std::vector<uint8_t> flash = FlashContents(kFirst);
  EXPECT_TRUE(std::equal(newer.begin(), newer.end(), flash.begin()));
  // The status box is not cleared by the check: the power status follows what it held.
  const std::vector<std::string> statuses = view.LogOf("text StatusEdit=");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().rfind("text StatusEdit=Power Status: ", 0), 0u);
}

TEST_F(ActionTest, EditingTheFileBox) {
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  ASSERT_TRUE(view.Enabled(Control::UpdateBtn));

  // Loading another file through the dialog: the box's new text is that file's.
  const std::string other = WriteFile("other.bin", HeaderImage(1, 1, 1, 1));
  view.dialogAnswers.push_back(other);
  form->LoadBtnClick();
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "01.01.01.01");
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));

  // Erase needs no file: an edit leaves Run alone but takes the file's boxes away.
  view.ClickRadio(Control::RadEraseFlash);
  ASSERT_TRUE(view.Enabled(Control::UpdateBtn));
  view.SetText(Control::StatusEdit, "kept");
  view.EditFileBox(other + "x");
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "");
  EXPECT_EQ(view.Text(Control::lbltxtBinHasOptionROM), "");
  EXPECT_EQ(view.Text(Control::StatusEdit), "kept");

  // Back to update: the box's file is loaded again, as the action's choice always does.
  view.EditFileBox(other);
  view.ClickRadio(Control::RadUpdateFlash);
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "01.01.01.01");
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));

  // Typing the loaded name back after an edit does not bring the load back.
  view.EditFileBox(other + "x");
  view.EditFileBox(other);
  EXPECT_FALSE(view.Enabled(Control::UpdateBtn));
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "");
}

// The lock that keeps other programs off a controller: a flash action holds it from
// before its first register access to its end, a header read while it reads; one held
// elsewhere means nothing is sent to that controller. Another program's hold on the
// emulated controller's flash file is played by a second open file of this process.
class LockTest : public ActionTest {
 protected:
  // How the holder of the lock on the flash of `location` is named to another
  // program, as the system tells it; nobody is named where it does not tell.
  std::string HolderOf(uint16_t location) {
    const LockAttempt probe = LockController({FlashPath(location), false, false});
    return probe.holder.empty() ? "another program" : probe.holder;
  }
  // Whether the flash file of the controller at `location` is locked now.
  bool Held(uint16_t location) {
    // Windows may refuse to open a file another handle has locked: not had either way.
    LockAttempt probe = LockController({FlashPath(location), false, false});
    return probe.status != LockStatus::kHeld;
  }
  std::string FlashPath(uint16_t location) {
    return dir + "flash" + std::to_string(location) + ".bin";
  }
  LockAttempt HoldElsewhere(uint16_t location) {
    LockAttempt attempt = LockController({FlashPath(location), false, false});
    EXPECT_EQ(attempt.status, LockStatus::kHeld) << attempt.reason;
    return attempt;
  }
};

TEST_F(LockTest, HeaderReadsHoldTheLockWhileTheyRead) {
  // A flash that stays busy: the read's wait lets the window handle its messages.
  machine.ChipAt(kSecond)->set_wip_stuck(true);
  bool heldAtPumps = true;
  int pumps = 0;
  view.onPump = [&] {
    ++pumps;
    heldAtPumps = heldAtPumps && Held(kSecond);
  };
  view.PickController(1);
  view.onPump = nullptr;
  EXPECT_GT(pumps, 0);
  EXPECT_TRUE(heldAtPumps);
  EXPECT_FALSE(Held(kSecond));

  {
    LockAttempt other = HoldElsewhere(kFirst);
    machine.set_recording(true);
    view.PickController(0);
    EXPECT_EQ(view.Text(Control::StatusEdit), "Controller in use by " + HolderOf(kFirst));
    EXPECT_EQ(view.State(Control::StatusEdit).hint,
              "Controller 02:00.0 is in use by " + HolderOf(kFirst) + "; nothing was done");
    EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "");
    EXPECT_EQ(view.Text(Control::lbltxtFlashHasOptionROM), "");
    // Its configuration space is read, never its BAR5.
    for (const sim::Request& request : machine.requests())
      EXPECT_NE(request.kind, sim::Request::kMap) << request.ToString();
  }
}

TEST_F(LockTest, AnActionOnAControllerHeldElsewhereTouchesNothing) {
  const std::vector<uint8_t> before = FlashContents(kFirst);
  view.ClickRadio(Control::RadEraseFlash);
  {
    LockAttempt other = HoldElsewhere(kFirst);
    machine.set_recording(true);
    form->UpdateBtnClick();
    EXPECT_EQ(view.Text(Control::StatusEdit), "Controller in use by " + HolderOf(kFirst));
    EXPECT_EQ(view.State(Control::StatusEdit).hint,
              "Controller 02:00.0 is in use by " + HolderOf(kFirst) + "; nothing was done");
    for (const sim::Request& request : machine.requests())
      EXPECT_NE(request.kind, sim::Request::kMap) << request.ToString();
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(FlashContents(kFirst), before);
    EXPECT_EQ(form->FBusy, 0);
    EXPECT_TRUE(view.Enabled(Control::UpdateBtn));  // free to try again
  }

  // Once the other program is done, the same click erases, holding the lock throughout.
  bool heldAtPumps = true;
  view.onPump = [&] { heldAtPumps = heldAtPumps && Held(kFirst); };
  form->UpdateBtnClick();
  view.onPump = nullptr;
  EXPECT_TRUE(heldAtPumps);
  EXPECT_FALSE(Held(kFirst));
  EXPECT_EQ(FlashContents(kFirst), std::vector<uint8_t>(kChipSize, 0xFF));
}

// The reboot notice of an update or erase comes once the action has ended: the lock
// let go, the window idle with its controls back, so that an operator who leaves the
// box open keeps no other program off the controller, and a close asked for meanwhile
// (a logout) is not held back.
TEST_F(LockTest, TheRebootNoticeComesOnceTheControllerIsFree) {
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  for (Control radio : {Control::RadUpdateFlash, Control::RadEraseFlash}) {
    SCOPED_TRACE(ControlName(radio));
    view.ClickRadio(radio);
    view.boxes.clear();
    int busyAtBox = -1;
    bool heldAtBox = true, runAtBox = false, closableAtBox = false;
    view.onBox = [&](const std::string&) {
      heldAtBox = Held(kFirst);
      busyAtBox = form->FBusy;
      runAtBox = view.Enabled(Control::UpdateBtn);
      closableAtBox = form->FormCloseQuery();
    };
    form->UpdateBtnClick();
    view.onBox = nullptr;
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0], radio == Control::RadUpdateFlash ? kUpdated : kErased);
    EXPECT_FALSE(heldAtBox);
    EXPECT_EQ(busyAtBox, 0);
    EXPECT_TRUE(runAtBox);
    EXPECT_TRUE(closableAtBox);
  }
}

TEST_F(ActionTest, AnEditDuringAnActionLeavesRunDisabledAfterIt) {
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  int pumps = 0;
  view.onPump = [&] {
    if (pumps++ == 0) view.EditFileBox(bad);
  };
  form->UpdateBtnClick();
  ASSERT_GT(pumps, 0);
  EXPECT_EQ(view.boxes, std::vector<std::string>{kUpdated});  // the checked file went in
  const std::vector<uint8_t> flash = FlashContents(kFirst);
  const std::vector<uint8_t> written = ReadFile(image);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), flash.begin()));
  EXPECT_FALSE(view.Enabled(Control::UpdateBtn));
  EXPECT_EQ(view.Text(Control::BinHeaderVerLableEdit), "");
  EXPECT_TRUE(view.Enabled(Control::LoadBtn));
}

TEST_F(ActionTest, TheFocusGoesBackAfterAnAction) {
  struct Case {
    const char* name;
    std::optional<Control> focus;  // when Run is pressed
    std::optional<Control> moved;  // where the operator puts it during the action
    bool file_fails;               // the file's check at Run fails: Run stays disabled
    std::vector<std::string> focus_log;
    std::optional<Control> after;
  };
  const Case cases[] = {
      {"Run had it",
       Control::UpdateBtn,
       std::nullopt,
       false,
       {"focus UpdateBtn"},
       Control::UpdateBtn},
      {"moved meanwhile",
       Control::UpdateBtn,
       Control::ExitBtn,
       false,
       {"focus ExitBtn"},
       Control::ExitBtn},
      {"no control had it", std::nullopt, std::nullopt, false, {}, std::nullopt},
      // The toolkit passes it on in tab order.
      {"Run stays disabled",
       Control::UpdateBtn,
       std::nullopt,
       true,
       {"focus UpdateBtn"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("image.bin", HeaderImage(9, 8, 7, 6));
    view.dialogAnswers.push_back(image);
    form->LoadBtnClick();
    ASSERT_TRUE(view.Enabled(Control::UpdateBtn));
    if (c.file_fails) WriteFile("image.bin", {1, 2, 3, 4});
    view.focus = c.focus;
    int pumps = 0;
    view.onPump = [&] {
      if (pumps++ == 0 && c.moved) view.FocusControl(*c.moved);
    };
    view.log.clear();
    form->UpdateBtnClick();
    view.onPump = nullptr;
    EXPECT_EQ(view.LogOf("focus"), c.focus_log);
    EXPECT_EQ(view.focus, c.after);
  }
}

// Run acts on the controller the box names in full, and on nothing else: whatever the
// box's list has highlighted or was last picked.
TEST_F(ActionTest, RunWithoutANamedControllerTouchesNoHardware) {
  const std::string second = "Bus03, Dev00, Fun00, VID1CE5, DID0740";
  for (const std::string& text : {std::string(), std::string("Bus03"), second + " ",
                                  std::string("bus03, dev00, fun00, "
                                              "vid1ce5, did0740"),
                                  std::string("Bus09, Dev00, Fun00, VID1CE5, DID0740")}) {
    SCOPED_TRACE(text);
    view.PickController(0);
    view.TypeController(text);
    view.State(Control::comboPCIeDeviceList).itemIndex = 1;  // highlighted in the list
    view.ClickRadio(Control::RadEraseFlash);
    machine.set_recording(true);
    machine.ClearRequests();
    view.log.clear();
    form->UpdateBtnClick();
    EXPECT_EQ(view.Text(Control::StatusEdit), "No controller selected");
    EXPECT_TRUE(machine.requests().empty());
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_TRUE(view.LogOf("rescan").empty());
    EXPECT_EQ(form->FBusy, 0);
  }
}

TEST_F(ActionTest, RescanBeforeTheActionInD3hot) {
  machine.SetPowerState(kFirst, 3);
  view.ClickRadio(Control::RadEraseFlash);
  view.log.clear();
  view.logGauge = true;
  form->UpdateBtnClick();
  const std::vector<std::string> before = BeforeAction();
  ASSERT_EQ(before.size(), 4u) << ::testing::PrintToString(view.log);
  EXPECT_EQ(before[0].rfind("text StatusEdit=Power Status: ", 0), 0u);
  EXPECT_EQ(before[0].back(), '\n');
  EXPECT_EQ(before[1], "text StatusEdit=Scan all device.");
  EXPECT_EQ(before[2], "rescan");
  EXPECT_EQ(before[3], "gauge range 0..100");
  auto reset = std::find(view.log.begin(), view.log.end(), "gauge range 0..100");
  ASSERT_NE(reset + 1, view.log.end());
  EXPECT_EQ(*(reset + 1), "gauge 0");
  EXPECT_EQ(view.Text(Control::StatusEdit), "SPI Flash Erased successfully");
  EXPECT_EQ(view.boxes, std::vector<std::string>{kErased});
  EXPECT_EQ(busyAtRescan, std::vector<int>{1});
  EXPECT_EQ(form->FBusy, 0);

  // In D0 the same action makes no rescan.
  machine.SetPowerState(kFirst, 0);
  view.log.clear();
  form->UpdateBtnClick();
  const std::vector<std::string> in_d0 = BeforeAction();
  ASSERT_EQ(in_d0.size(), 2u);
  EXPECT_EQ(in_d0[0].rfind("text StatusEdit=Power Status: ", 0), 0u);
  EXPECT_EQ(in_d0[1], "gauge range 0..100");
  EXPECT_EQ(busyAtRescan.size(), 1u);
}

TEST_F(ActionTest, PowerStateWalk) {
  // The first controller's capability list, rewritten by each case.
  uint8_t* config = machine.Config(kFirst);
  const std::vector<uint8_t> original(config, config + 256);
  const std::string none = "gauge range 0..100";
  // A capability at 0xFC has its status byte at offset 0: the low byte of the vendor ID.
  char wrapped[40];
  std::snprintf(wrapped, sizeof wrapped, "text StatusEdit=Power Status: %X\n",
                static_cast<unsigned>(MakerVendorId & 0xFF));
  std::vector<std::string> wrapped_before = {wrapped};
  if ((MakerVendorId & 3) == 3) {
    wrapped_before.push_back("text StatusEdit=Scan all device.");
    wrapped_before.push_back("rescan");
  }
  wrapped_before.push_back(none);
  struct Case {
    const char* name;
    std::map<int, uint8_t> config;  // offset: byte
    bool failReads;
    std::vector<std::string> before;
  };
  const Case cases[] = {
      {"no capability pointer", {{0x34, 0x00}}, false, {none}},
      {"no power management",
       {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x50}, {0x50, 0x10}, {0x51, 0x00}},
       false,
       {none}},
      {"D3hot second in the list",
       {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x50}, {0x50, 0x01}, {0x51, 0x00}, {0x54, 0x0B}},
       false,
       {"text StatusEdit=Power Status: B\n", "text StatusEdit=Scan all device.", "rescan", none}},
      {"D0",
       {{0x34, 0x50}, {0x50, 0x01}, {0x54, 0x08}},
       false,
       {"text StatusEdit=Power Status: 8\n", none}},
      {"D1",
       {{0x34, 0x50}, {0x50, 0x01}, {0x54, 0x01}},
       false,
       {"text StatusEdit=Power Status: 1\n", none}},
      {"D2",
       {{0x34, 0x50}, {0x50, 0x01}, {0x54, 0xF2}},
       false,
       {"text StatusEdit=Power Status: F2\n", none}},
      {"looping list", {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x40}}, false, {none}},
      {"offsets wrap at 8 bits", {{0x34, 0xFC}, {0xFC, 0x01}}, false, wrapped_before},
      // A function whose configuration cannot be read is not driven at all.
      {"failed reads",
       {{0x34, 0x50}, {0x50, 0x01}, {0x54, 0x03}},
       true,
       {"text StatusEdit=refusing 02:00.0: its configuration space cannot be read; nothing "
        "was touched"}},
  };
  view.ClickRadio(Control::RadBackupHeader);  // the action that ends after the presence check
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::copy(original.begin(), original.end(), config);
    for (const auto& [offset, value] : c.config) config[offset] = value;
    if (c.failReads) machine.FailPortReadAtLocation(kFirst);
    machine.set_recording(true);
    machine.ClearRequests();
    view.log.clear();
    form->UpdateBtnClick();
    machine.ClearFaults();
    EXPECT_EQ(BeforeAction(), c.before);
    // The configuration reads before the action: at most the pointer and 48
    // capabilities of two reads each.
    size_t reads = 0;
    for (const sim::Request& request : machine.requests()) {
      if (request.kind == sim::Request::kMap) break;
      if (request.kind == sim::Request::kPortRead) ++reads;
    }
    EXPECT_LE(reads, 4u + 1u + 48 * 2);
    if (std::string(c.name) == "looping list") {
      // What the function is (vendor, device, class, BAR5), then the pointer and 48
      // capabilities.
      EXPECT_EQ(reads, 4u + 1u + 48 * 2);
    }
    EXPECT_EQ(form->FBusy, 0);
  }
}

TEST_F(ActionTest, ControlsAreDisabledDuringAnActionAndRestoredAfter) {
  view.ClickRadio(Control::RadEraseFlash);
  view.SetEnabled(Control::BtnReadMem, false);  // its own state comes back, too
  const Control busy_controls[] = {
      Control::UpdateBtn,
      Control::LoadBtn,
      Control::BackupBtn,
      Control::btnRefresh,
      Control::comboPCIeDeviceList,
      Control::RadUpdateFlash,
      Control::RadCompareFlash,
      Control::RadEraseFlash,
      Control::RadBackupSpecifiedSize,
      Control::RadBackupHeader,
      Control::RadBackupOptionROM,
      Control::BtnReadPci,
      Control::ListBoxPci,
      Control::BtnReadMem,
  };
  std::map<Control, bool> before;
  for (Control c : busy_controls) before[c] = view.Enabled(c);
  ASSERT_TRUE(before[Control::UpdateBtn]);
  ASSERT_FALSE(before[Control::BackupBtn]);

  std::map<Control, bool> during;
  bool exit_enabled = false;
  int pumps = 0;
  view.onPump = [&] {
    if (pumps++ > 0) return;
    for (Control c : busy_controls) during[c] = view.Enabled(c);
    exit_enabled = view.Enabled(Control::ExitBtn);
    // Whatever reaches the window meanwhile starts nothing.
    form->UpdateBtnClick();
    form->btnRefreshClick();
    view.State(Control::comboPCIeDeviceList).itemIndex = 1;
    form->comboPCIeDeviceListSelect();
    view.State(Control::comboPCIeDeviceList).itemIndex = 0;
    form->LoadBtnClick();
    form->BackupBtnClick();
    form->FlashActionClicked(Control::RadUpdateFlash);
    form->BtnReadPciClick();
    view.Type(Control::EditAddrMem, "1000");
    form->BtnReadMemClick();
  };
  view.log.clear();
  form->UpdateBtnClick();
  ASSERT_GT(pumps, 0);
  for (Control c : busy_controls) {
    EXPECT_FALSE(during[c]) << ControlName(c);
    EXPECT_EQ(view.Enabled(c), before[c]) << ControlName(c);
  }
  EXPECT_TRUE(exit_enabled);
  EXPECT_EQ(view.boxes, std::vector<std::string>{kErased});  // one action
  EXPECT_EQ(view.Listings(), 0);
  EXPECT_TRUE(view.dialogRequests.empty());
  EXPECT_TRUE(view.State(Control::ListBoxPci).items.empty());
  EXPECT_EQ(view.cellWrites, 0);
  // What the erase left, read again.
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "No Header");
  EXPECT_EQ(form->FBusy, 0);
}

TEST_F(ActionTest, DeviceChangeDuringAnActionMakesNoListing) {
  view.ClickRadio(Control::RadEraseFlash);
  form->WMDeviceChange();  // pending when Run starts: it fires during the action
  int pumps = 0;
  view.onPump = [&] {
    if (pumps++ > 0) return;
    form->WMDeviceChange();
    view.Wait(1000);
  };
  view.log.clear();
  form->UpdateBtnClick();
  ASSERT_GT(pumps, 0);
  EXPECT_EQ(view.boxes, std::vector<std::string>{kErased});
  view.Wait(10000);
  EXPECT_EQ(view.Listings(), 0);
  EXPECT_EQ(view.LogOf("timer"), (std::vector<std::string>{"timer fire 101", "timer stop 101"}));
}

TEST_F(ActionTest, ExitDuringAnActionClosesAfterIt) {
  for (bool by_exit : {true, false}) {
    SCOPED_TRACE(by_exit ? "Exit button" : "system menu");
    if (!by_exit) {  // the window of the first round is closed: make another
      form.reset();
      main_unit::Reset();
      view.closed = false;
      driver.closes = 0;
      Start();
    }
    view.ClickRadio(Control::RadEraseFlash);
    bool closed_during = true;
    int pumps = 0;
    view.onPump = [&] {
      if (pumps++ > 0) return;
      if (by_exit)
        form->ExitBtnClick();
      else
        EXPECT_FALSE(form->FormCloseQuery());
      closed_during = view.closed || driver.closes > 0;
    };
    view.log.clear();
    view.boxes.clear();
    form->UpdateBtnClick();
    view.onPump = nullptr;
    EXPECT_FALSE(closed_during);
    EXPECT_TRUE(view.closed);
    EXPECT_EQ(driver.closes, 1);
    // The action ends with its notice, the controls come back, then the window closes.
    EXPECT_EQ(view.LogOf("close"), std::vector<std::string>{"close"});
    EXPECT_EQ(view.log.back(), "close");
    EXPECT_EQ(view.boxes, std::vector<std::string>{kErased});
  }
}

TEST_F(ActionTest, ConversionErrorLeavingTheActionIsShownAndClearsBusy) {
  view.Type(Control::BackupFileEdit, dir + "backup.bin");
  view.Type(Control::txtBackupSize, "64 ");  // trimmed for the rule, not for the action
  view.ClickRadio(Control::RadBackupSpecifiedSize);
  ASSERT_TRUE(view.Enabled(Control::UpdateBtn));
  form->UpdateBtnClick();
  EXPECT_EQ(view.boxes, std::vector<std::string>{"error '64 ' is not a valid integer value"});
  EXPECT_EQ(form->FBusy, 0);
  EXPECT_TRUE(view.Enabled(Control::UpdateBtn));
  EXPECT_TRUE(view.Enabled(Control::btnRefresh));
}

TEST_F(ActionTest, UpdateThroughTheWindow) {
  view.PickController(1);
  view.dialogAnswers.push_back(image);
  form->LoadBtnClick();
  ASSERT_TRUE(view.Enabled(Control::UpdateBtn));
  form->UpdateBtnClick();
  EXPECT_EQ(view.boxes, std::vector<std::string>{kUpdated});
  EXPECT_EQ(view.Text(Control::StatusEdit), "SPI Flash Updated Successfully.");
  EXPECT_EQ(view.gauge, 100);
  EXPECT_EQ(main_unit::ControllerList.selectedIndex, 1);
  const std::vector<uint8_t> flash = FlashContents(kSecond);
  const std::vector<uint8_t> written = ReadFile(image);
  ASSERT_GE(flash.size(), written.size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), flash.begin()));
  // The window programs every word, also those that are all 0xFF (the command line
  // leaves those as the erase left them unless told --program-all).
  ASSERT_EQ(std::count(written.begin() + 12, written.begin() + 16, 0xFF), 4);  // a word of 0xFF
  EXPECT_EQ(machine.ChipAt(kSecond)->page_programs(), static_cast<int>((written.size() + 3) / 4));

  // The boxes show what the flash now holds, read again after the update.
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "09.08.07.06");
  EXPECT_EQ(view.Text(Control::lbltxtFlashHasOptionROM), "No");

  // The next listing after a device change keeps the controller chosen since.
  view.PickController(0);
  form->WMDeviceChange();
  view.Wait(1000);
  EXPECT_EQ(view.ItemIndex(Control::comboPCIeDeviceList), 0);
  EXPECT_EQ(view.Text(Control::HeaderVerLableEdit), "01.02.10.255");
}

}  // namespace
}  // namespace ktx
