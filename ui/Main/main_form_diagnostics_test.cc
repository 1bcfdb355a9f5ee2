// The diagnostics panel: the PCI function list, the configuration dump with its
// summary, and the memory view.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/Main/main_form.h"
#include "ui/Main/main_form_testutil.h"

namespace ktx {
namespace {

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string Vid() {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(MakerVendorId));
  return text;
}

class DiagnosticsTest : public FormTest {
 protected:
  // The grid's data cells, row by row, "" where empty.
  std::vector<std::string> DataRow(int row) const {
    std::vector<std::string> out;
    for (int column = 1; column <= 16; ++column) out.push_back(view.Cell(column, row));
    return out;
  }
  void ExpectHeaders() const {
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(view.Cell(i + 1, 0), Hex2(static_cast<unsigned>(i))) << i;
      EXPECT_EQ(view.Cell(0, i + 1), Hex2(static_cast<unsigned>(i * 16))) << i;
    }
    EXPECT_EQ(view.Cell(0, 0), "");
  }
  std::vector<std::string> Memo() { return view.State(Control::MemoPci).items; }
};

TEST_F(DiagnosticsTest, PciListDumpsTheFirstFunctionAtOnce) {
  uint8_t* bridge = machine.AddFunction(PackLocation(0, 0, 0), 0x8086, 0x1237, 0x060000);
  bridge[0x08] = 0x02;  // revision, dropped from the class code
  bridge[0x10] = 0x01;  // BAR0 = 0x12345601
  bridge[0x11] = 0x56;
  bridge[0x12] = 0x34;
  bridge[0x13] = 0x12;
  bridge[0x30] = 0x01;  // expansion ROM = 0xFFFE0001
  bridge[0x32] = 0xFE;
  bridge[0x33] = 0xFF;
  machine.AddFunction(PackLocation(0, 1, 0), 0x0000, 0x1111, 0x010000);  // vendor 0
  AddController(PackLocation(0x10, 0x1F, 7), kFirstBar5, HeaderImage(1, 2, 3, 4));
  AddController(PackLocation(0xFF, 0x1F, 7), kSecondBar5, HeaderImage(1, 2, 3, 4));
  Start();
  view.log.clear();
  form->BtnReadPciClick();

  EXPECT_EQ(
      view.State(Control::ListBoxPci).items,
      (std::vector<std::string>{"Bus00, Dev00, Fun00, VID8086", "Bus10, Dev1F, Fun07, VID" + Vid(),
                                "BusFF, Dev1F, Fun07, VID" + Vid()}));
  EXPECT_EQ(*form->FPciLocations, (std::vector<std::string>{"0", "4351", "65535"}));
  EXPECT_EQ(view.ItemIndex(Control::ListBoxPci), 0);
  ExpectHeaders();
  std::vector<std::string> row1 = {"86", "80", "37", "12"};
  for (int column = 5; column <= 16; ++column) row1.push_back(view.Cell(column, 1));
  EXPECT_EQ(DataRow(1), row1);
  EXPECT_EQ(view.Cell(1, 2), "01");  // BAR0's low byte at 0x10
  EXPECT_EQ(view.Cell(9, 1), "02");  // revision at 0x08
  EXPECT_EQ(Memo(), (std::vector<std::string>{
                        "Vendor ID\t 8086",
                        "Device ID\t 1237",
                        "Class Code\t 060000",
                        "BAR0\t\t 12345601",
                        "BAR1\t\t 00000000",
                        "BAR2\t\t 00000000",
                        "BAR3\t\t 00000000",
                        "BAR4\t\t 00000000",
                        "BAR5\t\t 00000000",
                        "Expansion ROM\t FFFE0001",
                    }));
  EXPECT_TRUE(view.boxes.empty());

  // Picking another function dumps it; the list stays.
  view.State(Control::ListBoxPci).itemIndex = 1;
  form->ListBoxPciClick();
  EXPECT_EQ(view.State(Control::ListBoxPci).items.size(), 3u);
  EXPECT_EQ(Memo()[0], "Vendor ID\t " + Vid());
  EXPECT_EQ(Memo()[2], "Class Code\t 010601");
  EXPECT_EQ(Memo()[8], "BAR5\t\t FEB00000");
  EXPECT_EQ(view.Cell(1, 1), Hex2(MakerVendorId));
}

TEST_F(DiagnosticsTest, ReadFailures) {
  machine.AddFunction(PackLocation(0, 0, 0), 0x8086, 0x1237, 0x060000);
  machine.AddFunction(PackLocation(0, 2, 0), 0x8086, 0x2222, 0x030000);
  machine.AddFunction(PackLocation(1, 0, 0), 0x10DE, 0x3333, 0x030000);
  Start();

  // The list scan stops at the failed vendor read and keeps what it had.
  machine.FailPortReadAtLocation(PackLocation(1, 0, 0));
  form->BtnReadPciClick();
  machine.ClearFaults();
  EXPECT_EQ(
      view.State(Control::ListBoxPci).items,
      (std::vector<std::string>{"Bus00, Dev00, Fun00, VID8086", "Bus00, Dev02, Fun00, VID8086"}));
  EXPECT_EQ(view.boxes, std::vector<std::string>{"message PciReadW() is failed"});
  EXPECT_EQ(DataRow(1), std::vector<std::string>(16, ""));  // no dump
  EXPECT_TRUE(Memo().empty());

  form->BtnReadPciClick();
  ASSERT_EQ(view.State(Control::ListBoxPci).items.size(), 3u);
  const std::vector<std::string> first_memo = Memo();
  const std::vector<std::string> first_row2 = DataRow(2);

  // A configuration byte fails: the cells so far stay, no summary. Each read is an
  // address write and a data read.
  view.boxes.clear();
  view.State(Control::ListBoxPci).itemIndex = 1;
  machine.ClearRequests();
  machine.FailRequestAt(2 * 3 + 1);  // the byte at 0x03
  form->ListBoxPciClick();
  machine.ClearFaults();
  EXPECT_EQ(view.boxes, std::vector<std::string>{"message PciReadB() is failed"});
  EXPECT_EQ(view.Cell(3, 1), "22");  // the second function's device ID, low byte
  EXPECT_EQ(view.Cell(4, 1), "12");  // still the first function's
  EXPECT_EQ(DataRow(2), first_row2);
  EXPECT_EQ(Memo(), first_memo);

  // A summary read fails: its line shows question marks, the box comes once, after
  // all ten lines.
  struct Case {
    size_t request;  // of the summary's reads, two requests each
    size_t line;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "Vendor ID\t ????"},         {1, 1, "Device ID\t ????"},
      {2, 2, "Class Code\t ??????"},      {8, 8, "BAR5\t\t ????????"},
      {9, 9, "Expansion ROM\t ????????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    view.boxes.clear();
    view.log.clear();
    machine.ClearRequests();
    machine.FailRequestAt(2 * 256 + 2 * c.request + 1);
    form->ListBoxPciClick();
    machine.ClearFaults();
    ASSERT_EQ(Memo().size(), 10u);
    EXPECT_EQ(Memo()[c.line], c.text);
    for (size_t line = 0; line < 10; ++line) {
      if (line != c.line) {
        EXPECT_EQ(Memo()[line].find('?'), std::string::npos) << Memo()[line];
      }
    }
    EXPECT_EQ(view.boxes, std::vector<std::string>{"message PciReadX() is failed"});
    EXPECT_EQ(view.log.back(), "box message PciReadX() is failed");
  }
}

// Physical memory whose byte at address a is a's low byte, so the grid shows where each
// byte came from. Every map is recorded; one address may be made to fail.
class PatternMemory : public Backend {
 public:
  bool IsOpen() const override { return true; }
  bool PortRead(uint16_t, uint32_t*, uint8_t) override { return false; }
  bool PortWrite(uint16_t, uint32_t, uint8_t) override { return false; }
  uintptr_t MapPhysical(PhysMapRecord* record) override {
    const uint32_t physical = static_cast<uint32_t>(record->physical);
    maps.push_back(physical);
    if (failAt && *failAt == physical) return 0;
    const uintptr_t token = 0x1000 + 0x10 * tokens_.size();
    tokens_[token] = physical;
    record->mapped = token;
    return token;
  }
  bool UnmapPhysical(PhysMapRecord* record) override {
    return tokens_.erase(static_cast<uintptr_t>(record->mapped)) == 1;
  }
  uint32_t Load32(uintptr_t address) override {
    const uint32_t a = tokens_.at(address);
    return (a & 0xFF) | ((a + 1) & 0xFF) << 8 | ((a + 2) & 0xFF) << 16 | ((a + 3) & 0xFF) << 24;
  }
  void Store32(uintptr_t, uint32_t) override {}

  std::vector<uint32_t> maps;
  std::optional<uint32_t> failAt;

 private:
  std::map<uintptr_t, uint32_t> tokens_;
};

class MemoryViewTest : public DiagnosticsTest {
 protected:
  ~MemoryViewTest() override { form.reset(); }  // before the driver it uses

  // The window over the pattern memory instead of the emulated machine.
  void StartOnPattern() {
    struct PatternDriver : Driver {
      explicit PatternDriver(Backend& backend) : backend_(backend) {}
      bool Open(uint32_t*) override { return true; }
      void Close() override {}
      Backend& backend() override { return backend_; }
      Backend& backend_;
    };
    patternDriver = std::make_unique<PatternDriver>(memory);
    env.driver = patternDriver.get();
    Construct();  // no listing: the pattern has no PCI
  }

  PatternMemory memory;
  std::unique_ptr<Driver> patternDriver;
};

TEST_F(MemoryViewTest, AddressTexts) {
  StartOnPattern();
  struct Case {
    const char* text;
    uint32_t address;
  };
  const Case cases[] = {
      {"1000", 0x1000},         {"1", 0x1},
      {"abcdef12", 0xABCDEF12}, {"ABCDEF12", 0xABCDEF12},
      {"000000001000", 0x1000}, {"FFFFFFF8", 0xFFFFFFF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    memory.maps.clear();
    view.Type(Control::EditAddrMem, c.text);
    form->BtnReadMemClick();
    std::vector<uint32_t> expected;
    for (uint32_t offset = 0; offset < 256; offset += 4) expected.push_back(c.address + offset);
    EXPECT_EQ(memory.maps, expected);
    for (int row = 1; row <= 16; ++row)
      for (int column = 1; column <= 16; ++column)
        ASSERT_EQ(view.Cell(column, row),
                  Hex2(c.address + static_cast<uint32_t>((row - 1) * 16 + column - 1)))
            << column << "," << row;
    ExpectHeaders();
    EXPECT_EQ(view.Text(Control::EditAddrMem), c.text);
    EXPECT_TRUE(view.boxes.empty());
  }
}

TEST_F(MemoryViewTest, AddressTextsThatDoNotRead) {
  StartOnPattern();
  view.Type(Control::EditAddrMem, "10");
  form->BtnReadMemClick();
  const std::vector<std::string> row1 = DataRow(1);
  for (const char* text :
       {"0x1000", "G1", "123456789", "100000000", " ", " 1000", "1000 ", "-1", "$1000"}) {
    SCOPED_TRACE(text);
    memory.maps.clear();
    view.log.clear();
    view.cellWrites = 0;
    view.Type(Control::EditAddrMem, text);
    form->BtnReadMemClick();
    EXPECT_EQ(view.log, std::vector<std::string>{"text EditAddrMem="});
    EXPECT_TRUE(memory.maps.empty());
    EXPECT_EQ(view.cellWrites, 0);
    EXPECT_EQ(DataRow(1), row1);
  }
  // An empty box: nothing at all.
  view.log.clear();
  view.Type(Control::EditAddrMem, "");
  form->BtnReadMemClick();
  EXPECT_TRUE(view.log.empty());
  EXPECT_TRUE(memory.maps.empty());
  EXPECT_EQ(view.cellWrites, 0);
}

TEST_F(MemoryViewTest, FailedReadKeepsTheCellsSoFar) {
  StartOnPattern();
  memory.failAt = 0x2000 + 0x24;  // row 2, columns 5-8
  view.Type(Control::EditAddrMem, "2000");
  form->BtnReadMemClick();
  EXPECT_EQ(view.boxes, std::vector<std::string>{"message GetPhyMem() is failed"});
  EXPECT_EQ(memory.maps.size(), 10u);  // stopped at the failure
  EXPECT_EQ(view.Cell(16, 2), "1F");
  EXPECT_EQ(view.Cell(4, 3), "23");
  EXPECT_EQ(view.Cell(5, 3), "");
  EXPECT_EQ(DataRow(4), std::vector<std::string>(16, ""));
}

TEST_F(DiagnosticsTest, MemoryAfterAPciDumpEmptiesTheListAndTheMemo) {
  machine.AddFunction(PackLocation(0, 0, 0), 0x8086, 0x1237, 0x060000);
  Start();
  form->BtnReadPciClick();
  ASSERT_EQ(Memo().size(), 10u);
  view.Type(Control::EditAddrMem, "FFFF0000");  // unclaimed: reads all ones
  form->BtnReadMemClick();
  EXPECT_TRUE(view.State(Control::ListBoxPci).items.empty());
  EXPECT_TRUE(form->FPciLocations->empty());
  EXPECT_TRUE(Memo().empty());
  EXPECT_EQ(DataRow(16), std::vector<std::string>(16, "FF"));
  ExpectHeaders();
}

}  // namespace
}  // namespace ktx
