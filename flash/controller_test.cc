/*
 * Tests ScanControllers against an emulated machine: which functions the filters keep, what each
 * entry holds, the exact order of configuration requests, that a bad filter text changes nothing,
 * how a failed read ends the walk, and the 64-entry limit. It also tests which entries
 * FlashRefusal lets the flash engine drive. ScanTest builds one machine with seven functions and
 * clears its request log before each scan. The limit tests build their own machines.
 */
#include "flash/controller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flash/number_text.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx {
namespace {

using Strings = std::vector<std::string>;

// One location per packed bus, device and function, 0x0000 through 0xFFFF, and the walk visits
// every one.
constexpr int kLocations = 0x10000;
constexpr int kRequestsPerLocation = 6;  // three reads, each an address write and a data read
// The vendor given to every function that is not the maker's, so that the vendor filter has
// something to reject.
constexpr uint16_t kOtherVendor = 0x8086;

// Stores BAR5 little-endian in the configuration bytes: 0xFEBFB00C becomes 0C B0 BF FE at
// kPciBar5.
void SetBar5(uint8_t* config, uint32_t bar5) {
  for (int k = 0; k < 4; ++k) config[kPciBar5 + k] = static_cast<uint8_t>(bar5 >> (8 * k));
}

// A machine with a host bridge, an AHCI controller of another vendor, two KTX740s,
// a function of the maker with another class, a function reading vendor 0 and a
// foreign AHCI controller at the very last location.
class ScanTest : public testing::Test {
 protected:
  // Functions are added out of location order, but the scan reports them in location order.
  // 00:1F.2 packs to 0x00FA (0x1F << 3 | 2). The function at 6:0:0 has the AHCI class but reads
  // vendor 0, so FunctionPresent rejects it and it is never listed.
  ScanTest() : machine_(clock_), hw_(&machine_) {
    machine_.AddFunction(PackLocation(0, 0, 0), kOtherVendor, 0x29C0, 0x060000);
    SetBar5(machine_.AddFunction(PackLocation(0, 0x1F, 2), kOtherVendor, 0x2922, 0x010601),
            0xFEBFB00C);  // flag bits stay in the entry
    std::string error;
    EXPECT_TRUE(
        machine_.AddKtx740(PackLocation(2, 0, 0), 0x0740, 0xFEBF0000, sim::ChipOptions{}, &error));
    machine_.AddFunction(PackLocation(3, 0, 0), MakerVendorId, 0x1242, 0x0C0330);
    EXPECT_TRUE(
        machine_.AddKtx740(PackLocation(5, 0, 0), 0x0741, 0xFE7F0000, sim::ChipOptions{}, &error));
    machine_.AddFunction(PackLocation(6, 0, 0), 0x0000, 0x0740, 0x010601);
    SetBar5(machine_.AddFunction(0xFFFF, kOtherVendor, 0x2923, 0x010601), 0xFEBFC000);
    // Opened only after every function has been added.
    machine_.Open();
    surface_.filters.vendor_text = "1CE5";  // as the window starts: MakerVendorId
  }

  // Clearing the log first means the requests the tests inspect belong to this walk alone.
  int Scan() {
    machine_.ClearRequests();
    return ScanControllers(hw_, surface_, list_);
  }

  VirtualClock clock_;
  sim::Machine machine_;
  HwAccess hw_;
  RecordingSurface surface_;
  ControllerList list_;
};

TEST_F(ScanTest, Filters) {
  const std::string host = "Bus00, Dev00, Fun00, VID8086, DID29C0";
  const std::string ahci = "Bus00, Dev1F, Fun02, VID8086, DID2922";
  const std::string first = "Bus02, Dev00, Fun00, VID1CE5, DID0740";
  const std::string usb = "Bus03, Dev00, Fun00, VID1CE5, DID1242";
  const std::string second = "Bus05, Dev00, Fun00, VID1CE5, DID0741";
  const std::string last = "BusFF, Dev1F, Fun07, VID8086, DID2923";
  struct Case {
    bool vendor_checked;
    const char* vendor;
    bool class_checked;
    const char* class_text;
    Strings labels;
  };
  // "11CE5" keeps its low 16 bits, 0x1CE5, so it still matches. "12345" becomes 0x2345, which
  // nothing has. The class code is the configuration dword shifted right 8, so bits 24-31 are
  // always 0 and a class filter using them matches nothing. An unchecked box is not converted at
  // all, so its "0x" does not throw.
  const Case cases[] = {
      {true, "1CE5", true, "010601", {first, second}},
      {true, "0x1ce5", true, "0x010601", {first, second}},
      {true, " 1ce5 ", true, "10601", {first, second}},
      {false, "0x", false, "0x", {host, ahci, first, usb, second, last}},
      {true, "", true, "", {host, ahci, first, usb, second, last}},
      {true, "", true, "010601", {ahci, first, second, last}},
      {true, "xyz", true, "010601", {ahci, first, second, last}},  // 'xyz' converts to 0
      {true, "1CE5", true, "", {first, usb, second}},
      {true, "1CE5", false, "010601", {first, usb, second}},
      {true, "8086", true, "060000", {host}},
      {true, "11CE5", true, "010601", {first, second}},  // the vendor keeps 16 bits
      {true, "12345", true, "", {}},                     // vendor 0x2345
      {true, "1CE5", true, "0x01010601", {}},            // bits 24-31 never match
      {true, "0", true, "0C0330", {usb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("vendor '") + c.vendor + "' " + (c.vendor_checked ? "on" : "off") +
                 ", class '" + c.class_text + "' " + (c.class_checked ? "on" : "off"));
    surface_.filters = {c.vendor_checked, c.vendor, c.class_checked, c.class_text};
    // A stale item shows that the combo box is emptied before the new labels go in.
    surface_.controllers = {"from an earlier scan"};
    // This test checks no requests, so none are recorded.
    machine_.set_recording(false);
    const int found = Scan();
    EXPECT_EQ(found, static_cast<int>(c.labels.size()));
    EXPECT_EQ(surface_.controllers, c.labels);
    // The first item is selected when anything is listed, and none is selected (-1) when nothing
    // is.
    EXPECT_EQ(surface_.selected, c.labels.empty() ? -1 : 0);
    EXPECT_TRUE(surface_.messages.empty());
    for (int i = 0; i < found; ++i) {
      EXPECT_EQ(ControllerLabel(list_.entries[i]), c.labels[i]);
    }
  }
}

TEST_F(ScanTest, EntriesHoldWhatWasRead) {
  // No vendor filter and the AHCI class: the function reading vendor 0 still drops out, leaving
  // four entries.
  surface_.filters = {true, "", true, "010601"};
  ASSERT_EQ(Scan(), 4);
  struct Expected {
    uint16_t bus, device, function, location, vendor, device_id;
    uint32_t class_code, bar5;
  };
  // BAR5 is kept exactly as read, including the low flag bits of 0xFEBFB00C.
  const Expected expected[] = {
      {0x00, 0x1F, 2, 0x00FA, 0x8086, 0x2922, 0x010601, 0xFEBFB00C},
      {0x02, 0x00, 0, 0x0200, MakerVendorId, 0x0740, 0x010601, 0xFEBF0000},
      {0x05, 0x00, 0, 0x0500, MakerVendorId, 0x0741, 0x010601, 0xFE7F0000},
      {0xFF, 0x1F, 7, 0xFFFF, 0x8086, 0x2923, 0x010601, 0xFEBFC000},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const ControllerEntry& e = list_.entries[i];
    EXPECT_EQ(e.bus, expected[i].bus);
    EXPECT_EQ(e.device, expected[i].device);
    EXPECT_EQ(e.function, expected[i].function);
    EXPECT_EQ(e.location, expected[i].location);
    EXPECT_EQ(e.vendorId, expected[i].vendor);
    EXPECT_EQ(e.deviceId, expected[i].device_id);
    EXPECT_EQ(e.classCode, expected[i].class_code);
    EXPECT_EQ(e.bar5, expected[i].bar5);
  }
  // count is the caller's to store.
  EXPECT_EQ(list_.count, 0);
}

// The walk visits all 65536 locations once, in order, with the three reads at each
// and the BAR5 read at each listed one; nothing is cached or skipped.
TEST_F(ScanTest, RequestSequence) {
  // The default filters list only the two KTX740s, so just 0x0200 and 0x0500 get the extra BAR5
  // read.
  ASSERT_EQ(Scan(), 2);
  // Kind, port, value written (the configuration address) and width of each request.
  struct Step {
    sim::Request::Kind kind;
    uint32_t port;
    uint32_t written;
    uint8_t width;
    bool operator==(const Step& o) const {
      return kind == o.kind && port == o.port && written == o.written && width == o.width;
    }
  };
  std::vector<Step> expected;
  // Six requests per location, plus two BAR5 reads of two requests each.
  expected.reserve(kLocations * kRequestsPerLocation + 4);
  // Each configuration read is an address write to kPciAddressPort followed by a data read from
  // `port` of `width` bytes.
  auto read = [&](uint16_t location, uint8_t reg, uint16_t port, uint8_t width) {
    expected.push_back(
        {sim::Request::kPortWrite, kPciAddressPort, ConfigAddress(location, reg), 4});
    expected.push_back({sim::Request::kPortRead, port, 0, width});
  };
  for (int walked = 0; walked < kLocations; ++walked) {
    const auto location = static_cast<uint16_t>(walked);
    read(location, kPciVendorId, 0xCFC, 2);
    // The device ID is the upper word of the same dword, so its address matches the vendor read's
    // and the data comes from 0xCFE.
    read(location, kPciDeviceId, 0xCFE, 2);
    read(location, kPciClassRevision, 0xCFC, 4);
    if (location == 0x0200 || location == 0x0500) read(location, kPciBar5, 0xCFC, 4);
  }
  const std::vector<sim::Request>& requests = machine_.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const sim::Request& r = requests[i];
    // Values read are left out of the comparison: the listed strings below check them.
    const Step actual{r.kind, r.address, r.kind == sim::Request::kPortWrite ? r.value : 0, r.width};
    ASSERT_TRUE(actual == expected[i]) << "request " << i << ": " << r.ToString();
  }
  // One listed location in full, values included.
  const size_t at = 0x0200 * kRequestsPerLocation;
  Strings listed;
  for (size_t i = at; i < at + 8; ++i) listed.push_back(requests[i].ToString());
  EXPECT_EQ(listed, (Strings{"out cf8 80020000/4", "in cfc/2 = 1ce5", "out cf8 80020000/4",
                             "in cfe/2 = 0740", "out cf8 80020008/4", "in cfc/4 = 01060101",
                             "out cf8 80020024/4", "in cfc/4 = febf0000"}));
}

TEST_F(ScanTest, ConversionErrorChangesNothing) {
  // The texts are a bare prefix, a bad digit, more than 32 bits, and a sign after the prefix. The
  // message shows the trimmed text.
  const char* const texts[] = {"0x", "0x12G4", "0x123456789", " 0x-1 "};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    surface_.filters = {true, text, true, "010601"};
    surface_.controllers = {"kept"};
    surface_.selected = 0;
    // A count from an earlier scan must survive a conversion error untouched.
    list_.count = 2;
    try {
      Scan();
      ADD_FAILURE() << "no ConvertError";
    } catch (const ConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + Trim(text) + "' is not a valid integer value");
    }
    EXPECT_EQ(surface_.controllers, Strings{"kept"});
    EXPECT_EQ(surface_.selected, 0);
    EXPECT_EQ(list_.count, 2);
    // Both boxes are converted before any configuration read is sent.
    EXPECT_TRUE(machine_.requests().empty());
  }
  // The class box too, after a good vendor box.
  surface_.filters = {true, "1CE5", true, "0xZ"};
  EXPECT_THROW(Scan(), ConvertError);
  EXPECT_TRUE(machine_.requests().empty());
}

// A read that fails at a given place: its text in a box, result 0, what was added
// stays, nothing selected, and the walk goes no further.
TEST_F(ScanTest, ReadFailures) {
  struct Case {
    const char* what;
    size_t fail_request;  // SIZE_MAX: use fail_location
    int fail_location;    // every data read there fails
    const char* message;
    Strings labels;  // added before the failure
  };
  // Index of the first request at location 0x0200: +1 is its vendor data read, +3 its device read,
  // +5 its class read, and +6 and +7 its BAR5 address write and data read.
  const size_t first = 0x0200 * kRequestsPerLocation;
  // Location 0x0200 took eight requests rather than six, so every index after it is two further
  // on.
  const size_t second = 0x0500 * kRequestsPerLocation + 2;  // after the first's BAR5 read
  const Case cases[] = {
      {"vendor ID", first + 1, -1, "PciReadW() for VID failed", {}},
      {"device ID", first + 3, -1, "PciReadW() for DID failed", {}},
      {"class code", first + 5, -1, "PciReadD() for Class Code failed", {}},
      {"BAR5", first + 7, -1, "PciReadD() to get BAR5 failed", {}},
      {"address write", first + 6, -1, "PciReadD() to get BAR5 failed", {}},
      {"second controller",
       second + 1,
       -1,
       "PciReadW() for VID failed",
       {"Bus02, Dev00, Fun00, VID1CE5, DID0740"}},
      {"first location", 1, -1, "PciReadW() for VID failed", {}},
      {"last location",
       SIZE_MAX,
       0xFFFF,
       "PciReadW() for VID failed",
       {"Bus02, Dev00, Fun00, VID1CE5, DID0740", "Bus05, Dev00, Fun00, VID1CE5, DID0741"}},
      {"empty location", SIZE_MAX, 0x0123, "PciReadW() for VID failed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults from the previous case are removed so that only this case's fault applies.
    machine_.ClearFaults();
    if (c.fail_request != SIZE_MAX) machine_.FailRequestAt(c.fail_request);
    if (c.fail_location >= 0)
      machine_.FailPortReadAtLocation(static_cast<uint16_t>(c.fail_location));
    surface_.messages.clear();
    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(surface_.messages, Strings{c.message});
    EXPECT_EQ(surface_.controllers, c.labels);
    // Nothing is selected after a failure, even when labels were added before it.
    EXPECT_EQ(surface_.selected, -1);
    ASSERT_FALSE(machine_.requests().empty());
    EXPECT_FALSE(machine_.requests().back().ok) << "the walk went on after the failure";
    if (c.fail_location >= 0) {
      // The address write just before the failed read names register 0 of the failing location, so
      // the walk stopped at that location's vendor read.
      const auto last = machine_.requests().end() - 2;
      EXPECT_EQ(last->value, ConfigAddress(static_cast<uint16_t>(c.fail_location), 0));
    }
  }
}

// Functions of one vendor and class at many locations: the first 64 in location order
// are listed, and the 64th ends the walk without selecting an item.
TEST(ScanLimitTest, SixtyFourEntries) {
  struct Case {
    int present;
    int found;
    int selected;
  };
  // With 63 functions the walk reaches 0xFFFF and selects item 0. Reaching the 64th entry ends the
  // walk and leaves nothing selected.
  const Case cases[] = {{63, 63, 0}, {64, 64, -1}, {65, 64, -1}, {200, 64, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    VirtualClock clock;
    sim::Machine machine(clock);
    std::vector<uint16_t> locations;
    for (int i = 0; i < c.present; ++i) {
      // Spread over buses and functions, added out of order.
      const auto location = static_cast<uint16_t>(0xFFF8 - i * 0x0101);
      locations.insert(locations.begin(), location);
      SetBar5(machine.AddFunction(location, MakerVendorId, static_cast<uint16_t>(i), 0x010601),
              0xF0000000u + static_cast<uint32_t>(i));
    }
    machine.Open();
    HwAccess hw(&machine);
    RecordingSurface surface;
    surface.filters.vendor_text = "1CE5";
    ControllerList list;
    EXPECT_EQ(ScanControllers(hw, surface, list), c.found);
    EXPECT_EQ(surface.selected, c.selected);
    ASSERT_EQ(surface.controllers.size(), static_cast<size_t>(c.found));
    for (int i = 0; i < c.found; ++i) {
      EXPECT_EQ(list.entries[i].location, locations[i]);
      EXPECT_EQ(surface.controllers[i], ControllerLabel(list.entries[i]));
    }
    // The walk stops at the 64th entry's BAR5 read.
    const uint16_t last = c.present >= 64 ? locations[63] : 0xFFFF;
    EXPECT_EQ(machine.requests()[machine.requests().size() - 2].value,
              ConfigAddress(last, c.present >= 64 ? kPciBar5 : kPciClassRevision));
  }
}

TEST(ScanLimitTest, EntriesBeyondCountKeepWhatAnEarlierScanLeft) {
  VirtualClock clock;
  sim::Machine machine(clock);
  for (int i = 0; i < 3; ++i)
    machine.AddFunction(PackLocation(1, i, 0), MakerVendorId, 0x0740, 0x010601);
  machine.Open();
  HwAccess hw(&machine);
  RecordingSurface surface;
  surface.filters.vendor_text = "1CE5";
  ControllerList list;
  ASSERT_EQ(ScanControllers(hw, surface, list), 3);
  // The second scan finds two, overwrites entries 0 and 1, and leaves entry 2 as the first scan
  // wrote it.
  machine.RemoveFunction(PackLocation(1, 0, 0));
  ASSERT_EQ(ScanControllers(hw, surface, list), 2);
  EXPECT_EQ(list.entries[0].location, PackLocation(1, 1, 0));
  EXPECT_EQ(list.entries[2].location, PackLocation(1, 2, 0));  // stale, beyond the count
}

TEST(FlashRefusalTest, OnlyAKtx740WithAUsableBar5IsDriven) {
  struct Case {
    uint16_t vendor;
    uint32_t class_code;
    uint32_t bar5;
    const char* refusal;
  } cases[] = {
      {MakerVendorId, 0x010601, 0xFEBF0000, ""},
      {MakerVendorId, 0x010601, 0x00001000, ""},
      {MakerVendorId, 0x010601, 0xFFFFF000, ""},
      {0x8086, 0x010601, 0xFEBFB000, "not a KTX740 (vendor 8086, class 010601)"},
      {MakerVendorId, 0x0C0330, 0xFE900000, "not a KTX740 (vendor 1CE5, class 0C0330)"},
      {MakerVendorId, 0x010601, 0x00000000, "no usable BAR5 (00000000)"},  // unassigned
      {MakerVendorId, 0x010601, 0x0000E001, "no usable BAR5 (0000E001)"},  // I/O ports
      {MakerVendorId, 0x010601, 0xFFFFFFFF, "no usable BAR5 (FFFFFFFF)"},  // no function
      {MakerVendorId, 0x010601, 0xFEBF0008, "no usable BAR5 (FEBF0008)"},  // prefetchable
      {MakerVendorId, 0x010601, 0xFEBF0004, "no usable BAR5 (FEBF0004)"},  // 64-bit type
      {MakerVendorId, 0x010601, 0xFFFFFF40, "no usable BAR5 (FFFFFF40)"},  // registers past 4 GiB
      {MakerVendorId, 0x010601, 0xFFFFFF30, ""},  // data register ends at 4 GiB
  };
  for (const Case& c : cases) {
    ControllerEntry entry;
    entry.vendorId = c.vendor;
    entry.classCode = c.class_code;
    entry.bar5 = c.bar5;
    EXPECT_EQ(FlashRefusal(entry), c.refusal) << std::hex << c.vendor << " " << c.bar5;
  }
}

}  // namespace
}  // namespace ktx
