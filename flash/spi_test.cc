#include "flash/spi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kLoc = PackLocation(2, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;

std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

// The three requests of one register write or read at BAR5 + offset.
Strings Write(uint32_t offset, uint32_t value) {
  const std::string at = Hex8(kBar5 + offset);
  return {"map " + at + "/4", "st " + at + " " + Hex8(value), "unmap " + at};
}
Strings Read(uint32_t offset, uint32_t value) {
  const std::string at = Hex8(kBar5 + offset);
  return {"map " + at + "/4", "ld " + at + " = " + Hex8(value), "unmap " + at};
}
Strings Join(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Strings StatusRead(uint8_t status) {
  return Join({Write(kSpiCommand, kSpiCmdReadStatus), Read(kSpiData, status)});
}
// One programmed word after an idle status read.
Strings ProgramWord(uint32_t address, uint32_t word) {
  return Join({StatusRead(0), Write(kSpiCommand, kSpiCmdWriteEnable), Write(kSpiData, 0),
               Write(kSpiCommand, kSpiCmdPageProgram), Write(kSpiAddress, address),
               Write(kSpiData, word)});
}

// Chip with no busy time at all, so every WIP wait ends at its first status read.
sim::ChipOptions Instant() {
  sim::ChipOptions options;
  options.program_word_us = 0;
  options.erase_us = 0;
  return options;
}

// The status texts with the virtual millisecond at which each was set.
class TimedSurface : public RecordingSurface {
 public:
  explicit TimedSurface(Clock& clock) : clock_(clock) {}
  void SetStatus(const std::string& text) override {
    RecordingSurface::SetStatus(text);
    timed.push_back(std::to_string(clock_.TickMs()) + " " + text);
  }
  void SetGauge(int position) override {
    RecordingSurface::SetGauge(position);
    log.push_back("gauge:" + std::to_string(position));
  }
  Strings timed;

 private:
  Clock& clock_;
};

// A KTX740 on the emulated machine. The counter steps 500 us per reading, so each
// poll (one status read, a 50 us pause) takes exactly 1 ms of virtual time.
class SpiTest : public testing::Test {
 protected:
  SpiTest() : clock_(500), machine_(clock_), hw_(&machine_), surface_(clock_) { machine_.Open(); }

  void AddChip(const sim::ChipOptions& options, const Bytes& contents = {}) {
    std::string error;
    ASSERT_TRUE(machine_.AddKtx740(kLoc, 0x0740, kBar5, options, contents, &error)) << error;
    machine_.ClearRequests();
  }
  sim::Chip& chip() { return *machine_.chip(0); }

  VirtualClock clock_;
  sim::Machine machine_;
  HwAccess hw_;
  TimedSurface surface_;
  SpiController spi_{hw_, clock_, surface_, kBar5};
};

// Each byte holds the low byte of its address.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(k);
  return bytes;
}

TEST_F(SpiTest, RequestSequences) {
  struct Case {
    const char* name;
    std::function<bool(SpiController&, Bytes*)> run;  // result; bytes read, if any
    Strings requests;
    Bytes bytes;  // the caller's buffer afterwards (0xEE where nothing was stored)
  };
  const Case cases[] = {
      {"status read",
       [](SpiController& s, Bytes*) { return s.spi_read_status() == 0; },
       StatusRead(0),
       {}},
      {"read identification",
       [](SpiController& s, Bytes*) {
         FlashChipId id;
         // 4 KiB: capacity code 12, below the 64 KiB a plausible answer names.
         return s.spi_read_id(&id) && id.word == 0x5E0C405E && id.Text() == "5E400C" &&
                !id.Plausible() && id.size() == 0;
       },
       Join({Write(kSpiCommand, 0x9FC880FF), Read(kSpiData, 0x5E0C405E)}),
       {}},
      {"write enable",
       [](SpiController& s, Bytes*) { return s.spi_write_enable(); },
       Join({Write(kSpiCommand, kSpiCmdWriteEnable), Write(kSpiData, 0)}),
       {}},
      {"read of length 0",
       [](SpiController& s, Bytes* b) { return s.spi_read(b->data(), 0, 0x10) == 1; },
       Join({StatusRead(0), Write(kSpiCommand, kSpiCmdReadData)}), Bytes(8, 0xEE)},
      {"read of 2 bytes",
       [](SpiController& s, Bytes* b) { return s.spi_read(b->data(), 2, 0x10) == 1; },
       Join({StatusRead(0), Write(kSpiCommand, kSpiCmdReadData), Write(kSpiAddress, 0x10),
             Read(kSpiData, 0x13121110)}),
       {0x10, 0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"unaligned read of 6 bytes",
       [](SpiController& s, Bytes* b) { return s.spi_read(b->data(), 6, 0x13) == 1; },
       Join({StatusRead(0), Write(kSpiCommand, kSpiCmdReadData), Write(kSpiAddress, 0x13),
             Read(kSpiData, 0x16151413), Write(kSpiAddress, 0x17), Read(kSpiData, 0x1A191817)}),
       {0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xEE, 0xEE}},
      {"read running past address 0xFFFFFFFF",
       [](SpiController& s, Bytes* b) { return s.spi_read(b->data(), 5, 0xFFFFFFFE) == 1; },
       Join({StatusRead(0), Write(kSpiCommand, kSpiCmdReadData), Write(kSpiAddress, 0xFFFFFFFE),
             Read(kSpiData, 0x0100FFFE), Write(kSpiAddress, 0x00000002),
             Read(kSpiData, 0x05040302)}),
       {0xFE, 0xFF, 0x00, 0x01, 0x02, 0xEE, 0xEE, 0xEE}},
      {"program 9 bytes from 0",
       [](SpiController& s, Bytes*) {
         const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         return s.spi_wait_program_done(data.data(), 9, 0);
       },
       Join({ProgramWord(0, 0x04030201), ProgramWord(4, 0x08070605), ProgramWord(8, 0xFFFFFF09)}),
       {}},
      // The first word last, the others in their place; from 4, or with one word
      // alone, there is nothing to put off.
      {"program 9 bytes from 0, the first word last",
       [](SpiController& s, Bytes*) {
         const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         return s.spi_wait_program_done(data.data(), 9, 0, false, nullptr, true);
       },
       Join({ProgramWord(4, 0x08070605), ProgramWord(8, 0xFFFFFF09), ProgramWord(0, 0x04030201)}),
       {}},
      {"program 3 bytes from 0, the first word last",
       [](SpiController& s, Bytes*) {
         const Bytes data = {1, 2, 3};
         return s.spi_wait_program_done(data.data(), 3, 0, false, nullptr, true);
       },
       ProgramWord(0, 0xFF030201),
       {}},
      {"program 5 bytes from 4, the first word last",
       [](SpiController& s, Bytes*) {
         const Bytes data = {0xF0, 0xF1, 0xF2, 0xF3, 1, 2, 3, 4, 5};
         return s.spi_wait_program_done(data.data(), 9, 4, false, nullptr, true);
       },
       Join({ProgramWord(4, 0x04030201), ProgramWord(8, 0xFFFFFF05)}),
       {}},
      {"program 5 bytes from 4",
       [](SpiController& s, Bytes*) {
         const Bytes data = {0xF0, 0xF1, 0xF2, 0xF3, 1, 2, 3, 4, 5};
         return s.spi_wait_program_done(data.data(), 9, 4);
       },
       Join({ProgramWord(4, 0x04030201), ProgramWord(8, 0xFFFFFF05)}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine(clock_);
    machine.Open();
    std::string error;
    sim::ChipOptions options = Instant();
    options.size = 4096;
    Bytes contents = Pattern(options.size);
    ASSERT_TRUE(machine.AddKtx740(kLoc, 0x0740, kBar5, options, contents, &error)) << error;
    machine.ClearRequests();
    HwAccess hw(&machine);
    RecordingSurface surface;
    SpiController spi(hw, clock_, surface, kBar5);
    Bytes buffer(c.bytes.empty() ? 0 : 8, 0xEE);
    EXPECT_TRUE(c.run(spi, &buffer));
    EXPECT_EQ(machine.RequestStrings(), c.requests);
    EXPECT_EQ(buffer, c.bytes);
    EXPECT_EQ(machine.RefusedTransactions(), 0);
  }
}

// The engine's requests with the watcher's calls among them, as "safe" and "word".
class LoggingWatcher : public SpiWatcher {
 public:
  explicit LoggingWatcher(const sim::Machine& machine) : machine_(machine) {}
  void SafePoint() override {
    Catch();
    log.push_back("safe");
    if (stop_at_safe_point != 0 && ++safe_points == stop_at_safe_point)
      throw std::runtime_error("stop");
  }
  void WordRead() override {
    Catch();
    log.push_back("word");
  }
  // The requests made since the last call, then the call.
  void Catch() {
    const auto& requests = machine_.requests();
    for (; seen_ < requests.size(); ++seen_) log.push_back(requests[seen_].ToString());
  }

  Strings log;
  int stop_at_safe_point = 0;  // throws at this safe point (1: the first); 0: never
  int safe_points = 0;

 private:
  const sim::Machine& machine_;
  size_t seen_ = 0;
};

// A safe point comes before each status poll and each data word, where no transaction
// is half-sent; a word is told once fetched, whatever part of it the buffer takes. A
// watcher that throws at a safe point ends the operation before its next request; the
// engine's other operations (the chip erase, a program) have none.
TEST_F(SpiTest, TheWatcherHearsTheSafePointsAndTheWords) {
  AddChip(Instant(), Pattern(64));
  LoggingWatcher watcher(machine_);
  spi_.set_watcher(&watcher);
  Bytes bytes(10, 0xEE);
  ASSERT_EQ(spi_.spi_read(bytes.data(), 10, 0), 1);
  watcher.Catch();
  EXPECT_EQ(watcher.log, Join({{"safe"},
                               StatusRead(0),
                               Write(kSpiCommand, kSpiCmdReadData),
                               {"safe"},
                               Write(kSpiAddress, 0),
                               Read(kSpiData, 0x03020100),
                               {"word", "safe"},
                               Write(kSpiAddress, 4),
                               Read(kSpiData, 0x07060504),
                               {"word", "safe"},
                               Write(kSpiAddress, 8),
                               Read(kSpiData, 0x0B0A0908),
                               {"word"}}));

  watcher.log.clear();
  ASSERT_TRUE(spi_.spi_write_enable());
  ASSERT_TRUE(spi_.spi_chip_erase());
  const uint8_t word[4] = {1, 2, 3, 4};
  ASSERT_TRUE(spi_.spi_wait_program_done(word, 4, 0));
  watcher.Catch();
  EXPECT_EQ(std::count(watcher.log.begin(), watcher.log.end(), "safe"), 1);  // the word's wait
  EXPECT_EQ(std::count(watcher.log.begin(), watcher.log.end(), "word"), 0);

  // Stopped at the second word's safe point: nothing more is asked.
  watcher.log.clear();
  watcher.safe_points = 0;
  watcher.stop_at_safe_point = 3;
  EXPECT_THROW(spi_.spi_read(bytes.data(), 10, 0), std::runtime_error);
  watcher.Catch();
  EXPECT_EQ(watcher.log, Join({{"safe"},
                               StatusRead(0),
                               Write(kSpiCommand, kSpiCmdReadData),
                               {"safe"},
                               Write(kSpiAddress, 0),
                               Read(kSpiData, 0x04030201),
                               {"word", "safe"}}));
}

TEST(FlashChipIdTest, OnlyAPlausibleAnswerNamesASize) {
  struct Case {
    uint32_t word;
    bool plausible;
    uint32_t size;
    const char* text;
  };
  const Case cases[] = {
      {0x00134015, true, 512 * 1024, "154013"},  // the byte in 31-24 is not read
      {0xFF10401F, true, 64 * 1024, "1F4010"},  {0x0018405E, true, 16 * 1024 * 1024, "5E4018"},
      {0x000F405E, false, 0, "5E400F"},  // 32 KiB
      {0x0019405E, false, 0, "5E4019"},  // 32 MiB: beyond three address bytes
      {0xFFFFFFFF, false, 0, "FFFFFF"},  // idle bus
      {0x00000000, false, 0, "000000"},  // nothing behind the window
      {0x001340FF, false, 0, "FF4013"},         {0x00134000, false, 0, "004013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlashChipId id;
    id.word = c.word;
    EXPECT_EQ(id.Plausible(), c.plausible);
    EXPECT_EQ(id.size(), c.size);
    EXPECT_EQ(id.Text(), c.text);
  }
}

TEST_F(SpiTest, ProgrammedWordsReachTheChip) {
  sim::ChipOptions options = Instant();
  options.size = 4096;
  AddChip(options);
  const Bytes data = {0xF0, 0xF1, 0xF2, 0xF3, 1, 2, 3, 4, 5, 0xF9, 0xFA};
  ASSERT_TRUE(spi_.spi_wait_program_done(data.data(), 9, 4));
  const Bytes& flash = chip().contents();
  EXPECT_EQ(
      Bytes(flash.begin(), flash.begin() + 16),
      (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(surface_.StatusLog(), (Strings{"Updating flash", "Complete flash update."}));
  EXPECT_EQ(surface_.gauge_log, (std::vector<int>{20, 100, 100}));
  EXPECT_EQ(surface_.pumps, 2);  // one per word: the waits never had to poll twice
}

TEST_F(SpiTest, EmptyRangeProgramsNothing) {
  AddChip(Instant());
  const Bytes data(16, 0);
  EXPECT_TRUE(spi_.spi_wait_program_done(data.data(), 8, 8));
  EXPECT_EQ(machine_.RequestStrings(), Strings{});
  EXPECT_EQ(surface_.StatusLog(), (Strings{"Updating flash", "Complete flash update."}));
  EXPECT_EQ(surface_.gauge_log, std::vector<int>{100});
  EXPECT_EQ(surface_.pumps, 0);
}

TEST_F(SpiTest, ThousandByteImageGainsNineDots) {
  AddChip(sim::ChipOptions());  // 40 us per word: the waits poll while it programs
  const Bytes image = Pattern(1000);
  ASSERT_TRUE(spi_.spi_wait_program_done(image.data(), 1000, 0));

  // Each dot comes just before the gauge of the word at 100, 200, ..., 900: after
  // 25, 50, ..., 225 words.
  std::vector<int> words_before_dot;
  std::string expected_status = "Updating flash";
  int gauges = 0;
  for (const std::string& entry : surface_.log) {
    if (entry.rfind("gauge:", 0) == 0) ++gauges;
    if (entry.rfind("status:Updating flash.", 0) == 0) {
      expected_status += ".";
      EXPECT_EQ(entry, "status:" + expected_status);
      words_before_dot.push_back(gauges);
    }
  }
  EXPECT_EQ(words_before_dot, (std::vector<int>{25, 50, 75, 100, 125, 150, 175, 200, 225}));
  EXPECT_EQ(surface_.status, "Complete flash update.");
  ASSERT_EQ(surface_.gauge_log.size(), 251u);
  EXPECT_EQ(surface_.gauge_log[0], 0);     // 1 * 100 / 1000
  EXPECT_EQ(surface_.gauge_log[249], 99);  // the word at 996: 997 * 100 / 1000
  EXPECT_EQ(surface_.gauge_log[250], 100);
  EXPECT_EQ(Bytes(chip().contents().begin(), chip().contents().begin() + 1000), image);
  EXPECT_EQ(chip().contents()[1000], 0xFF);
}

TEST_F(SpiTest, WipWaitOnAStuckFlash) {
  struct {
    uint32_t timeout_ms;
    Strings timed;  // "<virtual ms> <status text>"
  } cases[] = {
      {33000,
       {"0 Wait WIP become zero", "3000 Wait WIP become zero.", "6000 Wait WIP become zero..",
        "9000 Wait WIP become zero...", "12000 Wait WIP become zero....",
        "15000 Wait WIP become zero.....", "18000 Wait WIP become zero......",
        "21000 Wait WIP become zero.......", "24000 Wait WIP become zero........",
        "27000 Wait WIP become zero.........", "30000 Wait WIP become zero..........",
        "33000 Wait WIP become zero...........",
        "33001 WIP bit of Flash Status didn't become zero"}},
      // No start text at 3000 itself, but the dot interval has passed once.
      {3000, {"3000 .", "3001 WIP bit of Flash Status didn't become zero"}},
      {2000, {"2001 WIP bit of Flash Status didn't become zero"}},
      {1000, {"1001 WIP bit of Flash Status didn't become zero"}},
      {0, {"1 WIP bit of Flash Status didn't become zero"}},
  };
  sim::ChipOptions options = Instant();
  options.wip_stuck = true;
  AddChip(options);
  machine_.set_recording(false);
  for (const auto& c : cases) {
    SCOPED_TRACE("time-out " + std::to_string(c.timeout_ms));
    TimedSurface surface(clock_);
    SpiController spi(hw_, clock_, surface, kBar5);
    clock_.Advance(1000000 - clock_.NowUs() % 1000000);  // start on a whole second
    const uint64_t start_us = clock_.NowUs();
    EXPECT_FALSE(spi.spi_wait_wip0(c.timeout_ms));
    Strings relative;
    for (const std::string& entry : surface.timed) {
      const size_t space = entry.find(' ');
      const uint64_t ms = std::stoull(entry.substr(0, space)) - start_us / 1000;
      relative.push_back(std::to_string(ms) + entry.substr(space));
    }
    EXPECT_EQ(relative, c.timed);
    // One status read per millisecond, the first before the clock was looked at.
    EXPECT_EQ(surface.pumps, static_cast<int>(c.timeout_ms) + 1);
  }
}

TEST_F(SpiTest, WipWaitAcrossTheTickWrap) {
  sim::ChipOptions options = Instant();
  options.wip_stuck = true;
  AddChip(options);
  machine_.set_recording(false);
  clock_.Advance((uint64_t{1} << 32) * 1000 - 500 * 1000);  // 500 ms before the wrap
  const uint32_t start = clock_.TickMs();
  EXPECT_FALSE(spi_.spi_wait_wip0(2000));
  EXPECT_EQ(clock_.TickMs() - start, 2001u);
}

TEST_F(SpiTest, WaitEndsWhenTheEraseCycleEnds) {
  sim::ChipOptions options;  // 1.5 s chip erase
  AddChip(options, Pattern(64));
  spi_.spi_write_enable();
  spi_.spi_chip_erase();
  const uint32_t start = clock_.TickMs();
  EXPECT_TRUE(spi_.spi_wait_wip0(33000));
  EXPECT_EQ(clock_.TickMs() - start, 1500u);
  EXPECT_EQ(surface_.StatusLog(), Strings{"Wait WIP become zero"});
  EXPECT_EQ(chip().chip_erases(), 1);
  EXPECT_EQ(chip().contents()[0x11], 0xFF);
}

TEST_F(SpiTest, TimeOutZeroStillAsksTheFlashOnce) {
  AddChip(Instant());
  EXPECT_TRUE(spi_.spi_wait_wip0(0));
  EXPECT_EQ(machine_.RequestStrings(), StatusRead(0));
}

TEST_F(SpiTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(sim::Machine&, sim::Chip&)> fault;
    std::function<bool(SpiController&)> run;
    Strings statuses;
  };
  const Bytes data(64, 0);
  const auto read = [](SpiController& s) {
    uint8_t buffer[8] = {};
    return s.spi_read(buffer, sizeof buffer, 0) == 1;
  };
  const auto program = [&data](SpiController& s) {
    return s.spi_wait_program_done(data.data(), 64, 0);
  };
  const auto fail_request = [](size_t index) {
    return [index](sim::Machine& m, sim::Chip&) { m.FailRequestAt(index); };
  };
  const auto erase = [](SpiController& s) { return s.spi_write_enable() && s.spi_chip_erase(); };
  const Case cases[] = {
      {"read, no chip",
       [](sim::Machine&, sim::Chip& c) { c.set_present(false); },
       read,
       {"WIP bit of Flash Status didn't become zero", "wait wip0 failed in spi_read()"}},
      {"read, status register unreachable",
       [](sim::Machine& m, sim::Chip&) { m.FailMapAt(kBar5 + kSpiData); },
       read,
       {"WIP bit of Flash Status didn't become zero", "wait wip0 failed in spi_read()"}},
      // Requests 0-5 the status read, 6-8 the command word, 9-11 the address, 12 the
      // data word's map.
      {"read, data word unreachable",
       [](sim::Machine& m, sim::Chip&) { m.FailRequestAt(12); },
       read,
       {"read data failed in spi_read()"}},
      {"program, no chip",
       [](sim::Machine&, sim::Chip& c) { c.set_present(false); },
       program,
       {"Updating flash", "WIP bit of Flash Status didn't become zero",
        "wait wip0 failed in spi_wait_program_done()"}},
      // A register write whose mapping is refused: the routine ends there (the last
      // request is the failed map) instead of running a transaction the engine may
      // hold from before. Read: 0 the status command's map, 6 the read command's, 15
      // the second address's.
      {"read, status command lost",
       fail_request(0),
       read,
       {"register write failed in spi_wait_wip0()", "wait wip0 failed in spi_read()"}},
      {"read, read command lost", fail_request(6), read, {"register write failed in spi_read()"}},
      {"identification, command lost",
       fail_request(0),
       [](SpiController& s) {
         FlashChipId id;
         return s.spi_read_id(&id);
       },
       {"register write failed in spi_read_id()"}},
      {"read, second address lost",
       fail_request(15),
       read,
       {"register write failed in spi_read()"}},
      // Program, per word: 0-5 the status read, then the maps of Write Enable's command
      // (6) and data (9), Page Program's command (12), the address (15) and the data (18).
      {"program, Write Enable command lost",
       fail_request(6),
       program,
       {"Updating flash", "register write failed in spi_write_enable()",
        "register write failed in spi_wait_program_done()"}},
      {"program, Write Enable data lost",
       fail_request(9),
       program,
       {"Updating flash", "register write failed in spi_write_enable()",
        "register write failed in spi_wait_program_done()"}},
      {"program, Page Program command lost",
       fail_request(12),
       program,
       {"Updating flash", "register write failed in spi_wait_program_done()"}},
      {"program, address lost",
       fail_request(15),
       program,
       {"Updating flash", "register write failed in spi_wait_program_done()"}},
      {"program, second word's data lost",
       fail_request(21 + 18),
       program,
       {"Updating flash", "register write failed in spi_wait_program_done()"}},
      // Write Enable 0-5, Chip Erase's command 6-8 and data 9-11.
      {"erase, Write Enable lost",
       fail_request(3),
       erase,
       {"register write failed in spi_write_enable()"}},
      {"erase, Chip Erase command lost",
       fail_request(6),
       erase,
       {"register write failed in spi_chip_erase()"}},
      {"erase, Chip Erase data lost",
       fail_request(9),
       erase,
       {"register write failed in spi_chip_erase()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine(clock_);
    machine.Open();
    std::string error;
    ASSERT_TRUE(machine.AddKtx740(kLoc, 0x0740, kBar5, Instant(), {}, &error)) << error;
    machine.ClearRequests();
    c.fault(machine, *machine.chip(0));
    HwAccess hw(&machine);
    RecordingSurface surface;
    SpiController spi(hw, clock_, surface, kBar5);
    EXPECT_FALSE(c.run(spi));
    EXPECT_EQ(surface.StatusLog(), c.statuses);
    EXPECT_EQ(machine.chip(0)->chip_erases(), 0);
    const auto& requests = machine.requests();
    ASSERT_FALSE(requests.empty());
    if (!requests.back().ok) {
      EXPECT_EQ(requests.back().kind, sim::Request::kMap);
    }
  }
}

// The two short waits end exactly at their limits on a flash that stays busy: the
// read's pre-wait at 2000 ms, the wait before each programmed word at 1000 ms.
TEST_F(SpiTest, ReadAndProgramWaitLimits) {
  struct Case {
    const char* name;
    std::function<bool(SpiController&)> run;
    Strings timed;  // "<virtual ms from the start> <status text>"
  };
  const Bytes data(16, 0);
  const Case cases[] = {
      {"read",
       [](SpiController& s) {
         uint8_t buffer[4] = {};
         return s.spi_read(buffer, sizeof buffer, 0) == 1;
       },
       {"2001 WIP bit of Flash Status didn't become zero", "2001 wait wip0 failed in spi_read()"}},
      {"program",
       [&data](SpiController& s) { return s.spi_wait_program_done(data.data(), 16, 0); },
       {"0 Updating flash", "1001 WIP bit of Flash Status didn't become zero",
        "1001 wait wip0 failed in spi_wait_program_done()"}},
  };
  sim::ChipOptions options = Instant();
  options.wip_stuck = true;
  AddChip(options);
  machine_.set_recording(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedSurface surface(clock_);
    SpiController spi(hw_, clock_, surface, kBar5);
    clock_.Advance(1000000 - clock_.NowUs() % 1000000);  // start on a whole second
    const uint64_t start_ms = clock_.NowUs() / 1000;
    EXPECT_FALSE(c.run(spi));
    Strings relative;
    for (const std::string& entry : surface.timed) {
      const size_t space = entry.find(' ');
      relative.push_back(std::to_string(std::stoull(entry.substr(0, space)) - start_ms) +
                         entry.substr(space));
    }
    EXPECT_EQ(relative, c.timed);
  }
}

TEST_F(SpiTest, NoFlashReadsStatusFF) {
  sim::ChipOptions options = Instant();
  options.present = false;
  AddChip(options);
  EXPECT_EQ(spi_.spi_read_status(), 0xFF);
  chip().set_present(true);
  EXPECT_EQ(spi_.spi_read_status(), 0x00);
  machine_.FailMapAt(kBar5 + kSpiData);  // a read that fails counts as no flash
  EXPECT_EQ(spi_.spi_read_status(), 0xFF);
}

TEST_F(SpiTest, FlashGoingBusyMidRunKeepsTheWordsBefore) {
  AddChip(Instant());
  surface_.on_pump = [this] {
    if (surface_.pumps == 2) chip().set_wip_stuck(true);
  };
  const Bytes data = Pattern(16);
  EXPECT_FALSE(spi_.spi_wait_program_done(data.data(), 16, 0));
  EXPECT_EQ(surface_.StatusLog(),
            (Strings{"Updating flash", "Updating flash.",  // step 16 / 10 = 1: a dot a word
                     "WIP bit of Flash Status didn't become zero",
                     "wait wip0 failed in spi_wait_program_done()"}));
  EXPECT_EQ(chip().page_programs(), 2);
  EXPECT_EQ(Bytes(chip().contents().begin(), chip().contents().begin() + 12),
            (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(surface_.gauge_log, (std::vector<int>{6, 31}));
}

// A counter with a settable frequency, start and step, counting its readings.
class StepCounter : public Clock {
 public:
  StepCounter(int64_t frequency, int64_t start, int64_t step)
      : frequency_(frequency), now_(start), step_(step) {}
  uint32_t TickMs() override { return 0; }
  int64_t CounterFrequency() override { return frequency_; }
  int64_t CounterNow() override {
    ++readings;
    now_ += step_;
    return now_;
  }
  uint64_t NowUs() override { return 0; }
  int readings = 0;

 private:
  int64_t frequency_;
  int64_t now_;
  int64_t step_;
};

TEST(DelayUsTest, SpinsOnTheCounter) {
  struct {
    const char* name;
    int64_t frequency, start, step;
    uint64_t count;
    int readings;  // the first reading sets the target
  } cases[] = {
      {"1 MHz, 50 us in steps of 10", 1000000, 0, 10, 50, 6},
      {"product before division: 3 Hz, 1.5 s is 4 counts", 3, 0, 1, 1500000, 5},
      {"3 Hz, a quarter second is 0 counts", 3, 0, 1, 250000, 2},
      {"signed comparison across zero", 1000000, -30, 10, 50, 6},
      {"10 MHz, 50 us is 500 counts", 10000000, 1 << 20, 100, 50, 6},
      {"count 0", 1000000, 0, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepCounter clock(c.frequency, c.start, c.step);
    HwAccess hw(nullptr);
    RecordingSurface surface;
    SpiController spi(hw, clock, surface, kBar5);
    spi.delay_us(c.count);
    EXPECT_EQ(clock.readings, c.readings);
  }
}

TEST(DelayUsTest, VirtualClockMovesByThePause) {
  VirtualClock clock(7);
  HwAccess hw(nullptr);
  RecordingSurface surface;
  SpiController spi(hw, clock, surface, kBar5);
  spi.delay_us(kSpiPollPauseUs);
  EXPECT_EQ(clock.NowUs(), 63u);  // target 7 + 50; readings at 14, 21, ..., 63
}

}  // namespace
}  // namespace ktx
