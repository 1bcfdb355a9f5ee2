// What update, erase, backup and compare hand the session: the span of their writes
// (the sleep inhibitor, faked here), the system log's record, and the update that
// finds its image in the flash already and leaves it alone unless --force.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/app_testutil.h"
#include "session/flash_log.h"
#include "session/inhibitor.h"
#include "session/sha256.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

namespace fs = std::filesystem;

// The status of an update whose image the flash already holds. JSON carries the same text without
// the newline.
constexpr char kAlreadyHeld[] = "The flash already holds this image; nothing was written\n";

// Hears Begin and End as "begin WHO" and "end"; notes `note` once, at its first Begin.
class FakeInhibitor : public FlashWriteSpan {
 public:
  // `events` belongs to the fixture and must outlive this object. `line` is what to pass to
  // `note`, and it is empty when nothing should be noted.
  FakeInhibitor(std::vector<std::string>* events, std::string who, InhibitorNote note,
                std::string line)
      : events_(events), who_(std::move(who)), note_(std::move(note)), line_(std::move(line)) {}
  // Notes `line` only at the first Begin. Clearing it afterwards keeps later Begins of the same
  // object silent.
  void Begin() override {
    events_->push_back("begin " + who_);
    if (!line_.empty()) note_(line_);
    line_.clear();
  }
  // Each End is recorded too, so a test can check that every Begin was closed.
  void End() override { events_->push_back("end"); }

 private:
  std::vector<std::string>* events_;
  std::string who_;
  InhibitorNote note_;
  std::string line_;
};

class FlashSessionTest : public testing::Test {
 protected:
  // Only one flash file is given, for the controller at 02:00.0, and the first `list` creates it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ktx740-cli-session-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    image_ = sim::ImageBuilder().Version(1, 0, 3, 0).Build();
    Write("new.bin", image_);
    ASSERT_EQ(Run({"list"}).code, 0);  // creates the flash file
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> Flash() const {
    std::ifstream in(Path("flash0.bin"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Every command except list gets --at 02:00.0 at its end. The inhibitor factory takes note_ as
  // it is when the tool asks for the span, so a test sets note_ before calling Run.
  Outcome Run(std::vector<std::string> args) {
    if (args[0] != "list") args.insert(args.end(), {"--at", "02:00.0"});
    args.insert(args.begin(), {"--backend", "sim:flash=" + Path("flash0.bin")});
    session::BackendOptions options;
    // The tool passes its own name as `who`, which appears in events as "begin ktx740upd".
    options.inhibitor = [this](const std::string& who, InhibitorNote note) {
      return std::make_unique<FakeInhibitor>(&events_, who, std::move(note), note_);
    };
    // Each flash record is kept in order, so a test can compare the whole sequence.
    options.flashLog = [this](const FlashRecord& record) { records_.push_back(record); };
    return Tool(args, options);
  }

  fs::path dir_;
  std::vector<uint8_t> image_;
  std::vector<std::string> events_;
  std::vector<FlashRecord> records_;
  std::string note_;  // what the fake inhibitor notes at its first Begin
};

TEST_F(FlashSessionTest, AnUpdateOfTheImageTheFlashHoldsWritesNothingUnlessForced) {
  // A fresh image is written inside one Begin/End span.
  ASSERT_EQ(Run({"update", Path("new.bin")}).code, 0);
  ASSERT_EQ(events_, (std::vector<std::string>{"begin ktx740upd", "end"}));
  const std::vector<uint8_t> flash = Flash();
  events_.clear();

  // Both headers now show 01.00.03.00. The tool finds the image in the flash, prints kAlreadyHeld,
  // exits 0 and writes nothing.
  const Outcome again = Run({"update", Path("new.bin")});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "Controller 02:00.0:\nBin Header Ver.: 01.00.03.00\nFlash Header Ver.: 01.00.03.00\n"
            "Power Status: 8\n" +
                std::string(kAlreadyHeld));
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(events_.empty());  // no erase was sent: it comes after Begin
  EXPECT_EQ(Flash(), flash);

  const Outcome json = Run({"--json", "update", Path("new.bin")});
  EXPECT_EQ(json.code, 0);
  const auto result = nlohmann::json::parse(json.out);
  // flashState is "unchanged", and there are no notices, since the flash did not change.
  EXPECT_EQ(result["flashState"], "unchanged");
  EXPECT_EQ(result["status"], "The flash already holds this image; nothing was written");
  EXPECT_FALSE(result.contains("notices"));
  EXPECT_TRUE(events_.empty());

  // --force rewrites the same image: one span again, and the same bytes afterwards.
  const Outcome forced = Run({"update", Path("new.bin"), "--force"});
  EXPECT_EQ(forced.code, 0);
  EXPECT_NE(forced.out.find("SPI Flash Updated Successfully.\n"), std::string::npos);
  EXPECT_EQ(events_, (std::vector<std::string>{"begin ktx740upd", "end"}));
  EXPECT_EQ(Flash(), flash);

  // Another image is written without --force.
  events_.clear();
  // A different version is not held by the flash, so it is written without --force.
  Write("other.bin", sim::ImageBuilder().Version(1, 0, 4, 0).Build());
  const Outcome other = Run({"--json", "update", Path("other.bin")});
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(nlohmann::json::parse(other.out)["flashState"], "done");
  EXPECT_EQ(events_, (std::vector<std::string>{"begin ktx740upd", "end"}));
  EXPECT_NE(Flash(), flash);
}

// Seven runs, in order: update, the same update again, compare, backup, erase, and compare after
// the erase. The last run names a missing file and stops before any controller is locked, so it
// leaves no record, giving six records.
TEST_F(FlashSessionTest, EveryFlashActionIsRecorded) {
  ASSERT_EQ(Run({"update", Path("new.bin")}).code, 0);
  ASSERT_EQ(Run({"update", Path("new.bin")}).code, 0);
  ASSERT_EQ(Run({"compare", Path("new.bin")}).code, 0);
  ASSERT_EQ(Run({"backup", Path("copy.bin"), "--size", "4"}).code, 0);
  ASSERT_EQ(Run({"erase"}).code, 0);
  ASSERT_EQ(Run({"compare", Path("new.bin")}).code, 1);
  // A command refused before the controller was locked acted on nothing.
  ASSERT_EQ(Run({"update", Path("missing.bin")}).code, 1);

  // Records of update and compare carry the image's SHA-256. Backup and erase have no image and no
  // hash.
  const std::string sha = Sha256Hex(image_.data(), image_.size());
  // The erase record's versionAfter is quoted because it holds spaces. The second update's
  // versionBefore equals its versionAfter.
  const std::vector<std::string> expected = {
      "action=update controller=02:00.0 result=success versionBefore=01.00.02.05 "
      "versionAfter=01.00.03.00 image=" +
          FlashRecordValue(Path("new.bin")) + " sha256=" + sha +
          " flashState=done status=\"SPI Flash Updated Successfully.\" program=ktx740upd",
      "action=update controller=02:00.0 result=success versionBefore=01.00.03.00 "
      "versionAfter=01.00.03.00 image=" +
          FlashRecordValue(Path("new.bin")) + " sha256=" + sha +
          " flashState=unchanged status=\"The flash already holds this image; nothing was "
          "written\" program=ktx740upd",
      "action=compare controller=02:00.0 result=success image=" +
          FlashRecordValue(Path("new.bin")) + " sha256=" + sha +
          " status=\"Compared SPI Flash successfully\" program=ktx740upd",
      "action=backup controller=02:00.0 result=success file=" + FlashRecordValue(Path("copy.bin")) +
          " status=\"Backup SPI flash successfully\" program=ktx740upd",
      "action=erase controller=02:00.0 result=success versionBefore=01.00.03.00 "
      "versionAfter=\"none (erased)\" "
      "flashState=done status=\"SPI Flash Erased successfully\" program=ktx740upd",
      "action=compare controller=02:00.0 result=failure image=" +
          FlashRecordValue(Path("new.bin")) + " sha256=" + sha +
          " status=\"Comparision is failed\" program=ktx740upd",
  };
  std::vector<std::string> texts;
  for (const FlashRecord& record : records_) texts.push_back(FlashRecordText(record));
  EXPECT_EQ(texts, expected);
}

// stuckbits=1 makes the written flash fail the read-back.
TEST_F(FlashSessionTest, AFailedUpdateRecordsWhereItLeftTheFlash) {
  const std::string sim = "sim:flash=" + Path("flash0.bin") + ",stuckbits=1";
  // Run is not used here because its backend string has no room for stuckbits. Only the records
  // are collected.
  session::BackendOptions options = QuietBackendOptions();
  options.flashLog = [this](const FlashRecord& record) { records_.push_back(record); };
  Write("other.bin", sim::ImageBuilder().Version(1, 0, 4, 0).Build());
  const Outcome failed =
      Tool({"--backend", sim, "update", Path("other.bin"), "--at", "02:00.0"}, options);
  ASSERT_EQ(failed.code, 1) << failed.err;
  ASSERT_EQ(records_.size(), 1u);
  const FlashRecord& record = records_[0];
  EXPECT_FALSE(record.succeeded);
  EXPECT_EQ(record.versionBefore, "01.00.02.05");
  // versionAfter is empty, since after a failed write the version is not known.
  EXPECT_EQ(record.versionAfter, "");  // not known
  EXPECT_EQ(record.flashState, "differs");
  EXPECT_EQ(record.stateLine,
            "The flash does not hold the image: run update again before rebooting.");
  EXPECT_EQ(record.status, "Comparision is failed");
}

// Without logind the write goes on after one line on the error stream, never on
// the JSON output.
// ... and in the JSON object's warnings, where a script (the playbook) finds it.
TEST_F(FlashSessionTest, TheInhibitorsNoteIsOneLineOnTheErrorStream) {
  // Set before Run, so the fake notes this line at its first Begin. It must then reach both the
  // JSON warnings and standard error, with the program's prefix.
  note_ =
      "cannot keep the machine from sleeping or shutting down during the write (no system "
      "bus); going on without";
  const Outcome update = Run({"--json", "update", Path("new.bin")});
  EXPECT_EQ(update.code, 0);
  const auto result = nlohmann::json::parse(update.out);
  EXPECT_EQ(result["flashState"], "done");
  EXPECT_EQ(result["warnings"], nlohmann::json::array({note_}));
  EXPECT_NE(update.err.find("ktx740upd: " + note_ + "\n"), std::string::npos) << update.err;
}

}  // namespace
}  // namespace ktx::cli
