#include "hw/backend_linux.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"

namespace ktx {
namespace {

// Virtual time that counts how often the backend asks for it.
class CountingClock : public VirtualClock {
 public:
  uint64_t NowUs() override {
    ++reads_;
    return VirtualClock::NowUs();
  }
  uint64_t reads() const { return reads_; }

 private:
  uint64_t reads_ = 0;
};

namespace fs = std::filesystem;

// A sysfs tree in a temporary directory: config files of given bytes, resource
// files, resourceN files (plain files, which map like the real ones), a /dev/mem
// stand-in.
class LinuxBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ktx740-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bus/pci/devices");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Device(const std::string& name) { return root_ / "bus/pci/devices" / name; }

  // `bytes` written into 02:00.0's configuration space at `offset`, as setpci does:
  // the kernel's resource file stays as it was.
  void SetConfig(std::streamoff offset, const std::vector<uint8_t>& bytes) {
    std::fstream config(Device("0000:02:00.0") / "config",
                        std::ios::in | std::ios::out | std::ios::binary);
    config.seekp(offset);
    config.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
  }

  static void Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
  }
  static std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
  }

  // A function whose config file holds `size` bytes: vendor, device, command (memory
  // and bus master on), class, BAR5, the rest a counting pattern.
  void AddFunction(const std::string& name, uint16_t vendor, uint16_t device, uint32_t class_code,
                   uint32_t bar5, size_t size = 256) {
    std::vector<uint8_t> config(size);
    for (size_t i = 0; i < size; ++i) config[i] = static_cast<uint8_t>(i);
    auto put = [&](size_t offset, uint32_t value, int bytes) {
      for (int i = 0; i < bytes && offset + i < size; ++i)
        config[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0x00, vendor, 2);
    put(0x02, device, 2);
    put(0x04, 0x0006, 2);
    put(0x08, class_code << 8 | 0x01, 4);
    put(0x24, bar5, 4);
    fs::create_directories(Device(name));
    Write(Device(name) / "config", config);
  }

  fs::path root_;
};

TEST_F(LinuxBackendTest, ConfigurationReads) {
  AddFunction("0000:00:00.0", 0x8086, 0x0D57, 0x060000, 0);
  AddFunction("0000:03:1f.7", 0x1CE5, 0x0740, 0x010601, 0xFEBF0000);
  AddFunction("0000:04:00.0", 0x1AF4, 0x1045, 0x00FFFF, 0, 64);  // as a non-root user reads it
  LinuxBackend backend(root_.string());
  ASSERT_TRUE(backend.Open()) << backend.last_error();
  HwAccess hw(&backend);

  struct Case {
    uint16_t location;
    uint8_t reg;
    int width;
    uint32_t value;
  };
  const Case cases[] = {
      {0x0000, 0x00, 2, 0x8086},
      {0x0000, 0x02, 2, 0x0D57},
      {0x0000, 0x08, 4, 0x06000001},
      {0x0000, 0x0B, 1, 0x06},
      {PackLocation(3, 0x1F, 7), 0x00, 2, 0x1CE5},
      {PackLocation(3, 0x1F, 7), 0x24, 4, 0xFEBF0000},
      {PackLocation(3, 0x1F, 7), 0x26, 2, 0xFEBF},
      {PackLocation(3, 0x1F, 7), 0x27, 1, 0xFE},
      {PackLocation(3, 0x1F, 7), 0x3B, 4, 0x3B3A3938},  // the double word at 0x38
      {PackLocation(3, 0x1F, 7), 0xFF, 1, 0xFF},
      {PackLocation(3, 0x1F, 7), 0xFC, 4, 0xFFFEFDFC},
      {PackLocation(3, 0x1E, 7), 0x00, 2, 0xFFFF},  // no such function
      {PackLocation(3, 0x1E, 7), 0x08, 4, 0xFFFFFFFF},
      {0x0001, 0x00, 2, 0xFFFF},
      {0xFFFF, 0x00, 4, 0xFFFFFFFF},
      {PackLocation(4, 0, 0), 0x3C, 4, 0x3F3E3D3C},  // the last readable double word
      {PackLocation(4, 0, 0), 0x40, 4, 0xFFFFFFFF},  // beyond the readable bytes
      {PackLocation(4, 0, 0), 0x24, 4, 0x00000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "location " << c.location << " register "
                                    << int(c.reg) << " width " << c.width);
    uint32_t value = 0x5A5A5A5A;
    if (c.width == 1) {
      uint8_t byte = 0;
      ASSERT_TRUE(hw.PciReadB(c.location, c.reg, &byte));
      value = byte;
    } else if (c.width == 2) {
      uint16_t word = 0;
      ASSERT_TRUE(hw.PciReadW(c.location, c.reg, &word));
      value = word;
    } else {
      ASSERT_TRUE(hw.PciReadD(c.location, c.reg, &value));
    }
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(LinuxBackendTest, PortsOtherThanTheConfigurationPortsFail) {
  AddFunction("0000:00:00.0", 0x8086, 0x0D57, 0x060000, 0);
  LinuxBackend backend(root_.string());
  ASSERT_TRUE(backend.Open());
  uint32_t value = 0;

  EXPECT_FALSE(backend.PortRead(0xCFC, &value, 4));  // nothing latched yet
  EXPECT_EQ(backend.last_error(),
            "configuration data port read while 0xCF8 holds 0x00000000 (enable bit clear)");
  EXPECT_TRUE(backend.PortWrite(0xCF8, 0x00000008, 4));
  EXPECT_FALSE(backend.PortRead(0xCFC, &value, 4));
  EXPECT_EQ(backend.last_error(),
            "configuration data port read while 0xCF8 holds 0x00000008 (enable bit clear)");

  ASSERT_TRUE(backend.PortWrite(0xCF8, 0x80000008, 4));
  ASSERT_TRUE(backend.PortRead(0xCF8, &value, 4));
  EXPECT_EQ(value, 0x80000008u);
  ASSERT_TRUE(backend.PortRead(0xCFD, &value, 2));
  EXPECT_EQ(value, 0x0000u);  // class 060000: bytes 9 and 10

  struct Case {
    bool write;
    uint16_t port;
    uint8_t width;
    const char* error;
  };
  const Case cases[] = {
      {true, 0xCF8, 1,
       "cannot write port 0x0CF8, width 1: the Linux backend serves only the "
       "configuration address port 0xCF8, width 4"},
      {true, 0xCFC, 4,
       "cannot write port 0x0CFC, width 4: the Linux backend serves only the "
       "configuration address port 0xCF8, width 4"},
      {true, 0x80, 1,
       "cannot write port 0x0080, width 1: the Linux backend serves only the "
       "configuration address port 0xCF8, width 4"},
      {false, 0x80, 1,
       "cannot read port 0x0080, width 1: the Linux backend serves only the "
       "configuration ports 0xCF8 and 0xCFC-0xCFF"},
      {false, 0xCFF, 2,
       "cannot read port 0x0CFF, width 2: the Linux backend serves only the "
       "configuration ports 0xCF8 and 0xCFC-0xCFF"},
      {false, 0xCFE, 4,
       "cannot read port 0x0CFE, width 4: the Linux backend serves only the "
       "configuration ports 0xCF8 and 0xCFC-0xCFF"},
      {false, 0xCFC, 3,
       "cannot read port 0x0CFC, width 3: the Linux backend serves only the "
       "configuration ports 0xCF8 and 0xCFC-0xCFF"},
      {false, 0xD00, 1,
       "cannot read port 0x0D00, width 1: the Linux backend serves only the "
       "configuration ports 0xCF8 and 0xCFC-0xCFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.write ? "write " : "read ") << std::hex << c.port << "/" << int(c.width));
    EXPECT_FALSE(c.write ? backend.PortWrite(c.port, 0x80000000, c.width)
                         : backend.PortRead(c.port, &value, c.width));
    EXPECT_EQ(backend.last_error(), c.error);
  }
  // A refused write leaves the latched address alone.
  ASSERT_TRUE(backend.PortRead(0xCF8, &value, 4));
  EXPECT_EQ(value, 0x80000008u);
}

TEST_F(LinuxBackendTest, ClosedBackendFailsEveryPrimitive) {
  AddFunction("0000:00:00.0", 0x8086, 0x0D57, 0x060000, 0);
  LinuxBackend backend(root_.string());
  uint32_t value = 7;
  PhysMapRecord record;
  record.length = 4;
  EXPECT_FALSE(backend.IsOpen());
  EXPECT_FALSE(backend.PortWrite(0xCF8, 0x80000000, 4));
  EXPECT_FALSE(backend.PortRead(0xCFC, &value, 4));
  EXPECT_EQ(backend.MapPhysical(&record), 0u);
  EXPECT_EQ(value, 7u);
  ASSERT_TRUE(backend.Open());
  EXPECT_TRUE(backend.IsOpen());
  backend.Close();
  EXPECT_FALSE(backend.PortWrite(0xCF8, 0x80000000, 4));
  EXPECT_EQ(backend.last_error(), "the Linux backend is closed");
}

TEST_F(LinuxBackendTest, OpenWithoutPciBusFails) {
  LinuxBackend backend((root_ / "nothing").string());
  EXPECT_FALSE(backend.Open());
  EXPECT_EQ(backend.last_error(), "cannot open " + (root_ / "nothing/bus/pci/devices").string() +
                                      ": No such file or directory (no PCI bus in sysfs; is /sys "
                                      "mounted?)");
}

// Configuration bytes come from the kernel on every read. Which functions exist is
// read from the devices folder once per pass over the bus (a read below the last
// location starts a new pass), and again when a lookup of a listed function finds
// the list older than kBusTrustUs; a function's config file is opened again whenever
// the latch names another function, and at the latest after kLookupTrustUs.
TEST_F(LinuxBackendTest, NothingIsCachedBetweenListings) {
  CountingClock clock;
  AddFunction("0000:00:00.0", 0x8086, 0x0D57, 0x060000, 0);
  AddFunction("0000:0c:00.0", 0x1CE5, 0x0740, 0x010601, 0);
  LinuxBackend backend(root_.string(), "/nonexistent/mem", clock);
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  const uint16_t fresh = PackLocation(5, 0, 0);
  uint16_t vendor = 0;

  ASSERT_TRUE(hw.PciReadW(fresh, kPciVendorId, &vendor));
  EXPECT_EQ(vendor, 0xFFFF);
  AddFunction("0000:05:00.0", 0x1CE5, 0x0740, 0x010601, 0);
  // The same pass, further up: the folder is not read again.
  ASSERT_TRUE(hw.PciReadW(fresh, kPciVendorId, &vendor));
  EXPECT_EQ(vendor, 0xFFFF);
  ASSERT_TRUE(hw.PciReadW(PackLocation(6, 0, 0), kPciVendorId, &vendor));
  ASSERT_TRUE(hw.PciReadW(fresh, kPciVendorId, &vendor));  // below: a new pass
  EXPECT_EQ(vendor, 0x1CE5);

  // Values change under an open config file: the next read sees them.
  AddFunction("0000:05:00.0", 0x1CE5, 0x0741, 0x010601, 0);
  uint16_t device = 0;
  ASSERT_TRUE(hw.PciReadW(fresh, kPciDeviceId, &device));
  EXPECT_EQ(device, 0x0741);

  // The function goes away; the same latch keeps reading it only within the window.
  fs::remove_all(Device("0000:05:00.0"));
  clock.Advance(LinuxBackend::kLookupTrustUs);
  ASSERT_TRUE(hw.PciReadW(fresh, kPciVendorId, &vendor));
  EXPECT_EQ(vendor, 0xFFFF);
  // And comes back at the same place: seen once the window has passed.
  AddFunction("0000:05:00.0", 0x1CE5, 0x0742, 0x010601, 0);
  clock.Advance(LinuxBackend::kLookupTrustUs);
  ASSERT_TRUE(hw.PciReadW(fresh, kPciDeviceId, &device));
  EXPECT_EQ(device, 0x0742);

  // Functions that appear above the last location read: at locations the pass's list
  // holds as empty the same pass does not look (no clock read, no call into the
  // kernel), however long ago the list was read; it sees them once a lookup of a
  // listed function finds the list older than kBusTrustUs.
  AddFunction("0000:07:00.0", 0x1CE5, 0x0743, 0x010601, 0);
  AddFunction("0000:08:00.0", 0x1CE5, 0x0744, 0x010601, 0);
  AddFunction("0000:0d:00.0", 0x1CE5, 0x0745, 0x010601, 0);
  ASSERT_TRUE(hw.PciReadW(PackLocation(7, 0, 0), kPciVendorId, &vendor));
  EXPECT_EQ(vendor, 0xFFFF);
  clock.Advance(LinuxBackend::kBusTrustUs);
  const uint64_t clock_reads = clock.reads();
  ASSERT_TRUE(hw.PciReadW(PackLocation(8, 0, 0), kPciDeviceId, &device));
  EXPECT_EQ(device, 0xFFFF);
  EXPECT_EQ(clock.reads(), clock_reads);
  ASSERT_TRUE(hw.PciReadW(PackLocation(0x0c, 0, 0), kPciVendorId, &vendor));
  EXPECT_EQ(vendor, 0x1CE5);
  ASSERT_TRUE(hw.PciReadW(PackLocation(0x0d, 0, 0), kPciDeviceId, &device));
  EXPECT_EQ(device, 0x0745);
}

// A device that appears between two listings is in the second, and one that goes is
// not, with no time passing in between.
TEST_F(LinuxBackendTest, EachListingSeesTheBusAnew) {
  VirtualClock clock;
  AddFunction("0000:00:00.0", 0x8086, 0x0D57, 0x060000, 0);
  AddFunction("0000:03:00.0", 0x1CE5, 0x0740, 0x010601, 0xFEBF0000);
  LinuxBackend backend(root_.string(), "/nonexistent/mem", clock);
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  RecordingSurface surface;
  surface.filters = {true, "", true, ""};  // every function
  ControllerList list;

  ASSERT_EQ(ScanControllers(hw, surface, list), 2);
  AddFunction("0000:0a:00.0", 0x1CE5, 0x0740, 0x010601, 0xFE7F0000);
  fs::remove_all(Device("0000:03:00.0"));
  ASSERT_EQ(ScanControllers(hw, surface, list), 2);
  EXPECT_EQ(list.entries[0].location, 0x0000);
  EXPECT_EQ(list.entries[1].location, PackLocation(0x0a, 0, 0));
  EXPECT_TRUE(surface.messages.empty());
}

// A BAR5 of 8 KiB at 0xFEBF0000 whose resource5 file holds a word pattern.
class LinuxBackendMapTest : public LinuxBackendTest {
 protected:
  void SetUp() override {
    LinuxBackendTest::SetUp();
    AddFunction("0000:00:00.0", 0x8086, 0x0D57, 0x060000, 0);
    WriteText(Device("0000:00:00.0") / "resource",
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    AddFunction("0000:02:00.0", 0x1CE5, 0x0740, 0x010601, 0xFEBF0000);
    WriteText(Device("0000:02:00.0") / "resource",
              "0x000000000000c000 0x000000000000c007 0x0000000000040101\n"  // I/O BAR0
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x00000000febf0000 0x00000000febf1fff 0x0000000000040200\n"  // BAR5
              "0x00000000fe000000 0x00000000fe00ffff 0x0000000000046200\n"  // expansion ROM
              "0x00000000fd000000 0x00000000fdffffff 0x0000000000000200\n");
    std::vector<uint8_t> bar(0x2000);
    for (size_t i = 0; i < bar.size(); ++i) bar[i] = static_cast<uint8_t>(i * 7);
    Write(Device("0000:02:00.0") / "resource5", bar);
    // A small BAR that does not start on a page: resource0 begins at its page.
    AddFunction("0000:03:00.0", 0x1AF4, 0x1042, 0x018000, 0);
    WriteText(Device("0000:03:00.0") / "resource",
              "0x00000000fea01800 0x00000000fea01fff 0x0000000000040200\n");
    std::vector<uint8_t> small(0x1000);
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i >> 4);
    Write(Device("0000:03:00.0") / "resource0", small);
    // The /dev/mem stand-in: 3 pages, each byte its page number.
    std::vector<uint8_t> mem(3 * 4096);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(0xA0 + i / 4096);
    Write(root_ / "mem", mem);
  }

  static constexpr uint32_t kBar5Base = 0xFEBF0000;

  // The word at `offset` of resource5 as the setup wrote it.
  static uint32_t Bar5Word(uint32_t offset) {
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<uint8_t>((offset + i) * 7);
    return word;
  }
};

TEST_F(LinuxBackendMapTest, WordsReachTheRightFile) {
  LinuxBackend backend(root_.string(), (root_ / "mem").string());
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  struct Case {
    uint32_t physical;
    uint32_t value;
  };
  const Case cases[] = {
      {0xFEBF0000, Bar5Word(0)},      {0xFEBF00B4, Bar5Word(0xB4)},
      {0xFEBF1FFC, Bar5Word(0x1FFC)}, {0xFEBF0002, Bar5Word(2)},  // not word aligned
      {0xFEA01800, 0x80808080},                                   // resource0 offset 0x800
      {0xFEA01FFC, 0xFFFFFFFF},                                   // offset 0xFFC
      {0x00001004, 0xA1A1A1A1},                                   // in no BAR: /dev/mem
      {0x00002FFC, 0xA2A2A2A2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "physical " << c.physical);
    uint32_t value = 0;
    EXPECT_TRUE(hw.GetPhyMem(c.physical, &value)) << backend.last_error();
    EXPECT_EQ(value, c.value);
  }
}

// Only memory BARs 0-5 lead to a resourceN file; everything else goes to /dev/mem.
TEST_F(LinuxBackendMapTest, AddressesOutsideMemoryBarsGoToDevMem) {
  const std::string devmem = (root_ / "missing-mem").string();
  LinuxBackend backend(root_.string(), devmem);
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  const uint32_t cases[] = {
      0x0000C000,  // inside an I/O BAR's range
      0xFE000000,  // the expansion ROM (resource line 6)
      0xFD000000,  // a resource line beyond the six BARs
      0xFEBF1FFE,  // runs past the end of BAR5
      0xFEA017FC,  // just before the small BAR
  };
  for (const uint32_t physical : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "physical " << physical);
    uint32_t value = 0x12345678;
    EXPECT_FALSE(hw.GetPhyMem(physical, &value));
    EXPECT_EQ(value, 0x12345678u);
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", physical);
    EXPECT_EQ(backend.last_error(), std::string("cannot map physical address ") + address +
                                        " through " + devmem +
                                        ": No such file or directory. The address lies in no PCI "
                                        "memory BAR, and this kernel has no " +
                                        devmem + ".");
  }
}

TEST_F(LinuxBackendMapTest, StoresReachTheFileAndUnmapClearsTheRecord) {
  LinuxBackend backend(root_.string(), (root_ / "mem").string());
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  ASSERT_TRUE(hw.SetPhyMem(0xFEBF00B4, 0x050880FF));
  const std::vector<uint8_t> bar = ReadBytes(Device("0000:02:00.0") / "resource5");
  EXPECT_EQ(bar[0xB4], 0xFF);
  EXPECT_EQ(bar[0xB5], 0x80);
  EXPECT_EQ(bar[0xB6], 0x08);
  EXPECT_EQ(bar[0xB7], 0x05);
  EXPECT_EQ(bar[0xB8], static_cast<uint8_t>(0xB8 * 7));

  PhysMapRecord record;
  record.length = 4;
  record.physical = 0xFEBF00B4;
  const uintptr_t mapped = backend.MapPhysical(&record);
  ASSERT_NE(mapped, 0u);
  EXPECT_EQ(record.mapped, mapped);
  EXPECT_EQ(backend.Load32(mapped), 0x050880FFu);
  EXPECT_TRUE(backend.UnmapPhysical(&record));
  EXPECT_EQ(record.mapped, 0u);
  EXPECT_FALSE(backend.UnmapPhysical(&record));
  EXPECT_EQ(backend.last_error(), "unmap of a record that holds no mapping");
}

// Where the BARs lie is read again with the rest of the bus: a BAR that moved is not
// followed to its old place once a new pass has begun, an action has started or
// ended, or kBarCheckMappings mappings have been made; no clock decides it.
TEST_F(LinuxBackendMapTest, MovedBarIsNoticed) {
  CountingClock clock;
  LinuxBackend backend(root_.string(), (root_ / "missing-mem").string(), clock);
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  const auto move_bar5 = [&](const std::string& line) {
    std::string table;
    for (int bar = 0; bar < 5; ++bar) {
      table += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    }
    WriteText(Device("0000:02:00.0") / "resource", table + line);
  };
  const std::string gone = "cannot map physical address 0xFEBF0000 through " +
                           (root_ / "missing-mem").string() +
                           ": No such file or directory. The address lies in no PCI memory BAR, "
                           "and this kernel has no " +
                           (root_ / "missing-mem").string() + ".";
  uint32_t value = 0;
  uint16_t vendor = 0;

  // Moved after a pass over the bus has begun: the next pass sees it.
  ASSERT_TRUE(hw.PciReadW(PackLocation(3, 0, 0), kPciVendorId, &vendor));
  ASSERT_TRUE(hw.GetPhyMem(0xFEBF0000, &value));
  move_bar5("0x00000000fec00000 0x00000000fec01fff 0x0000000000040200\n");
  ASSERT_TRUE(hw.PciReadW(0x0000, kPciVendorId, &vendor));
  value = 0x12345678;
  EXPECT_FALSE(hw.GetPhyMem(0xFEBF0000, &value));
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_EQ(backend.last_error(), gone);
  ASSERT_TRUE(hw.GetPhyMem(0xFEC00004, &value)) << backend.last_error();
  EXPECT_EQ(value, Bar5Word(4));

  // Moved back with no pass in between: time alone changes nothing; the mapping that
  // ends a count of kBarCheckMappings sees it.
  move_bar5("0x00000000febf0000 0x00000000febf1fff 0x0000000000040200\n");
  clock.Advance(10 * LinuxBackend::kBusTrustUs);
  const uint64_t clock_reads = clock.reads();
  int followed = 0;
  while (hw.GetPhyMem(0xFEC00004, &value) && followed <= int{LinuxBackend::kBarCheckMappings}) {
    ++followed;
  }
  EXPECT_GT(followed, 0);
  EXPECT_LT(followed, int{LinuxBackend::kBarCheckMappings});
  EXPECT_EQ(clock.reads(), clock_reads);
  ASSERT_TRUE(hw.GetPhyMem(0xFEBF0008, &value)) << backend.last_error();
  EXPECT_EQ(value, Bar5Word(8));

  // Moved again: an action's confinement, begun and ended, reads the table anew.
  move_bar5("0x00000000fec00000 0x00000000fec01fff 0x0000000000040200\n");
  ASSERT_TRUE(hw.GetPhyMem(0xFEBF0008, &value));
  backend.Confine(PackLocation(2, 0, 0));
  backend.Unconfine();
  EXPECT_FALSE(hw.GetPhyMem(0xFEBF0008, &value));
  ASSERT_TRUE(hw.GetPhyMem(0xFEC00004, &value)) << backend.last_error();
}

// The pages of resourceN stay mapped from the first access to Close; the unmap of
// each access gives nothing back.
TEST_F(LinuxBackendMapTest, ResourcePagesAreKeptUntilClose) {
  const std::string resource5 = (Device("0000:02:00.0") / "resource5").string();
  const auto mapped_pages = [&] {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
      if (line.size() >= resource5.size() &&
          line.compare(line.size() - resource5.size(), resource5.size(), resource5) == 0) {
        ++count;
      }
    }
    return count;
  };
  LinuxBackend backend(root_.string(), (root_ / "mem").string());
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  uint32_t value = 0;
  EXPECT_EQ(mapped_pages(), 0);
  for (const uint32_t offset : {0xB4u, 0xC0u, 0xCCu, 0xB4u}) {
    ASSERT_TRUE(hw.SetPhyMem(kBar5Base + offset, offset));
    ASSERT_TRUE(hw.GetPhyMem(kBar5Base + offset, &value));
    EXPECT_EQ(value, offset);
  }
  EXPECT_EQ(mapped_pages(), 1);
  ASSERT_TRUE(hw.GetPhyMem(kBar5Base + 0x1000, &value));  // BAR5's second page
  EXPECT_EQ(mapped_pages(), 2);
  backend.Close();
  EXPECT_EQ(mapped_pages(), 0);
  EXPECT_EQ(ReadBytes(resource5)[0xCC], 0xCC) << "the stores reached the file";
}

// After the first mapping of a BAR, a word inside it is served from the kept pages with
// no map request; never a word beyond the BAR (a BAR under a page shares its page with
// what lies around it), nor after what could have moved the BAR or ended the mapping.
TEST_F(LinuxBackendMapTest, KeptPagesServeOnlyTheirBar) {
  const std::string missing = (root_ / "missing-mem").string();
  const auto through_devmem = [&](const char* address) {
    return std::string("cannot map physical address ") + address + " through " + missing +
           ": No such file or directory. The address lies in no PCI memory BAR, and this "
           "kernel has no " +
           missing + ".";
  };
  LinuxBackend backend(root_.string(), missing);
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  uint32_t value = 0;
  ASSERT_TRUE(hw.GetPhyMem(0xFEA01800, &value)) << backend.last_error();
  EXPECT_EQ(value, 0x80808080u);
  ASSERT_TRUE(hw.GetPhyMem(0xFEA01FFC, &value)) << backend.last_error();
  EXPECT_EQ(value, 0xFFFFFFFFu);
  for (const char* address : {"0xFEA017FC", "0xFEA01FFE"}) {
    EXPECT_FALSE(hw.GetPhyMem(static_cast<uint32_t>(std::stoul(address, nullptr, 16)), &value))
        << address;
    EXPECT_EQ(backend.last_error(), through_devmem(address));
  }

  // A confinement to another function: the pages of 03:00.0 serve nothing.
  backend.Confine(PackLocation(2, 0, 0));
  EXPECT_FALSE(hw.GetPhyMem(0xFEA01800, &value));
  EXPECT_EQ(backend.last_error(),
            "cannot map physical address 0xFEA01800: it lies outside BAR5 of 0000:02:00.0 "
            "(0xFEBF0000-0xFEBF1FFF), the only registers a flash action on it touches");
  ASSERT_TRUE(hw.GetPhyMem(kBar5Base + 0xCC, &value)) << backend.last_error();
  backend.Unconfine();
  backend.Confine(PackLocation(3, 0, 0));
  EXPECT_FALSE(hw.GetPhyMem(kBar5Base + 0xCC, &value));
  EXPECT_EQ(backend.last_error(),
            "BAR5 of 0000:03:00.0 is not a memory BAR the kernel has placed: its registers are "
            "not touched");
  backend.Unconfine();

  ASSERT_TRUE(hw.SetPhyMem(kBar5Base + 0xCC, 0x0BADF00D)) << backend.last_error();
  backend.Close();
  EXPECT_FALSE(hw.GetPhyMem(kBar5Base + 0xCC, &value));
  EXPECT_FALSE(hw.SetPhyMem(kBar5Base + 0xCC, 1));
  EXPECT_EQ(ReadBytes(Device("0000:02:00.0") / "resource5")[0xCC], 0x0D);
}

// A resourceN shorter than the pages an access needs is refused before the mapping,
// instead of faulting on the access; a last page the file only begins is mapped (the
// kernel's own resource files of BARs under a page are like that).
TEST_F(LinuxBackendMapTest, ShortResourceFileIsRefused) {
  const fs::path resource5 = Device("0000:02:00.0") / "resource5";
  struct Case {
    uintmax_t file_size;
    uint32_t physical;
    std::string error;  // empty: the access works
  };
  const Case cases[] = {
      {0x1000 + 100, 0xFEBF1FFC, ""},
      {0x1000, 0xFEBF0FFC, ""},
      {0x1000, 0xFEBF1000,
       "cannot map physical address 0xFEBF1000 through " + resource5.string() +
           ": the file holds 4096 bytes, the mapping needs 8192"},
      {0, 0xFEBF00CC,
       "cannot map physical address 0xFEBF00CC through " + resource5.string() +
           ": the file holds 0 bytes, the mapping needs 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.file_size << " bytes, " << c.physical);
    fs::resize_file(resource5, c.file_size);
    LinuxBackend backend(root_.string(), (root_ / "mem").string());
    ASSERT_TRUE(backend.Open());
    HwAccess hw(&backend);
    uint32_t value = 0x12345678;
    EXPECT_EQ(hw.GetPhyMem(c.physical, &value), c.error.empty()) << backend.last_error();
    if (!c.error.empty()) {
      EXPECT_EQ(value, 0x12345678u);
      EXPECT_EQ(backend.last_error(), c.error);
    }
  }
}

// A flash action's requests reach only its controller's resource5: another BAR and
// /dev/mem are refused (here /dev/mem is a file that maps), and a function that leaves
// the bus or whose BAR5 moves ends every request, found within kConfinedCheckRequests
// requests and never followed to /dev/mem; Unconfine gives the rest back.
TEST_F(LinuxBackendMapTest, ConfinedToTheControllersResource5) {
  const std::string moved_bar5 =
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x00000000fec00000 0x00000000fec01fff 0x0000000000040200\n";
  const std::string outside =
      "it lies outside BAR5 of 0000:02:00.0 (0xFEBF0000-0xFEBF1FFF), the only registers a "
      "flash action on it touches";
  const std::string gone =
      "0000:02:00.0 has left the PCI bus (DEVICE is gone): its registers "
      "are not touched any more";
  const std::string moved =
      "BAR5 of 0000:02:00.0 moved from 0xFEBF0000 to 0xFEC00000 (the function left the bus and "
      "came back): its registers are not touched any more; list the controllers again";
  struct Case {
    const char* name;
    std::function<void()> change;  // done after the first request; null: nothing
    std::string error;             // of the requests from the next check on
  };
  const Case cases[] = {
      {"stays", nullptr, ""},
      {"removed", [&] { fs::remove_all(Device("0000:02:00.0")); }, gone},
      {"moved", [&] { WriteText(Device("0000:02:00.0") / "resource", moved_bar5); }, moved},
      {"memory decoding turned off",
       [&] {
         SetConfig(0x04, {0x04, 0x00});
       },
       "memory decoding of 0000:02:00.0 was turned off behind the kernel (command register "
       "0x0004): BAR5 answers nothing, so its registers are not touched any more"},
      {"BAR5 moved behind the kernel",
       [&] {
         SetConfig(0x24, {0x00, 0x00, 0xC0, 0xFE});
       },
       "BAR5 of 0000:02:00.0 was moved behind the kernel (its configuration space says "
       "0xFEC00000, the kernel placed it at 0xFEBF0000): its registers are not touched any "
       "more"},
      // A read that fails is a failure, never an empty file (which would read as a BAR5
      // that is no longer a memory BAR).
      {"resource unreadable",
       [&] {
         fs::remove(Device("0000:02:00.0") / "resource");
         fs::create_directory(Device("0000:02:00.0") / "resource");
       },
       "cannot read DEVICE/resource: Is a directory; the registers of 0000:02:00.0 are not "
       "touched any more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    LinuxBackend backend(root_.string(), (root_ / "mem").string());
    ASSERT_TRUE(backend.Open());
    HwAccess hw(&backend);
    backend.Confine(PackLocation(2, 0, 0));
    uint32_t value = 0;
    ASSERT_TRUE(hw.GetPhyMem(kBar5Base + 0xB4, &value)) << backend.last_error();
    EXPECT_EQ(value, Bar5Word(0xB4));
    for (const uint32_t physical : {0xFEA01800u, 0x00001004u, kBar5Base + 0x1FFEu}) {
      char address[16];
      std::snprintf(address, sizeof address, "0x%08X", physical);
      EXPECT_FALSE(hw.GetPhyMem(physical, &value)) << address;
      EXPECT_EQ(backend.last_error(),
                std::string("cannot map physical address ") + address + ": " + outside);
    }
    if (c.change) c.change();
    // The requests up to the next check still go to the pages mapped before.
    int served = 0;
    while (served < 3 * static_cast<int>(LinuxBackend::kConfinedCheckRequests) &&
           hw.SetPhyMem(kBar5Base + 0xC0, 0x12345678)) {
      ++served;
    }
    if (c.error.empty()) {
      EXPECT_EQ(served, 3 * static_cast<int>(LinuxBackend::kConfinedCheckRequests))
          << backend.last_error();
      EXPECT_FALSE(backend.confined_target_lost());
      continue;
    }
    std::string error = c.error;  // this round's tree in place of DEVICE
    const size_t at = error.find("DEVICE");
    if (at != std::string::npos) error.replace(at, 6, Device("0000:02:00.0").string());
    // 256 requests from one check to the next: the first one and the three outside.
    EXPECT_EQ(served, static_cast<int>(LinuxBackend::kConfinedCheckRequests) - 4);
    EXPECT_EQ(backend.last_error(), error);
    EXPECT_TRUE(backend.confined_target_lost());
    EXPECT_FALSE(hw.GetPhyMem(kBar5Base + 0xB4, &value));
    EXPECT_EQ(backend.last_error(), error) << "every later request";
    backend.Unconfine();
    EXPECT_TRUE(hw.GetPhyMem(0x00001004, &value)) << backend.last_error();
    EXPECT_EQ(value, 0xA1A1A1A1u);
  }
}

// A confined backend that has not found BAR5 yet: the first request checks it, and
// touches no register of a function whose BAR5 it cannot trust.
TEST_F(LinuxBackendMapTest, ConfinedRefusalsAtTheFirstRequest) {
  struct Case {
    const char* name;
    uint16_t location;
    std::function<void()> change;  // null: the setup's tree
    std::string error;
  };
  const Case cases[] = {
      {"no memory BAR5", PackLocation(3, 0, 0), nullptr,
       "BAR5 of 0000:03:00.0 is not a memory BAR the kernel has placed: its registers are not "
       "touched"},
      {"no such function", PackLocation(9, 0, 0), nullptr,
       "0000:09:00.0 has left the PCI bus (DEVICES/0000:09:00.0 is gone): its registers are "
       "not touched any more"},
      {"memory decoding off", PackLocation(2, 0, 0),
       [&] {
         SetConfig(0x04, {0x00, 0x04});
       },
       "memory decoding of 0000:02:00.0 is off (command register 0x0400): BAR5 answers "
       "nothing, so its registers are not touched"},
      {"BAR5 moved behind the kernel", PackLocation(2, 0, 0),
       [&] {
         SetConfig(0x24, {0x08, 0x00, 0xC0, 0xFE});
       },
       "BAR5 of 0000:02:00.0 was moved behind the kernel (its configuration space says "
       "0xFEC00000, the kernel placed it at 0xFEBF0000): its registers are not touched"},
      {"config unreadable", PackLocation(2, 0, 0),
       [&] { fs::resize_file(Device("0000:02:00.0") / "config", 0x20); },
       "cannot read DEVICES/0000:02:00.0/config: Input/output error; the registers of "
       "0000:02:00.0 are not touched any more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.change) c.change();
    std::string error = c.error;  // this round's tree in place of DEVICES
    const size_t at = error.find("DEVICES");
    if (at != std::string::npos) error.replace(at, 7, (root_ / "bus/pci/devices").string());
    const std::vector<uint8_t> before = ReadBytes(Device("0000:02:00.0") / "resource5");
    LinuxBackend backend(root_.string(), (root_ / "mem").string());
    ASSERT_TRUE(backend.Open());
    HwAccess hw(&backend);
    backend.Confine(c.location);
    uint32_t value = 0x12345678;
    EXPECT_FALSE(hw.GetPhyMem(kBar5Base + 0xB4, &value));
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(backend.last_error(), error);
    EXPECT_FALSE(hw.SetPhyMem(kBar5Base + 0xB4, 0));
    EXPECT_EQ(backend.last_error(), error);
    EXPECT_TRUE(backend.confined_target_lost());
    EXPECT_EQ(ReadBytes(Device("0000:02:00.0") / "resource5"), before);
  }
}

// The kernel withdraws the pages of resource5 when a driver claims BAR5 (strict
// /dev/mem); a file cut short loses them the same way. The access that finds them gone
// fails, and so does every later request of the action, with nothing written; once the
// action is over, the BAR is mapped anew, which is refused while the pages are not back.
TEST_F(LinuxBackendMapTest, WithdrawnMappingFailsTheAccess) {
  const std::string withdrawn = LinuxBackend::kWithdrawnText;
  struct Case {
    const char* name;
    uintmax_t cut_to;  // the file's size once cut
    uint32_t offset;   // the access that finds its page gone
    bool store;
  };
  const Case cases[] = {
      {"load, file emptied", 0, 0xB4, false},
      {"store, file emptied", 0, 0xC0, true},
      {"load on the page cut off", 0x1000, 0x10C0, false},
      {"store on the page cut off", 0x1000, 0x10C0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const fs::path resource5 = Device("0000:02:00.0") / "resource5";
    LinuxBackend backend(root_.string(), (root_ / "mem").string());
    ASSERT_TRUE(backend.Open());
    HwAccess hw(&backend);
    backend.Confine(PackLocation(2, 0, 0));
    uint32_t value = 0;
    ASSERT_TRUE(hw.GetPhyMem(kBar5Base + c.offset, &value)) << backend.last_error();
    ASSERT_TRUE(hw.GetPhyMem(kBar5Base + 0xB4, &value)) << backend.last_error();
    fs::resize_file(resource5, c.cut_to);

    value = 0x5A5A5A5A;
    const bool served = c.store ? hw.SetPhyMem(kBar5Base + c.offset, 0x12345678)
                                : hw.GetPhyMem(kBar5Base + c.offset, &value);
    EXPECT_FALSE(served);
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_EQ(backend.last_error(), withdrawn);
    EXPECT_TRUE(backend.confined_target_lost());
    EXPECT_FALSE(hw.GetPhyMem(kBar5Base + 0xB4, &value)) << "every later request";
    EXPECT_EQ(backend.last_error(), withdrawn);
    EXPECT_FALSE(hw.SetPhyMem(kBar5Base + 0xB4, 1));
    EXPECT_EQ(fs::file_size(resource5), c.cut_to) << "nothing written";

    backend.Unconfine();
    EXPECT_FALSE(hw.GetPhyMem(kBar5Base + 0x10C0, &value));
    EXPECT_EQ(backend.last_error(), "cannot map physical address 0xFEBF10C0 through " +
                                        resource5.string() + ": the file holds " +
                                        std::to_string(c.cut_to) +
                                        " bytes, the mapping needs 8192");
  }
}

TEST(LockdownFromCommandLineTest, ReadsTheBootsRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 quiet\n", ""},
      {"console=ttyS0 lockdown=integrity quiet\n", "integrity"},
      {"lockdown=confidentiality", "confidentiality"},
      {"lockdown=integrity lockdown=confidentiality\n", "confidentiality"},
      // The kernel keeps the highest level it was asked for.
      {"lockdown=confidentiality lockdown=integrity\n", "confidentiality"},
      {"xlockdown=integrity lockdown=none lockdown=integrityx", ""},
  };
  for (const auto& [cmdline, mode] : cases)
    EXPECT_EQ(LockdownFromCommandLine(cmdline), mode) << cmdline;
}

TEST(DescribeMapRefusalTest, SaysWhyAndWhatToDo) {
  const std::string resource = "/sys/bus/pci/devices/0000:02:00.0/resource5";
  struct Case {
    const char* name;
    MapRefusal refusal;
    std::string text;
  };
  auto bar5 = [&](int error, std::string driver, std::string lockdown, bool root) {
    MapRefusal r;
    r.error = error;
    r.path = resource;
    r.physical = 0xFEBF00B4;
    r.device = "0000:02:00.0";
    r.bar = 5;
    r.driver = std::move(driver);
    r.lockdown = std::move(lockdown);
    r.root = root;
    r.sysfs_root = "/sys";
    return r;
  };
  auto devmem = [&](int error, bool root) {
    MapRefusal r;
    r.error = error;
    r.path = "/dev/mem";
    r.physical = 0x000F0000;
    r.root = root;
    r.sysfs_root = "/sys";
    return r;
  };
  const std::string head = "cannot map physical address 0xFEBF00B4 through " + resource + ": ";
  const Case cases[] = {
      {"not root", bar5(EACCES, "ahci", "", false),
       head + "Permission denied. Mapping the controller's registers needs root: run ktx740upd "
              "as root."},
      {"claimed, strict", bar5(EINVAL, "ahci", "", true),
       head + "Invalid argument. BAR5 of 0000:02:00.0 is claimed by the driver \"ahci\" and the "
              "kernel keeps claimed regions from user space (strict /dev/mem): unbind the driver "
              "(echo 0000:02:00.0 > /sys/bus/pci/drivers/ahci/unbind; the disks on that "
              "controller go away until it is bound again) or boot with iomem=relaxed."},
      {"claimed by the kernel", bar5(EINVAL, "", "", true),
       head + "Invalid argument. BAR5 of 0000:02:00.0 is claimed by the kernel and the kernel "
              "keeps claimed regions from user space (strict /dev/mem): boot with iomem=relaxed."},
      {"lockdown", bar5(EPERM, "ahci", "integrity", true),
       head + "Operation not permitted. The kernel is locked down (integrity), which forbids "
              "mapping PCI resources and /dev/mem from user space: boot it without lockdown "
              "(most distributions lock down under Secure Boot)."},
      {"lockdown, not root", bar5(EPERM, "", "confidentiality", false),
       head + "Operation not permitted. The kernel is locked down (confidentiality), which "
              "forbids mapping PCI resources and /dev/mem from user space: boot it without "
              "lockdown (most distributions lock down under Secure Boot)."},
      {"lockdown from the command line",
       [&] {
         MapRefusal r = bar5(EPERM, "ahci", "integrity", true);
         r.lockdown_source = "the kernel's command line";
         return r;
       }(),
       head + "Operation not permitted. The kernel is locked down (integrity, says the kernel's "
              "command line), which forbids mapping PCI resources and /dev/mem from user space: "
              "boot it without lockdown (most distributions lock down under Secure Boot)."},
      {"root refused, no securityfs", bar5(EPERM, "ahci", "", true),
       head + "Operation not permitted. The kernel refuses root the mapping of a PCI resource, "
              "which is what a kernel in lockdown does (/sys/kernel/security/lockdown, which "
              "would tell, cannot be read): lockdown is the likely cause; boot it without "
              "lockdown (most distributions lock down under Secure Boot)."},
      {"other", bar5(EIO, "ahci", "", true), head + "Input/output error"},
      {"no /dev/mem", devmem(ENOENT, true),
       "cannot map physical address 0x000F0000 through /dev/mem: No such file or directory. The "
       "address lies in no PCI memory BAR, and this kernel has no /dev/mem."},
      {"strict /dev/mem", devmem(EPERM, true),
       "cannot map physical address 0x000F0000 through /dev/mem: Operation not permitted. The "
       "address lies in no PCI memory BAR and the kernel restricts /dev/mem (strict /dev/mem): "
       "boot with iomem=relaxed to reach it."},
      {"/dev/mem, not root", devmem(EACCES, false),
       "cannot map physical address 0x000F0000 through /dev/mem: Permission denied. Mapping the "
       "controller's registers needs root: run ktx740upd as root."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeMapRefusal(c.refusal), c.text);
  }
}

TEST_F(LinuxBackendMapTest, MissingResourceFileIsReported) {
  LinuxBackend backend(root_.string(), (root_ / "mem").string());
  ASSERT_TRUE(backend.Open());
  HwAccess hw(&backend);
  uint32_t value = 0;
  fs::remove(Device("0000:02:00.0") / "resource5");
  EXPECT_FALSE(hw.GetPhyMem(0xFEBF0000, &value));
  EXPECT_EQ(backend.last_error(), "cannot map physical address 0xFEBF0000 through " +
                                      (Device("0000:02:00.0") / "resource5").string() +
                                      ": No such file or directory");
}

// What the kernel enforces, as securityfs says it: its answer stands even when it is
// none; only without securityfs is the mode unknown.
TEST_F(LinuxBackendTest, LockdownMode) {
  struct Case {
    const char* name;
    const char* lsm;       // null: securityfs not mounted
    const char* lockdown;  // null: no lockdown file
    bool known;
    const char* mode;
  };
  const Case cases[] = {
      {"no securityfs", nullptr, nullptr, false, ""},
      {"lockdown module not active", "capability,yama,apparmor", nullptr, true, ""},
      {"none", "lockdown,capability", "[none] integrity confidentiality\n", true, ""},
      {"integrity", "lockdown,capability", "none [integrity] confidentiality\n", true, "integrity"},
      {"confidentiality", "lockdown,capability", "none integrity [confidentiality]\n", true,
       "confidentiality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "kernel");
    fs::create_directories(root_ / "kernel/security");
    if (c.lsm != nullptr) WriteText(root_ / "kernel/security/lsm", c.lsm);
    if (c.lockdown != nullptr) WriteText(root_ / "kernel/security/lockdown", c.lockdown);
    std::string mode = "stale";
    EXPECT_EQ(ReadLockdownMode(root_.string(), &mode), c.known);
    EXPECT_EQ(mode, c.mode);
  }
}

}  // namespace
}  // namespace ktx
