// The Linux backend of the tool, in-process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/app_testutil.h"

namespace ktx::cli {
namespace {

namespace fs = std::filesystem;

TEST(LinuxCliTest, BackendTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--backend", "linux:root=/", "list"},
       2,
       "ktx740upd: --backend linux: unknown or malformed option 'root=/' (sysfs=PATH, "
       "devmem=PATH, lockdir=PATH, statedir=PATH) (see ktx740upd --help)\n"},
      {{"--backend", "linux:sysfs=/nonexistent", "pci"},
       1,
       "ktx740upd: cannot open /nonexistent/bus/pci/devices: No such file or directory (no PCI bus "
       "in "
       "sysfs; is /sys mounted?)\n"},
      {{"--backend", "winio", "list"},
       2,
       "ktx740upd: --backend: unknown backend 'winio' (linux or sim[:OPTIONS]) (see ktx740upd "
       "--help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Outcome outcome = Tool(c.args);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

// The Linux backend against a small sysfs tree.
TEST(LinuxCliTest, LinuxBackendOnAFixtureTree) {
  char pattern[] = "/tmp/ktx740-cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  auto add = [&](const std::string& name, std::vector<uint8_t> config) {
    fs::create_directories(root / "bus/pci/devices" / name);
    std::ofstream file(root / "bus/pci/devices" / name / "config", std::ios::binary);
    file.write(reinterpret_cast<const char*>(config.data()),
               static_cast<std::streamsize>(config.size()));
  };
  std::vector<uint8_t> ktx(256, 0);
  const uint8_t head[] = {0xE5, 0x1C, 0x40, 0x07, 0x06, 0, 0, 0, 0x01, 0x01, 0x06, 0x01};
  std::copy(std::begin(head), std::end(head), ktx.begin());
  ktx[0x24] = 0x00;
  ktx[0x25] = 0x10;
  ktx[0x26] = 0xBF;
  ktx[0x27] = 0xFE;
  add("0000:0a:00.0", ktx);
  // BAR5 as a memory resource with a file behind it, so that reading the flash header
  // maps the fixture and nothing reaches this machine's /dev/mem.
  {
    const fs::path device = root / "bus/pci/devices/0000:0a:00.0";
    std::ofstream resource(device / "resource");
    for (int bar = 0; bar < 5; ++bar)
      resource << "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    resource << "0x00000000febf1000 0x00000000febf17ff 0x0000000000040200\n";
    std::ofstream(device / "resource5", std::ios::binary) << std::string(4096, '\0');
  }
  add("0000:00:00.0", {0x86, 0x80, 0x57, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0x06});  // 12 bytes readable
  // Its lock files in the fixture too, not in this machine's /run/lock.
  const std::string backend = "linux:sysfs=" + root.string() +
                              ",devmem=" + (root / "no-devmem").string() +
                              ",lockdir=" + root.string();

  // Its resource5 reads 0 at every register: no SPI flash answers there, which is
  // not an empty flash.
  const Outcome list = Tool({"--backend", backend, "list"});
  EXPECT_EQ(list.code, 1) << list.err;
  EXPECT_EQ(list.out,
            " 0  Bus0A, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF1000  Flash not read: no SPI "
            "flash answers at BAR5\n");
  EXPECT_EQ(list.err, "ktx740upd: controller 0: no SPI flash answers at BAR5\n");
  const Outcome pci = Tool({"--backend", backend, "pci"});
  EXPECT_EQ(pci.out, "Bus00, Dev00, Fun00, VID8086\nBus0A, Dev00, Fun00, VID1CE5\n");
  const Outcome config = Tool({"--backend", backend, "config", "00:00.0"});
  EXPECT_EQ(config.code, 0);
  EXPECT_NE(config.out.find("00 86 80 57 0D 00 00 00 00 00 00 00 06 FF FF FF FF\n"
                            "10 FF FF FF FF"),
            std::string::npos)
      << config.out;
  EXPECT_NE(config.out.find("Class Code\t 060000\n"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace ktx::cli
