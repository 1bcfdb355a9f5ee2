// info, update, compare, erase, backup and the flash columns of list, run in-process
// on the emulated machine with its flash in files, so one run sees what the last did.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/app_testutil.h"
#include "cli/flash_command.h"
#include "cli/system_texts_testutil.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

namespace fs = std::filesystem;

// The size of each emulated flash file. Flashed pads to it, and the whole-file comparisons expect
// it. The backup cases show that the chip holds 512 KB.
constexpr uint32_t kChipSize = 512 * 1024;
// This is the last line of a successful update on standard output. The JSON test strips its
// newline to compare it with notices[0].
constexpr char kUpdatedNotice[] =
    "SPI flash updated successfully. Please reboot PC to let the change take effect.\n";
constexpr char kErasedNotice[] =
    "SPI flash erased successfully. Please reboot PC to let the change take effect.\n";

// Reads a whole file. A missing file gives an empty vector, because the stream yields nothing. The
// backup check relies on this when no b.bin was written.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file. The temporary stream is closed at the end of the statement, so
// the bytes are on disk before the tool reads them.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The default emulated machine with both flashes in files of a scratch folder.
class FlashCommandsTest : public testing::Test {
 protected:
  // Each test gets its own folder, new.bin holding the built image, and flash files that the first
  // `list` brings into being.
  void SetUp() override {
    // The random number keeps runs apart. A name that collides with an existing folder is simply
    // reused.
    dir_ =
        fs::temp_directory_path() / ("ktx740-cli-flash-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    image_ =
        sim::ImageBuilder().Version(1, 0, 3, 0).OptionRomOffset(0x800).OptionRom(0x800).Build();
    WriteBytes(Path("new.bin"), image_);
    ASSERT_EQ(Tool({"list"}).code, 0);  // creates both flash files
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives absolute names inside the scratch folder, so the tool's messages contain these exact
  // paths.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // `extra` sim options; "only:OPTIONS" instead of the two flash files.
  std::string Sim(const std::string& extra = "") const {
    // rfind at position 0 is a prefix test. For example, "only:empty,count=1" becomes
    // "sim:empty,count=1", which names neither flash file, so such a run leaves flash0.bin and
    // flash1.bin alone.
    if (extra.rfind("only:", 0) == 0) return "sim:" + extra.substr(5);
    // For example, Sim("nochip") gives "sim:flash=DIR/flash0.bin,flash1=DIR/flash1.bin,nochip".
    // Both controllers keep their files, and the option is added after them.
    return "sim:flash=" + Path("flash0.bin") + ",flash1=" + Path("flash1.bin") +
           (extra.empty() ? "" : "," + extra);
  }
  // Puts --backend in front, so every command runs in-process on the emulated machine. cli::Tool
  // returns the exit code and both output streams.
  Outcome Tool(std::vector<std::string> args, const std::string& extra = "") {
    args.insert(args.begin(), {"--backend", Sim(extra)});
    return cli::Tool(args);
  }
  // Gives the chip as it should look after `bytes` was written over an erased chip: the bytes,
  // then 0xFF up to kChipSize. `bytes` must not be longer than kChipSize.
  std::vector<uint8_t> Flashed(const std::vector<uint8_t>& bytes) const {
    std::vector<uint8_t> flash(kChipSize, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    return flash;
  }

  fs::path dir_;
  std::vector<uint8_t> image_;
};

TEST_F(FlashCommandsTest, Info) {
  WriteBytes(Path("foreign.bin"), {0x00, 0x11, 0x22, 0x33, 0x44});
  WriteBytes(Path("short.bin"), {0x55});
  WriteBytes(Path("rom.bin"), sim::ImageBuilder::BareOptionRom(0x800));
  WriteBytes(Path("noversion.bin"), sim::ImageBuilder().Version(0, 0, 0, 0).Build());
  struct Case {
    std::string file;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"new.bin", 0, "Bin Header Ver.: 01.00.03.00\nBin Contains Option ROM: Yes\n", ""},
      {"rom.bin", 0, "Bin Header Ver.: No Header\nBin Contains Option ROM: Yes\n", ""},
      {"noversion.bin", 0,
       "KTX740 header error: No Version in Header\nBin Header Ver.: Version not found\n"
       "Bin Contains Option ROM: No\n",
       ""},
      {"missing.bin", 1, "",
       "ktx740upd: Open Header BIN File Error!!: " + system_texts::NoSuchFile() + "\n"},
      {"foreign.bin", 1, "", "ktx740upd: The file's format is incorrect\n"},
      {"short.bin", 1, "", "ktx740upd: The file's format is incorrect\n"},
  };
  // Each failure names the case's file, so one bad case doesn't hide the others.
  for (const Case& c : cases) {
    const Outcome outcome = Tool({"info", Path(c.file)});
    EXPECT_EQ(outcome.code, c.code) << c.file;
    EXPECT_EQ(outcome.out, c.out) << c.file;
    EXPECT_EQ(outcome.err, c.err) << c.file;
  }
  // With --json, standard output holds one object, and the same two values appear under camel-case
  // keys.
  const Outcome json = Tool({"--json", "info", Path("new.bin")});
  EXPECT_EQ(json.code, 0);
  const auto info = nlohmann::json::parse(json.out);
  EXPECT_EQ(info["binHeaderVersion"], "01.00.03.00");
  EXPECT_EQ(info["binContainsOptionRom"], "Yes");
}

// An update of controller 0 with nothing forced prints every status of the flash routine in order,
// and nothing on standard error.
TEST_F(FlashCommandsTest, UpdateShowsEveryStatusAndTheRebootNotice) {
  const Outcome update = Tool({"update", Path("new.bin"), "--controller", "0"});
  EXPECT_EQ(update.code, 0) << update.err;
  std::string expected =
      "Controller 02:00.0:\n"
      "Bin Header Ver.: 01.00.03.00\n"
      "Flash Header Ver.: 01.00.02.05\n"
      "Power Status: 8\n"
      "Wait WIP become zero\n"
      "programming flash\n"
      "Updating flash\n";
  // (dots += ".") grows the string before each line is added. The ten lines run from "Updating
  // flash." to "Updating flash.........." (ten dots).
  std::string dots = "Updating flash";
  for (int i = 0; i < 10; ++i) expected += (dots += ".") + "\n";
  expected += "Complete flash update.\nSPI Flash Updated Successfully.\n";
  expected += kUpdatedNotice;
  EXPECT_EQ(update.out, expected);
  EXPECT_EQ(update.err, "");
  // The file now holds the image followed by 0xFF up to the chip size.
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed(image_));

  const Outcome list = Tool({"list"});
  EXPECT_NE(list.out.find("BAR5 FEBF0000  Flash Header Ver.: 01.00.03.00  Flash Contains "
                          "Option ROM: Yes\n"),
            std::string::npos)
      << list.out;
  // --at picks the same controller by its PCI location. compare prints no header versions, only
  // the power status and the result.
  const Outcome compare = Tool({"compare", Path("new.bin"), "--at", "02:00.0"});
  EXPECT_EQ(compare.code, 0);
  EXPECT_EQ(compare.out, "Controller 02:00.0:\nPower Status: 8\nCompared SPI Flash successfully\n");
}

// Ambiguous or malformed choices exit 2, while a choice that finds nothing exits 3. The default
// machine lists two controllers, at 02:00.0 and 05:00.0.
TEST_F(FlashCommandsTest, ChoosingTheController) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;  // sim options
    int code;
    std::string err;
  } cases[] = {
      {{"erase"},
       "",
       2,
       "ktx740upd: 2 controllers are listed; choose one with --controller N or --at BB:DD.F:\n"
       " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000\n"
       " 1  Bus05, Dev00, Fun00, VID1CE5, DID0740  BAR5 FE7F0000\n"},
      {{"erase", "--controller", "2"},
       "",
       3,
       "ktx740upd: no controller 2 (2 listed; see ktx740upd list)\n"},
      {{"erase", "--at", "03:00.0"},
       "",
       3,
       "ktx740upd: no listed controller at 03:00.0 (see ktx740upd list)\n"},
      {{"erase", "--vendor", "FFFF"}, "", 3, "ktx740upd: no controller passes the filters\n"},
      {{"erase", "--at", "3:0"},
       "",
       2,
       "ktx740upd: --at: '3:0' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, "
       "function 0-7) (see ktx740upd erase --help)\n"},
      {{"erase", "--vendor", "0x12G4", "--controller", "0"},
       "",
       2,
       "ktx740upd: '0x12G4' is not a valid integer value\n"},
      // The only controller listed needs no choice.
      {{"erase"}, "only:empty,count=1", 0, ""},
  };
  // The last argument is enough to tell the cases apart in a failure message.
  for (const Case& c : cases) {
    const Outcome outcome = Tool(c.args, c.extra);
    EXPECT_EQ(outcome.code, c.code) << c.args.back();
    EXPECT_EQ(outcome.err, c.err) << c.args.back();
  }
  // Giving both --controller and --at, or a negative index, is a usage error. Only the program's
  // prefix is checked, so the exact wording is left free.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"erase", "--controller", "0", "--at", "02:00.0"}, {"erase", "--controller", "-1"}}) {
    const Outcome outcome = Tool(args);
    EXPECT_EQ(outcome.code, 2) << args.back();
    EXPECT_NE(outcome.err.find("ktx740upd: "), std::string::npos) << args.back();
  }
}

// Each case fails before the flash of controller 0 changes. compare on controller 1 fails because
// flash1.bin does not hold new.bin.
TEST_F(FlashCommandsTest, FailuresExitWithTheActionsMessage) {
  WriteBytes(Path("foreign.bin"), {0x00, 0x11, 0x22, 0x33, 0x44});
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    int code;
    std::string err;
  } cases[] = {
      // The flash version shown before an update cannot be read either.
      {{"update", Path("new.bin"), "--controller", "0"},
       "nochip",
       1,
       "ktx740upd: KTX740 header error: unable to read header version!\n"
       "ktx740upd: Error! No flash or flash is invalid!!\n"
       "ktx740upd: The flash is untouched.\n"},
      {{"erase", "--controller", "0"},
       "wipstuck",
       1,
       "ktx740upd: Error! Wait wip0 failed!!\nktx740upd: The flash is untouched.\n"},
      {{"compare", Path("new.bin"), "--controller", "1"},
       "",
       1,
       "ktx740upd: Comparision is failed\n"},
      // The file is checked before anything is sent to the flash.
      {{"update", Path("foreign.bin"), "--controller", "0"},
       "",
       1,
       "ktx740upd: The file's format is incorrect\n"},
      {{"update", Path("missing.bin"), "--controller", "0"},
       "",
       1,
       "ktx740upd: Open Header BIN File Error!!: " + system_texts::NoSuchFile() + "\n"},
      // A size below 1 KB is refused before the chip is read.
      {{"backup", Path("b.bin"), "--size", "0", "--controller", "0"},
       "",
       2,
       "ktx740upd: --size: 0 KB is no size to copy (at least 1) (see ktx740upd backup --help)\n"},
      {{"backup", Path("b.bin"), "--size", "-5", "--controller", "0"},
       "",
       2,
       "ktx740upd: --size: -5 KB is no size to copy (at least 1) (see ktx740upd backup --help)\n"},
      {{"backup", Path("b.bin"), "--size", "64 ", "--controller", "0"},
       "",
       2,
       "ktx740upd: '64 ' is not a valid integer value\n"},
      {{"backup", Path("none/b.bin"), "--size", "64", "--controller", "0"},
       "",
       1,
       "ktx740upd: Error! Fail to create/open backup file!!: " + system_texts::NoSuchFolder() +
           "\n"},
  };
  // A snapshot of controller 0's flash, compared after every case has run.
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  for (const Case& c : cases) {
    const Outcome outcome = Tool(c.args, c.extra);
    EXPECT_EQ(outcome.code, c.code) << c.args[0] << " " << c.extra;
    EXPECT_EQ(outcome.err, c.err) << c.args[0] << " " << c.extra;
  }
  // None got as far as changing the flash.
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
}

// Controller 1 (05:00.0) reports power status B and is rescanned ("Scan all device.") before the
// erase. Controller 0, with status 8, shows no such step elsewhere.
TEST_F(FlashCommandsTest, PoweredDownControllerIsRescannedFirst) {
  const Outcome erase = Tool({"erase", "--controller", "1"});
  EXPECT_EQ(erase.code, 0);
  EXPECT_EQ(erase.out,
            "Controller 05:00.0:\nPower Status: B\nScan all device.\nWait WIP become zero\n"
            "Checking that the flash is blank\nSPI Flash Erased successfully\n" +
                std::string(kErasedNotice));
}

// --backup-to copies the flash before the erase. If the copy fails, the update stops with exit 1
// and the flash is left as it was.
TEST_F(FlashCommandsTest, BackupBeforeUpdate) {
  const std::vector<uint8_t> old_flash = ReadBytes(Path("flash0.bin"));
  ASSERT_EQ(old_flash.size(), kChipSize);
  // A backup that cannot be written stops the update with the flash untouched.
  const Outcome refused = Tool({"update", Path("new.bin"), "--controller", "0", "--backup-to",
                                Path("none/old.bin"), "--backup-size", "4"});
  // The backup error comes first, then the line saying that the update was not attempted.
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "ktx740upd: Error! Fail to create/open backup file!!: " + system_texts::NoSuchFolder() +
                "\nktx740upd: the backup failed; the flash is untouched\n");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), old_flash);

  // With no --backup-size given, the backup is cut to the chip.
  const Outcome update =
      Tool({"update", Path("new.bin"), "--controller", "0", "--backup-to", Path("old.bin")});
  EXPECT_EQ(update.code, 0) << update.err;
  // 1024 KiB by default, cut to the 512 KiB the chip holds.
  EXPECT_NE(update.out.find("Backup SPI flash successfully (512 KB: the whole flash chip)\n"),
            std::string::npos);
  // The backup equals the whole 512 KiB flash as it was before this update.
  EXPECT_TRUE(ReadBytes(Path("old.bin")) == old_flash);
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed(image_));

  // The flash already holds image_ from the previous update. A 4 KiB backup is therefore its first
  // 4096 bytes, so image_ must be at least that long.
  const Outcome sized = Tool({"update", Path("new.bin"), "--controller", "0", "--backup-to",
                              Path("small.bin"), "--backup-size", "4"});
  EXPECT_EQ(sized.code, 0);
  EXPECT_EQ(ReadBytes(Path("small.bin")),
            std::vector<uint8_t>(image_.begin(), image_.begin() + 4096));
}

// --size is in KB: 64 gives 65536 bytes. The erase then leaves every byte of the chip at 0xFF.
TEST_F(FlashCommandsTest, BackupAndErase) {
  const std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
  const Outcome backup = Tool({"backup", Path("b.bin"), "--size", "64", "--controller", "0"});
  EXPECT_EQ(backup.code, 0);
  EXPECT_EQ(backup.out, "Controller 02:00.0:\nPower Status: 8\nBackup SPI flash successfully\n");
  EXPECT_EQ(ReadBytes(Path("b.bin")), std::vector<uint8_t>(flash.begin(), flash.begin() + 65536));

  const Outcome erase = Tool({"erase", "--controller", "0"});
  EXPECT_EQ(erase.code, 0);
  EXPECT_EQ(erase.out,
            "Controller 02:00.0:\nPower Status: 8\nWait WIP become zero\nChecking that the flash "
            "is blank\n"
            "SPI Flash Erased successfully\n" +
                std::string(kErasedNotice));
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
}

// What the chip answers to Read Identification bounds the actions; a function that
// does not answer as an SPI engine is named as such; a chip that does not identify
// keeps the 16 MiB rules. The flash files show what each left behind.
TEST_F(FlashCommandsTest, TheChipBoundsAndProvesEachAction) {
  // The image padded with 0xA5 to 1 MiB, twice the 512 KiB chip. The update must refuse it before
  // erasing anything.
  std::vector<uint8_t> large = image_;
  large.resize(1024 * 1024, 0xA5);
  WriteBytes(Path("large.bin"), large);
  // These pieces of expected text are put together per case. "not identified" appears on standard
  // error whenever the chip gives no usable identification.
  const std::string not_identified =
      "ktx740upd: the flash chip was not identified (it answered 000000); the 16 MiB limits "
      "apply\n";
  const std::string no_spi = "ktx740upd: Error! Nothing was done: no SPI flash answers at BAR5!!\n";
  const std::string untouched = "ktx740upd: The flash is untouched.\n";
  const std::string too_large =
      "Source file(" + Path("large.bin") + ") is too large: the flash chip holds 512 KB!";
  // States what flash0.bin must hold after each case: the image as it was written, or all 0xFF.
  enum After { kAsBefore, kErased };
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    int code;
    std::string out;
    std::string err;
    After flash;
    size_t backup_bytes;  // of b.bin; 0: none written
  } cases[] = {
      {{"erase", "--controller", "0"},
       "nospi,ctl=0",
       1,
       "Controller 02:00.0:\nPower Status: 8\nError! Nothing was done: no SPI flash answers at "
       "BAR5!!\n",
       not_identified + no_spi + untouched,
       kAsBefore,
       0},
      {{"backup", Path("b.bin"), "--size", "4", "--controller", "0"},
       "nospi,ctl=0",
       1,
       "Controller 02:00.0:\nPower Status: 8\nError! Nothing was done: no SPI flash answers at "
       "BAR5!!\n",
       not_identified + no_spi + untouched,
       kAsBefore,
       0},
      {{"update", Path("large.bin"), "--controller", "0"},
       "",
       1,
       "Controller 02:00.0:\nBin Header Ver.: 01.00.03.00\nFlash Header Ver.: 01.00.03.00\n"
       "Power Status: 8\n" +
           too_large + "\n",
       "ktx740upd: " + too_large + "\n" + untouched,
       kAsBefore,
       0},
      // More than the chip holds (and within what any flash may hold): cut to the chip.
      {{"backup", Path("b.bin"), "--size", "16384", "--controller", "0"},
       "",
       0,
       "Controller 02:00.0:\nPower Status: 8\nBackup SPI flash successfully (512 KB: the whole "
       "flash "
       "chip)\n",
       "",
       kAsBefore,
       kChipSize},
      // Not identified: the backup copies what was asked, the chip twice over.
      {{"backup", Path("b.bin"), "--size", "1024", "--controller", "0"},
       "noid",
       0,
       "Controller 02:00.0:\nPower Status: 8\nBackup SPI flash successfully\n",
       "ktx740upd: the flash chip was not identified (it answered FFFFFF); the 16 MiB limits "
       "apply\n",
       kAsBefore,
       2 * kChipSize},
      {{"erase", "--controller", "0"},
       "noid",
       0,
       "Controller 02:00.0:\nPower Status: 8\nWait WIP become zero\nChecking that the flash is "
       "blank\n"
       "SPI Flash Erased successfully\n" +
           std::string(kErasedNotice),
       "ktx740upd: the flash chip was not identified (it answered FFFFFF); the 16 MiB limits "
       "apply\n",
       kErased,
       0},
  };
  // Every case starts from the same flash and with no b.bin, so no case depends on an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.extra);
    WriteBytes(Path("flash0.bin"), Flashed(image_));
    fs::remove(Path("b.bin"));
    const Outcome outcome = Tool(c.args, c.extra);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) ==
                (c.flash == kErased ? std::vector<uint8_t>(kChipSize, 0xFF) : Flashed(image_)));
    // Size of the backup file, or 0 when none was written.
    EXPECT_EQ(fs::exists(Path("b.bin")) ? fs::file_size(Path("b.bin")) : 0u, c.backup_bytes);
    const std::vector<uint8_t> backup = ReadBytes(Path("b.bin"));
    const std::vector<uint8_t> flash = Flashed(image_);
    // Each backup byte must equal the flash at i % kChipSize. For the unidentified 1024 KB backup,
    // the copy holds the chip twice, so byte 524288 equals byte 0.
    for (size_t i = 0; i < backup.size(); ++i) {
      ASSERT_EQ(backup[i], flash[i % kChipSize]) << i;
    }
  }

  // --json: the chip, and the state of the flash after the function without an engine.
  const Outcome json = Tool({"--json", "erase", "--controller", "0"}, "nospi,ctl=0");
  EXPECT_EQ(json.code, 1);
  const auto failed = nlohmann::json::parse(json.out);
  EXPECT_EQ(failed["status"], "Error! Nothing was done: no SPI flash answers at BAR5!!");
  EXPECT_EQ(failed["flashState"], "untouched");
  EXPECT_EQ(failed["flashChip"]["id"], "000000");
  EXPECT_TRUE(failed["flashChip"]["bytes"].is_null());
  const Outcome backup =
      Tool({"--json", "backup", Path("b.bin"), "--size", "4", "--controller", "0"}, "nospi,ctl=0");
  EXPECT_EQ(backup.code, 1);
  EXPECT_EQ(nlohmann::json::parse(backup.out)["flashState"], "untouched");
  // A window with no SPI flash behind it is never an empty flash: not "No Header" in
  // list, text or JSON, and compare says so rather than that the flash differs.
  const Outcome nospi = Tool({"list"}, "nospi,ctl=0");
  // list exits 1 but still prints the line for controller 0, saying why its flash was not read.
  // The reason is repeated on standard error.
  EXPECT_EQ(nospi.code, 1);
  EXPECT_EQ(nospi.out.substr(0, nospi.out.find('\n')),
            " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash not read: no SPI "
            "flash answers at BAR5");
  EXPECT_EQ(nospi.err, "ktx740upd: controller 0: no SPI flash answers at BAR5\n");
  // In JSON the header version is null rather than a "No Header" string, and flashStatus carries
  // the reason.
  const auto unread = nlohmann::json::parse(Tool({"--json", "list"}, "nospi,ctl=0").out);
  EXPECT_TRUE(unread["controllers"][0]["flashHeaderVersion"].is_null());
  EXPECT_EQ(unread["controllers"][0]["flashStatus"], "no SPI flash answers at BAR5");
  EXPECT_EQ(unread["controllers"][0]["flashChip"]["id"], "000000");
  // compare reports that no SPI flash answers, rather than that the contents differ.
  WriteBytes(Path("image.bin"), image_);
  const Outcome compared = Tool({"compare", Path("image.bin"), "--controller", "0"}, "nospi,ctl=0");
  EXPECT_EQ(compared.code, 1);
  EXPECT_NE(
      compared.err.find("ktx740upd: Error! Nothing was done: no SPI flash answers at BAR5!!\n"),
      std::string::npos)
      << compared.err;

  // With noid,ctl=1 only controller 1 fails to identify. Controller 0 keeps its ID and a byte
  // count equal to the chip size.
  const Outcome list = Tool({"--json", "list"}, "noid,ctl=1");
  const auto controllers = nlohmann::json::parse(list.out)["controllers"];
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0]["flashChip"]["id"], "5E4013");
  EXPECT_EQ(controllers[0]["flashChip"]["bytes"], kChipSize);
  EXPECT_EQ(controllers[1]["flashChip"]["id"], "FFFFFF");
  EXPECT_TRUE(controllers[1]["flashChip"]["bytes"].is_null());
}

// A 16 MiB chip whose erase takes 100 s: its size allows the wait, and the whole chip
// is read back. The same chip unidentified gets the 33 s of old and fails.
TEST_F(FlashCommandsTest, TheLargestChipIsErasedWhole) {
  // A 16 MiB chip holding all 0x00, so the erase must change every byte and the read-back can
  // prove it.
  const std::string flash = Path("large-flash.bin");
  WriteBytes(flash, std::vector<uint8_t>(16 * 1024 * 1024, 0x00));
  // "only:" keeps the default flash files out of it. erase_ms=100000 makes the emulated erase take
  // 100 s.
  const std::string options = "only:size=16M,erase_ms=100000,flash=" + flash;
  // Unidentified, the chip gets the shorter wait. The erase times out, and the last line warns
  // that the flash may be erased or partly written.
  const Outcome failed = Tool({"erase", "--controller", "0"}, options + ",noid");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err,
            "ktx740upd: the flash chip was not identified (it answered FFFFFF); the 16 MiB "
            "limits apply\n"
            "ktx740upd: Error! Wait wip0 failed after Erase SPI Flash!!\n"
            "ktx740upd: The flash is erased or partly written: run update again before "
            "rebooting.\n");
  // The failed run may have changed the file, so it is reset before the identified run.
  WriteBytes(flash, std::vector<uint8_t>(16 * 1024 * 1024, 0x00));
  const Outcome erase = Tool({"--json", "erase", "--controller", "0"}, options);
  EXPECT_EQ(erase.code, 0) << erase.err;
  const auto result = nlohmann::json::parse(erase.out);
  EXPECT_EQ(result["flashState"], "done");
  EXPECT_EQ(result["flashChip"]["id"], "5E4018");
  EXPECT_EQ(result["flashChip"]["bytes"], 16 * 1024 * 1024);
  // Every byte at 0xFF shows that the whole 16 MiB was erased, not just the first 16 MiB limit's
  // worth.
  EXPECT_TRUE(ReadBytes(flash) == std::vector<uint8_t>(16 * 1024 * 1024, 0xFF));
}

// With --json, progress lines such as "programming flash" go to standard error, so standard output
// parses as one object.
TEST_F(FlashCommandsTest, JsonKeepsProgressOffStandardOutput) {
  const Outcome update = Tool({"--json", "update", Path("new.bin"), "--controller", "0"});
  EXPECT_EQ(update.code, 0);
  const auto result = nlohmann::json::parse(update.out);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["status"], "SPI Flash Updated Successfully.");
  EXPECT_EQ(result["binHeaderVersion"], "01.00.03.00");
  EXPECT_EQ(result["flashHeaderVersion"], "01.00.02.05");
  // sizeof counts the terminating NUL, so subtracting 2 also drops the newline. That leaves the
  // notice text as JSON holds it.
  EXPECT_EQ(result["notices"][0], std::string(kUpdatedNotice).substr(0, sizeof kUpdatedNotice - 2));
  EXPECT_NE(update.err.find("programming flash\n"), std::string::npos);

  // A failed compare is still one object on standard output, with ok false and exitCode 1.
  const Outcome failed = Tool({"--json", "compare", Path("new.bin"), "--controller", "1"});
  EXPECT_EQ(failed.code, 1);
  const auto compare = nlohmann::json::parse(failed.out);
  EXPECT_EQ(compare["ok"], false);
  EXPECT_EQ(compare["exitCode"], 1);
  EXPECT_EQ(compare["status"], "Comparision is failed");
}

// The command line's update leaves the words that are all 0xFF as the erase left
// them; --program-all sends every word, as the window does. The output, the flash
// and the read-back are the same either way.
TEST_F(FlashCommandsTest, UpdateSkipsErasedWordsUnlessToldToProgramAll) {
  // Counts the 4-byte words of image_, and those all 0xFF. Bytes past the end of a short last word
  // count as 0xFF. For example, a 10-byte image has 3 words, and the last one is checked on bytes
  // 8 and 9 only.
  uint32_t words = 0, erased = 0;
  for (size_t i = 0; i < image_.size(); i += 4, ++words) {
    bool all = true;
    for (size_t k = i; k < i + 4; ++k) all = all && (k >= image_.size() || image_[k] == 0xFF);
    if (all) ++erased;
  }
  // Without erased words, the two cases would program the same count and prove nothing.
  ASSERT_GT(erased, 0u);
  struct Case {
    std::vector<std::string> extra;
    uint32_t programmed;
  };
  // By default the update skips the all-0xFF words. --program-all programs every word.
  const Case cases[] = {{{}, words - erased}, {{"--program-all"}, words}};
  std::string first_out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[0]);
    // Filling the flash with 0x00 keeps the update from finding the image already there, and makes
    // every 0xFF word depend on the erase.
    WriteBytes(Path("flash0.bin"), std::vector<uint8_t>(kChipSize, 0x00));
    std::vector<std::string> args = {"update", Path("new.bin"), "--controller", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome update = Tool(args);
    EXPECT_EQ(update.code, 0) << update.err;
    // The first case's output is the reference, and the second must match it line for line.
    if (first_out.empty()) first_out = update.out;
    EXPECT_EQ(update.out, first_out);
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed(image_));

    // Again on a flash that does not hold the image (one that does is left alone).
    WriteBytes(Path("flash0.bin"), std::vector<uint8_t>(kChipSize, 0x00));
    // --json goes first, as a global option, to read wordsProgrammed.
    args.insert(args.begin(), "--json");
    const Outcome json = Tool(args);
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["wordsProgrammed"], c.programmed);
  }
  // Only update has the option.
  EXPECT_EQ(Tool({"compare", Path("new.bin"), "--controller", "0", "--program-all"}).code, 2);
}

}  // namespace
}  // namespace ktx::cli
