// An update cut short as a power cut would end it (the emulated machine's `cut=N`,
// which ends the process at request N with SIGKILL), at points spread over the erase,
// the programming and the read-back: what the next listing shows, and that a plain
// update recovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"
#include "sim/trace_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

constexpr uint32_t kBar5 = 0xFEBF0000;  // the first KTX740 of the emulated machine
constexpr char kOldVersion[] = "01.00.02.05";
constexpr char kNewVersion[] = "02.03.04.05";
constexpr char kNote[] =
    "the last update of this controller did not finish: update it again before rebooting";

class InterruptedUpdateTest : public CliProcessTest {
 protected:
  std::string Machine(const std::string& extra = "") const {
    return Backend("size=64K" + (extra.empty() ? "" : "," + extra));
  }
  // The first controller as `list --json` shows it, and the listing's exit code.
  nlohmann::json Listed(int* code) {
    const Finished list = Spawn({Machine(), "--json", "list"});
    *code = list.code;
    return nlohmann::json::parse(list.out)["controllers"][0];
  }
  bool HoldsTheImage() {
    const std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
    return flash.size() >= image_.size() && std::equal(image_.begin(), image_.end(), flash.begin());
  }
  // Back to the emulated machine's own first flash (01.00.02.05), no record.
  void Fresh() {
    std::filesystem::remove(Path("flash0.bin"));
    std::filesystem::remove(Path("flash0.bin.unfinished"));
  }
};

TEST_F(InterruptedUpdateTest, TheListingNeverShowsAHalfWrittenImageAndAPlainUpdateRecovers) {
  // Where the phases begin, from a whole run's trace.
  Fresh();
  ASSERT_EQ(Spawn({Machine("trace=" + Path("trace.txt")), "update", Path("image.bin"),
                   "--controller", "0"})
                .code,
            0);
  std::vector<sim::TraceEntry> entries;
  std::string bad;
  ASSERT_TRUE(sim::ReadTrace(Path("trace.txt"), &entries, &bad)) << bad;
  const sim::UpdatePhases phases = sim::PhasesOfUpdate(entries, kBar5);
  ASSERT_GT(phases.first_program, phases.erase);
  ASSERT_GT(phases.read_back, phases.last_program);
  ASSERT_GT(phases.last, phases.read_back);
  const long long programming = phases.last_program - phases.first_program;

  struct Cut {
    const char* name;
    long long request;
  };
  const Cut cuts[] = {
      {"as the erase is sent", phases.erase},
      {"during the erase", phases.erase + 1},
      {"at the first word", phases.first_program},
      {"a quarter through the programming", phases.first_program + programming / 4},
      {"half-way through the programming", phases.first_program + programming / 2},
      {"at the last word, the header's first", phases.last_program},
      {"right after the last word", phases.last_program + 1},
      {"as the read-back begins", phases.read_back},
      {"half-way through the read-back", (phases.read_back + phases.last) / 2},
      {"at the last request", phases.last},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Fresh();
    const Finished run = Spawn({Machine("cut=" + std::to_string(cut.request)), "update",
                                Path("image.bin"), "--controller", "0"});
    ASSERT_EQ(run.code, 137) << run.err;

    int code = 0;
    nlohmann::json listed = Listed(&code);
    // The new version only where the flash holds the whole image; the old one only
    // before the programming began (an erase cut short may leave the header's sector
    // as it was, and the note then says what the version does not).
    if (listed["flashHeaderVersion"] == kNewVersion) {
      EXPECT_TRUE(HoldsTheImage());
    }
    if (listed["flashHeaderVersion"] == kOldVersion) {
      EXPECT_LT(cut.request, phases.first_program);
    }
    EXPECT_EQ(listed["unfinished"]["text"], kNote);
    EXPECT_EQ(listed["unfinished"]["imageVersion"], kNewVersion);
    EXPECT_EQ(code, 1);
    if (&cut == &cuts[0]) {
      const Finished text = Spawn({Machine(), "list"});
      EXPECT_NE(text.out.find(std::string("\n    ") + kNote + "\n"), std::string::npos) << text.out;
    }

    // A plain update (the flash may hold the image already) clears the note.
    const Finished again = Spawn({Machine(), "update", Path("image.bin"), "--controller", "0"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(HoldsTheImage());
    listed = Listed(&code);
    EXPECT_EQ(listed["flashHeaderVersion"], kNewVersion);
    EXPECT_EQ(listed["unfinished"], nullptr);
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace ktx::cli
