/*
 * Drives RunFlash and ReadFlashHeaderAt against the emulated machine of the sim backend, whose two
 * controller flashes live in files under a fresh temporary folder. Each test checks what a run
 * leaves behind: its end and status text, the BAR5 requests the machine recorded, the bytes of the
 * flash files and the image, and the FlashRecords handed to the backend's flashLog. Refusals must
 * come before any memory request, file or record. Every run that took the controller's lock yields
 * one record, in run order.
 */
#include "session/flash_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "flash/header.h"
#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/pci.h"
#include "session/backend_session.h"
#include "session/flash_log.h"
#include "session/sha256.h"
#include "sim/image_builder.h"
#include "sim/machine.h"

namespace ktx::session {
namespace {

namespace fs = std::filesystem;

// Locations pack bus, device and function; the status texts print them back as
// bus:device.function, so PackLocation(0, 0x1F, 2) shows as 00:1f.2.
constexpr uint16_t kFirst = PackLocation(2, 0, 0);       // holds 01.00.02.05 with a ROM
constexpr uint16_t kSecond = PackLocation(5, 0, 0);      // erased, in D3hot
constexpr uint16_t kForeign = PackLocation(0, 0x1F, 2);  // another vendor's AHCI
constexpr uint16_t kMakersUsb = PackLocation(3, 0, 0);   // the maker's, not a KTX740
constexpr uint16_t kNobody = PackLocation(7, 0, 0);
constexpr uint32_t kChipSize = 512 * 1024;

// A file that cannot be opened yields an empty vector, so comparing a missing file against
// expected bytes fails instead of throwing.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// How the holder of the lock on `path` is named to another program, as the system
// tells it ("process 1234 (ktx740_tests)"; nobody is named where it does not tell).
std::string HolderOf(const std::string& path) {
  // The busy status must quote this same holder text, so building the expectation from a probe
  // keeps the assertions true whether or not the system can name the holder.
  const LockAttempt probe = LockController({path, false, false});
  return probe.holder.empty() ? "another process" : probe.holder;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The emulated machine of `--backend sim` with both flashes in files, and every record
// the runs write.
class FlashRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps the folders of separate test runs apart; flashes, image and backups
    // all go here, and TearDown removes it.
    dir_ = fs::temp_directory_path() / ("ktx740-run-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    BackendOptions options;
    // Keeps every record in order, so tests can assert both that refused runs wrote none and the
    // exact text of the locked ones.
    options.flashLog = [this](const FlashRecord& record) { records.push_back(record); };
    BackendResult made =
        CreateBackend("sim:flash=" + Path("flash0.bin") + ",flash1=" + Path("flash1.bin"), options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a started
    // session.
    ASSERT_NE(made.session, nullptr) << made.error;
    session = std::move(made.session);
    std::string failure;
    ASSERT_TRUE(session->Start(&failure)) << failure;
    machine = session->machine();
    image = sim::ImageBuilder().Version(1, 0, 3, 0).OptionRom(0x800).Build();
    // Also written to disk because a request carries both the path (quoted in records, checked as
    // a backup target) and the bytes.
    WriteAll(Path("image.bin"), image);
  }
  void TearDown() override {
    // The session is reset before remove_all so that its use of the flash files ends before they
    // are deleted.
    session.reset();
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Update and compare get the image path, bytes and version; a specified-size backup gets
  // backup.bin with size "4"; erase needs nothing more. imageBytes points at the fixture's vector,
  // so a request must not outlive the fixture.
  FlashRunRequest Request(int action, uint16_t location = kFirst) {
    FlashRunRequest request;
    request.location = location;
    request.inputs.action = action;
    request.program = "test";
    if (action == UpdateFlash || action == CompareFlash) {
      request.inputs.imagePath = Path("image.bin");
      request.inputs.imageBytes = &image;
      request.imageVersion = "01.00.03.00";
    }
    if (action == BackupSpecifiedSize) {
      request.inputs.backupPath = Path("backup.bin");
      request.inputs.backupSizeText = "4";
    }
    return request;
  }

  FlashRunResult Run(const FlashRunRequest& request) {
    return RunFlash(*session, request, surface);
  }

  // The requests that reached a BAR5 window (maps, loads and stores of physical
  // memory) since recording was turned on.
  std::vector<std::string> MemoryRequests() const {
    std::vector<std::string> found;
    for (const sim::Request& request : machine->requests()) {
      if (request.kind != sim::Request::kPortRead && request.kind != sim::Request::kPortWrite)
        found.push_back(request.ToString());
    }
    return found;
  }

  fs::path dir_;
  std::unique_ptr<BackendSession> session;
  sim::Machine* machine = nullptr;
  std::vector<uint8_t> image;
  // One surface shared by every run of a test; HeaderReadsByLocation makes fresh ones to see what
  // a single read filled.
  RecordingSurface surface;
  std::vector<FlashRecord> records;
};

// A function whose flash must not be driven is refused from what its configuration
// space says now, before any lock, file or register: whatever a front end's listing
// said of it.
TEST_F(FlashRunTest, WhatMustNotBeDrivenIsNeverTouched) {
  struct Case {
    const char* name;
    uint16_t location;
    const char* status;
  };
  // Each status names the location and what configuration space reported, with vendor and class in
  // hex.
  const Case cases[] = {
      {"another vendor's AHCI", kForeign,
       "refusing 00:1f.2: not a KTX740 (vendor 8086, class 010601); nothing was touched"},
      {"the maker's USB controller", kMakersUsb,
       "refusing 03:00.0: not a KTX740 (vendor 1CE5, class 0C0330); nothing was touched"},
      {"no function", kNobody,
       "refusing 07:00.0: no PCI function answers there; nothing was touched"},
  };
  for (const Case& c : cases) {
    // All four actions are tried at each location: the refusal must precede every action-specific
    // step, including creating backup.bin.
    for (int action : {UpdateFlash, CompareFlash, EraseFlash, BackupSpecifiedSize}) {
      SCOPED_TRACE(std::string(c.name) + ", action " + std::to_string(action));
      // Cleared and recording for each attempt, so MemoryRequests sees only this run's requests.
      machine->ClearRequests();
      machine->set_recording(true);
      const FlashRunResult result = Run(Request(action, c.location));
      EXPECT_EQ(result.end, FlashRunEnd::kRefused);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(MemoryRequests(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(Path("backup.bin")));
    }
  }
  // A KTX740 whose BAR5 is of no use is refused the same way.
  uint8_t* config = machine->Config(kSecond);
  const uint8_t bar5[4] = {0x01, 0xE0, 0x00, 0x00};  // an I/O range
  // Only BAR5 of kSecond's configuration space changes; the function still passes the identity
  // check, so the refusal comes from the BAR alone.
  std::copy(bar5, bar5 + 4, config + kPciBar5);
  // Recording is still on from the loop; clearing drops the earlier attempts' requests.
  machine->ClearRequests();
  const FlashRunResult result = Run(Request(EraseFlash, kSecond));
  EXPECT_EQ(result.status, "refusing 05:00.0: no usable BAR5 (0000E001); nothing was touched");
  EXPECT_EQ(MemoryRequests(), std::vector<std::string>{});
  // Neither the loop's refusals nor this one wrote a record.
  EXPECT_TRUE(records.empty());
}

// Another program at the controller: the run touches nothing and writes no record.
TEST_F(FlashRunTest, AControllerInUseIsLeftAlone) {
  const std::vector<uint8_t> before = ReadAll(Path("flash0.bin"));
  // The test holds the lock on flash0.bin until it ends, so the run at kFirst finds its controller
  // held.
  LockAttempt other = LockController({Path("flash0.bin"), false, false});
  ASSERT_EQ(other.status, LockStatus::kHeld) << other.reason;
  machine->set_recording(true);
  const FlashRunResult result = Run(Request(EraseFlash));
  EXPECT_EQ(result.end, FlashRunEnd::kFailed);
  // A held lock ends as kFailed rather than kRefused: the function qualified, it was only
  // unavailable.
  EXPECT_EQ(result.lock, LockStatus::kBusy);
  EXPECT_EQ(result.status, "controller 02:00.0 is in use by " + HolderOf(Path("flash0.bin")) +
                               "; nothing was done");
  EXPECT_EQ(MemoryRequests(), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(Path("flash0.bin")), before);
  EXPECT_TRUE(records.empty());
}

// A backup never replaces what the run reads from: a flash file of the emulated
// machine (by whatever name) or the image.
TEST_F(FlashRunTest, ABackupThatWouldReplaceAFileIsRefused) {
  // The second name for flash1.bin means the check must compare files by identity, not by path
  // text.
  fs::create_hard_link(Path("flash1.bin"), Path("other-name.bin"));
  struct Case {
    const char* name;
    int action;
    std::string backup;
    std::string status;
    bool first;
  };
  const Case cases[] = {
      {"backup into the other controller's flash file", BackupSpecifiedSize, Path("flash1.bin"),
       "'" + Path("flash1.bin") +
           "' is a flash file of the emulated machine; the backup would "
           "replace it",
       false},
      {"backup into it by another name", BackupSpecifiedSize, Path("other-name.bin"),
       "'" + Path("other-name.bin") +
           "' is a flash file of the emulated machine; the backup would replace it",
       false},
      {"update's copy into its own flash file", UpdateFlash, Path("sub/../flash0.bin"),
       "'" + Path("sub/../flash0.bin") +
           "' is a flash file of the emulated machine; the backup would replace it",
       true},
      {"update's copy into the image", UpdateFlash, Path("image.bin"),
       "'" + Path("image.bin") + "' is the image itself; the backup would replace it", true},
  };
  // sub must exist for sub/../flash0.bin to resolve to flash0.bin; the status still quotes the
  // path as given.
  fs::create_directories(dir_ / "sub");
  const std::vector<uint8_t> flash0 = ReadAll(Path("flash0.bin"));
  const std::vector<uint8_t> flash1 = ReadAll(Path("flash1.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRunRequest request = Request(c.action);
    // A backup action writes to backupPath; an update writes its first copy to backupFirstPath,
    // and usageOfBackupFirst tells which input the usage error concerns.
    if (c.action == BackupSpecifiedSize) {
      request.inputs.backupPath = c.backup;
    } else {
      request.backupFirstPath = c.backup;
      request.backupFirstSizeText = "4";
    }
    const FlashRunResult result = Run(request);
    EXPECT_EQ(result.end, FlashRunEnd::kUsage);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.usageOfBackupFirst, c.first);
    EXPECT_EQ(ReadAll(Path("flash0.bin")), flash0);
    EXPECT_EQ(ReadAll(Path("flash1.bin")), flash1);
    EXPECT_EQ(ReadAll(Path("image.bin")), image);
  }
  // Usage errors end the run before the lock is taken, so nothing is recorded.
  EXPECT_TRUE(records.empty());
}

// Every run that locked the controller is recorded, whatever its end, with what an
// administrator needs to tell later what was done to which card.
TEST_F(FlashRunTest, EveryLockedRunIsRecorded) {
  FlashRunRequest update = Request(UpdateFlash);
  update.backupFirstPath = Path("before.bin");
  // The size text counts KiB: "64" yields a file of 64 * 1024 bytes, as checked below.
  update.backupFirstSizeText = "64";
  const FlashRunResult updated = Run(update);
  ASSERT_EQ(updated.end, FlashRunEnd::kDone) << updated.status;
  EXPECT_TRUE(updated.backedUpFirst);
  // The version read before the write is the first flash's own header, not the image's.
  EXPECT_EQ(updated.before.version, "01.00.02.05");
  EXPECT_EQ(ReadAll(Path("before.bin")).size(), 64u * 1024);
  EXPECT_EQ(updated.notices,
            std::vector<std::string>{
                "SPI flash updated successfully. Please reboot PC to let the change take effect."});

  const FlashRunResult compared = Run(Request(CompareFlash));
  EXPECT_EQ(compared.end, FlashRunEnd::kDone);
  const FlashRunResult erased = Run(Request(EraseFlash, kSecond));
  EXPECT_EQ(erased.end, FlashRunEnd::kDone);
  FlashRunRequest failing = Request(BackupSpecifiedSize);
  // The missing folder makes creating the backup fail after the lock was taken, so the run still
  // writes a failure record.
  failing.inputs.backupPath = Path("no-such-folder/backup.bin");
  const FlashRunResult failed = Run(failing);
  EXPECT_EQ(failed.end, FlashRunEnd::kFailed);

  // Records compare in run order; paths and the failure status go through FlashRecordValue, while
  // fixed texts with spaces appear already quoted. Compare writes no versions or flashState, and
  // erase no image or sha256.
  std::vector<std::string> texts;
  for (const FlashRecord& record : records) texts.push_back(FlashRecordText(record));
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "action=update controller=02:00.0 result=success versionBefore=01.00.02.05 "
                "versionAfter=01.00.03.00 image=" +
                    FlashRecordValue(Path("image.bin")) +
                    " sha256=" + Sha256Hex(image.data(), image.size()) +
                    " file=" + FlashRecordValue(Path("before.bin")) +
                    " flashState=done status=\"SPI Flash Updated Successfully.\" program=test",
                "action=compare controller=02:00.0 result=success image=" +
                    FlashRecordValue(Path("image.bin")) +
                    " sha256=" + Sha256Hex(image.data(), image.size()) +
                    " status=\"Compared SPI Flash successfully\" program=test",
                "action=erase controller=05:00.0 result=success versionBefore=\"No Header\" "
                "versionAfter=\"none (erased)\" flashState=done status=\"SPI Flash Erased "
                "successfully\" program=test",
                "action=backup controller=02:00.0 result=failure file=" +
                    FlashRecordValue(Path("no-such-folder/backup.bin")) + " status=" +
                    FlashRecordValue("Error! Fail to create/open backup file!!: " + failed.reason) +
                    " program=test",
            }));
}

// The windows show what an update or erase left: the run reads the header again under
// the same lock.
TEST_F(FlashRunTest, TheHeaderIsReadAgainAfterAWrite) {
  FlashRunRequest update = Request(UpdateFlash);
  // Asks for the header to be read again under the lock the write held; after.read and
  // after.version describe that second read.
  update.readHeaderAfter = true;
  const FlashRunResult updated = Run(update);
  ASSERT_EQ(updated.end, FlashRunEnd::kDone) << updated.status;
  EXPECT_TRUE(updated.after.read);
  EXPECT_EQ(updated.after.version, "01.00.03.00");
  EXPECT_EQ(updated.after.optionRom, "Yes");

  FlashRunRequest erase = Request(EraseFlash);
  erase.readHeaderAfter = true;
  const FlashRunResult erased = Run(erase);
  // This erase runs at kFirst right after the update, so the header written a moment ago must be
  // gone.
  EXPECT_EQ(erased.after.version, "No Header");
  EXPECT_EQ(erased.after.optionRom, "No");

  // Nothing written, nothing read again.
  FlashRunRequest compare = Request(CompareFlash);
  compare.readHeaderAfter = true;
  // A compare writes nothing, so no second read is made even when asked.
  EXPECT_FALSE(Run(compare).after.present);
}

// The header of the function at a location, as the windows' boxes and list show it.
TEST_F(FlashRunTest, HeaderReadsByLocation) {
  struct Case {
    const char* name;
    uint16_t location;
    bool read;
    std::string version;
    std::string notRead;
  };
  const Case cases[] = {
      {"a KTX740 with a header", kFirst, true, "01.00.02.05", ""},
      {"an erased one", kSecond, true, "No Header", ""},
      {"another vendor's AHCI", kForeign, false, "", "not a KTX740 (vendor 8086, class 010601)"},
      {"nothing there", kNobody, false, "", kNoFunctionThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine->ClearRequests();
    machine->set_recording(true);
    RecordingSurface boxes;
    // Reads one location's header outside any flash action and fills the given surface as the
    // windows would.
    const FlashHeaderView view = ReadFlashHeaderAt(*session, c.location, boxes);
    EXPECT_EQ(view.read, c.read);
    EXPECT_EQ(view.version, c.version);
    EXPECT_EQ(boxes.Get(Field::kFlashHeaderVersion), c.version);
    EXPECT_EQ(view.notRead, c.notRead);
    // Only a refused read is held to no memory requests; a successful one necessarily maps BAR5.
    if (!c.read) {
      EXPECT_EQ(MemoryRequests(), std::vector<std::string>{});
    }
  }
  // In use elsewhere: not read, and who holds it is told.
  LockAttempt other = LockController({Path("flash0.bin"), false, false});
  RecordingSurface boxes;
  const FlashHeaderView view = ReadFlashHeaderAt(*session, kFirst, boxes);
  EXPECT_FALSE(view.read);
  EXPECT_TRUE(view.failed);
  EXPECT_EQ(view.lock, LockStatus::kBusy);
  EXPECT_EQ(view.notRead, "in use by " + HolderOf(Path("flash0.bin")));
  // A busy controller fills no box at all, leaving whatever the windows showed before.
  EXPECT_TRUE(boxes.fields.empty());
}

}  // namespace
}  // namespace ktx::session
