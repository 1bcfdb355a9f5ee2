// The emulated flash file written by another process while ktx740upd erases or
// updates it: the blank check and the read-back see what the file holds then. The test process is
// the other writer; it learns where the update is from the machine's trace, read
// from a FIFO whose pipe holds 4 KiB, so that the tool, blocked on a full pipe, is at
// most a hundred requests past the point when the file is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"
#include "flash/spi.h"
#include "sim/chip.h"
#include "sim/machine.h"
#include "sim/trace_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

constexpr uint32_t kBar5 = 0xFEBF0000;      // the first KTX740 of the emulated machine
constexpr uint32_t kSmallChip = 64 * 1024;  // the smallest the tool identifies

// The SPI transactions of the trace as they come.
class SpiWatch {
 public:
  // The opcode of the transaction `entry` ran on the first KTX740, or -1.
  int Next(const sim::TraceEntry& entry) {
    if (entry.result != "ok") return -1;
    if (entry.kind == "st" && entry.address == kBar5 + kSpiCommand) command_ = entry.value;
    if ((entry.kind == "st" || entry.kind == "ld") && entry.address == kBar5 + kSpiData) {
      return static_cast<int>(command_ >> 24);
    }
    return -1;
  }

 private:
  uint32_t command_ = 0;
};

// Reads the trace from a FIFO in a thread of its own and calls `act` at the first
// line for which `when` is true, before reading on.
class TraceReader {
 public:
  TraceReader(std::string path, std::function<bool(const sim::TraceEntry&)> when,
              std::function<void()> act)
      : path_(std::move(path)), when_(std::move(when)), act_(std::move(act)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    fcntl(fd_, F_SETPIPE_SZ, 4096);
    thread_ = std::thread([this] { Run(); });
  }
  ~TraceReader() {
    done_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  bool acted() const { return acted_; }

 private:
  void Run() {
    std::string pending;
    bool connected = false;
    while (true) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) {
        if (done_) return;
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        // The tool has closed its end: nothing more comes.
        if (connected || done_) return;
        continue;
      }
      connected = true;
      pending.append(buffer, static_cast<size_t>(n));
      size_t begin = 0;
      for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
        // Only the registers of the first KTX740's engine matter: the walks of the bus
        // are most of the lines, and parsing each would slow the tool down.
        const std::string_view line(pending.data() + begin, end - begin);
        if (acted_ || line.find(" febf00") == std::string_view::npos) continue;
        sim::TraceEntry entry;
        if (sim::ParseTraceLine(std::string(line), &entry) && when_(entry)) {
          act_();
          acted_ = true;
        }
      }
      pending.erase(0, begin);
    }
  }

  std::string path_;
  std::function<bool(const sim::TraceEntry&)> when_;
  std::function<void()> act_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<bool> acted_{false};
  std::thread thread_;
};

// Writes `bytes` at `offset` into the file, as another program would, in place.
void WriteInPlace(const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST_F(CliProcessTest, TheFlashFileWrittenByAnotherProcessMidAction) {
  const uint32_t last_word = static_cast<uint32_t>(image_.size()) - 4;
  const std::vector<uint8_t> image_tail(image_.begin() + last_word, image_.end());
  // A word of the image that the update leaves as the erase left it (all 0xFF).
  uint32_t skipped_word = 0;
  while (skipped_word < last_word &&
         !std::all_of(image_.begin() + skipped_word, image_.begin() + skipped_word + 4,
                      [](uint8_t b) { return b == 0xFF; })) {
    skipped_word += 4;
  }
  ASSERT_LT(skipped_word, last_word);
  const std::string differs =
      "ktx740upd: Comparision is failed\n"
      "ktx740upd: The flash does not hold the image: run update again before rebooting.\n";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    // The other process writes at the first transaction of `opcode` after one of
    // `after`.
    uint8_t opcode;
    uint8_t after;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"erase: the last sector, once the erase has ended",
       {"erase"},
       sim::kOpReadData,
       sim::kOpChipErase,
       kSmallChip - 1,
       {0x00},
       1,
       "ktx740upd: Error! Erase failed: the flash is not blank after the erase!!\n"
       "ktx740upd: The flash is erased or partly written: run update again before rebooting.\n"},
      {"update: a word of the image that is not programmed, during the programming",
       {"update", Path("image.bin")},
       sim::kOpPageProgram,
       sim::kOpChipErase,
       skipped_word,
       {0x00},
       1,
       differs},
      {"update: the bytes the image has, during the programming",
       {"update", Path("image.bin")},
       sim::kOpPageProgram,
       sim::kOpChipErase,
       last_word,
       image_tail,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("flash0.bin"));
    SpiWatch spi;
    bool armed = false;
    TraceReader reader(
        Path("trace.fifo"),
        [&](const sim::TraceEntry& entry) {
          const int opcode = spi.Next(entry);
          if (opcode == c.after) armed = true;
          return armed && opcode == c.opcode;
        },
        [&] { WriteInPlace(Path("flash0.bin"), c.offset, c.bytes); });
    std::vector<std::string> args = {Backend("size=64K,trace=" + Path("trace.fifo"))};
    args.insert(args.end(), c.command.begin(), c.command.end());
    args.insert(args.end(), {"--controller", "0"});
    const Finished run = Spawn(args);
    EXPECT_TRUE(reader.acted());
    EXPECT_EQ(run.code, c.code) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

// What the trace shows of a refused action on another vendor's function: not one
// request reached its BAR5 window, while the listing read the KTX740's.
TEST_F(CliProcessTest, TheTraceShowsNothingReachedAForeignBar5) {
  constexpr uint32_t kForeignBar5 = 0xFEBFB000;  // the default machine's 00:1f.2
  const Finished run = Spawn({"--backend=sim:trace=" + Path("trace.txt"),
                              "--vendor=", "--class=", "erase", "--at", "00:1f.2"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err,
            "ktx740upd: refusing 00:1f.2: not a KTX740 (vendor 8086, class 010601); nothing was "
            "touched\n");
  ASSERT_EQ(Spawn({"--backend=sim:trace=" + Path("trace.txt"), "list"}).code, 0);
  std::vector<sim::TraceEntry> entries;
  std::string bad;
  ASSERT_TRUE(sim::ReadTrace(Path("trace.txt"), &entries, &bad)) << bad;
  EXPECT_TRUE(sim::AccessesIn(entries, kForeignBar5, sim::kBar5WindowSize).empty());
  EXPECT_FALSE(sim::AccessesIn(entries, kBar5, sim::kBar5WindowSize).empty());
}

// The trace gives the request numbers of an update's phases (sim/trace_testutil.h);
// an update cut at one of them leaves the flash file as the chip held it: during the
// chip erase half the sectors erased and the rest as they were, during the
// programming the words sent before the cut and nothing else.
TEST_F(CliProcessTest, AnUpdateCutInEachPhase) {
  constexpr uint32_t kSectors = kSmallChip / sim::kSectorSize;
  // Old contents with no erased sector, so that each sector shows whether the erase
  // reached it.
  std::vector<uint8_t> old(kSmallChip);
  for (uint32_t i = 0; i < kSmallChip; ++i) old[i] = static_cast<uint8_t>(i / sim::kSectorSize);
  WriteBytes(Path("flash0.bin"), old);
  ASSERT_EQ(Spawn({Backend("size=64K,trace=" + Path("trace.txt")), "update", Path("image.bin"),
                   "--controller", "0"})
                .code,
            0);
  std::vector<sim::TraceEntry> entries;
  std::string bad;
  ASSERT_TRUE(sim::ReadTrace(Path("trace.txt"), &entries, &bad)) << bad;
  const sim::UpdatePhases phases = sim::PhasesOfUpdate(entries, kBar5);
  ASSERT_GT(phases.erase, 0);
  ASSERT_GT(phases.first_program, phases.erase);
  ASSERT_GT(phases.read_back, phases.last_program);
  ASSERT_GT(phases.last, phases.read_back);
  // The data store of the tenth Page Program.
  long long tenth = -1;
  int programs = 0;
  for (const sim::SpiTransaction& t : sim::SpiTransactions(entries, kBar5)) {
    if (t.opcode == sim::kOpPageProgram && ++programs == 10) tenth = t.number;
  }
  ASSERT_GT(tenth, 0);

  const auto cut = [&](long long number) {
    WriteBytes(Path("flash0.bin"), old);
    const Finished run = Spawn({Backend("size=64K,cut=" + std::to_string(number)), "update",
                                Path("image.bin"), "--controller", "0"});
    EXPECT_EQ(run.code, 137) << run.err;
    return ReadBytes(Path("flash0.bin"));
  };
  {
    SCOPED_TRACE("during the erase");
    const std::vector<uint8_t> flash = cut(phases.erase + 1);
    ASSERT_EQ(flash.size(), kSmallChip);
    uint32_t erased = 0;
    for (uint32_t s = 0; s < kSectors; ++s) {
      const auto begin = flash.begin() + s * sim::kSectorSize;
      const auto end = begin + sim::kSectorSize;
      const bool all_ff = std::all_of(begin, end, [](uint8_t b) { return b == 0xFF; });
      erased += all_ff;
      EXPECT_TRUE(all_ff || std::equal(begin, end, old.begin() + s * sim::kSectorSize)) << s;
    }
    EXPECT_EQ(erased, kSectors / 2);
  }
  {
    SCOPED_TRACE("at the tenth Page Program");
    const std::vector<uint8_t> flash = cut(tenth);
    ASSERT_EQ(flash.size(), kSmallChip);
    int words = 0;
    for (uint32_t at = 0; at < kSmallChip; at += 4) {
      if (std::all_of(flash.begin() + at, flash.begin() + at + 4,
                      [](uint8_t b) { return b == 0xFF; })) {
        continue;
      }
      ++words;
      ASSERT_LT(at, image_.size());
      EXPECT_TRUE(std::equal(flash.begin() + at, flash.begin() + at + 4, image_.begin() + at))
          << at;
    }
    EXPECT_EQ(words, 9);
  }
}

}  // namespace
}  // namespace ktx::cli
