/*
 * Tests RescanScsiHosts against a small sysfs-like tree built fresh for each test, where each scan
 * file is an ordinary file whose content shows what was written. The helpers add hosts and read a
 * host's scan file back. The cases cover every host being asked, empty or missing trees, refusals
 * reported host by host, and entries that must be skipped.
 */
#include "session/rescan_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ktx {
namespace {

namespace fs = std::filesystem;

// A sysfs tree under a fresh temporary folder.
class RescanTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing a tree.
    root_ =
        fs::temp_directory_path() / ("ktx740-rescan-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "class" / "scsi_host");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Host(const std::string& name) { return root_ / "class" / "scsi_host" / name; }
  void AddHost(const std::string& name) {
    fs::create_directories(Host(name));
    // Opening the ofstream creates the empty scan file, which AskHost opens without creating.
    std::ofstream(Host(name) / "scan").flush();
  }
  std::string Scan(const std::string& name) {
    std::ifstream in(Host(name) / "scan");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
};

TEST_F(RescanTest, AsksEveryHost) {
  AddHost("host0");
  AddHost("host1");
  AddHost("host12");
  EXPECT_TRUE(RescanScsiHosts(root_.string()));
  // Each file starts empty, so after one five-byte write it holds exactly the scan string.
  for (const char* host : {"host0", "host1", "host12"}) EXPECT_EQ(Scan(host), "- - -") << host;
}

TEST_F(RescanTest, NoHostsMeansNothingAsked) {
  EXPECT_FALSE(RescanScsiHosts(root_.string()));
  EXPECT_FALSE(RescanScsiHosts((root_ / "missing").string()));
  for (const fs::path& root : {root_, root_ / "missing"}) {
    std::string note = "before";
    // The note starts non-empty to show that it is overwritten, not appended to.
    EXPECT_FALSE(RescanScsiHosts(root.string(), &note));
    EXPECT_EQ(note, "no SCSI host in " + (root / "class" / "scsi_host").string() +
                        " was asked to rescan (is the controller's driver unbound?): disks "
                        "behind a controller in D3hot stay asleep");
  }
}

// What could not be asked is said, host by host; a rescan every host took says nothing.
TEST_F(RescanTest, SaysWhichHostsRefused) {
  fs::create_directories(Host("host0"));           // no scan file
  fs::create_directories(Host("host1") / "scan");  // a scan that refuses the write
  AddHost("host2");
  std::string note;
  EXPECT_TRUE(RescanScsiHosts(root_.string(), &note));
  // host2 took the write, so the result is true; host0 fails with ENOENT and host1 with EISDIR,
  // listed in sorted order.
  EXPECT_EQ(note,
            "the disk rescan failed for host0: No such file or directory; host1: Is a directory");
  fs::remove_all(Host("host0"));
  fs::remove_all(Host("host1"));
  EXPECT_TRUE(RescanScsiHosts(root_.string(), &note));
  EXPECT_EQ(note, "");
}

TEST_F(RescanTest, SkipsHostsThatCannotBeAskedAndOtherEntries) {
  fs::create_directories(Host("host0"));           // no scan file: it must not be created
  fs::create_directories(Host("host1") / "scan");  // a scan that refuses the write
  fs::create_directories(Host("other"));
  std::ofstream(Host("other") / "scan").flush();
  // Neither host can be asked, and other lacks the host prefix, so nothing is asked and the result
  // is false.
  EXPECT_FALSE(RescanScsiHosts(root_.string()));
  EXPECT_FALSE(fs::exists(Host("host0") / "scan"));
  EXPECT_EQ(Scan("other"), "");

  AddHost("host3");
  EXPECT_TRUE(RescanScsiHosts(root_.string()));
  EXPECT_EQ(Scan("host3"), "- - -");
}

}  // namespace
}  // namespace ktx
