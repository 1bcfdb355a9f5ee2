#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ops/flash_action_file.h"
#include "ops/flash_action_testutil.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-replace-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    old_ = std::vector<uint8_t>(3000, 0x5A);
    std::ofstream(dir_ / "backup.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(old_.data()),
               static_cast<std::streamsize>(old_.size()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::vector<uint8_t> old_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(65536, 0xA7);
};

// While one lives, files cannot grow beyond 4 KiB: a write fails part-way, as on a
// full disk (root is not stopped by permissions).
class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = 4096;
    ok_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(ReplaceFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ReplaceResult result;
  {
    FileSizeLimit limit;
    ASSERT_TRUE(limit.ok());
    result = ReplaceFileContents((dir_ / "backup.bin").string(), data_.data(), data_.size());
  }
  EXPECT_EQ(result, ReplaceResult::kWriteFailed);
  EXPECT_EQ(ReadBytes(dir_ / "backup.bin"), old_);
  EXPECT_EQ(Entries(), 1u);
}

TEST(FlashActionLinuxTest, BackupThatCannotBeWrittenKeepsTheOldFile) {
  flash_action_testutil::Rig rig("nospace");
  const std::vector<uint8_t> old(3000, 0x5A);
  flash_action_testutil::WriteBytes(rig.Path("backup.bin"), old);
  {
    FileSizeLimit limit;
    ASSERT_TRUE(limit.ok());
    rig.Run(rig.Backup("64"));
  }
  EXPECT_EQ(rig.surface_.StatusLog(),
            (std::vector<std::string>{"", "Error! Fail to write backup file!!"}));
  EXPECT_TRUE(rig.surface_.gauge_log.empty());
  EXPECT_EQ(ReadBytes(rig.Path("backup.bin")), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir_), {}), 1);
}

// The system's texts are those of this platform.
TEST(FlashActionLinuxTest, ABackupFileFailureKeepsTheSystemsReason) {
  struct Case {
    const char* target;  // in the rig's folder; "" for an empty name
    bool folder;         // make the target a folder first
    const char* reason;
  } cases[] = {
      {"missing/backup.bin", false, "No such file or directory"},
      {"backup.bin", true, "Is a directory"},
      {"", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    flash_action_testutil::Rig rig("reason");
    FlashActionInputs inputs = rig.Backup("4", c.target);
    if (*c.target == '\0') inputs.backupPath.clear();
    if (c.folder) fs::create_directory(inputs.backupPath);
    rig.Run(inputs);
    EXPECT_EQ(rig.surface_.status, "Error! Fail to create/open backup file!!") << c.target;
    EXPECT_EQ(rig.report_.reason, c.reason) << c.target;
    EXPECT_EQ(rig.report_.flash, FlashState::kUntouched) << c.target;
  }
}

TEST_F(ReplaceFileTest, ReplacesThroughASymbolicLinkAndKeepsTheMode) {
  ASSERT_EQ(chmod((dir_ / "backup.bin").c_str(), 0640), 0);
  fs::create_symlink("backup.bin", dir_ / "link.bin");
  ASSERT_EQ(ReplaceFileContents((dir_ / "link.bin").string(), data_.data(), data_.size()),
            ReplaceResult::kOk);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.bin"));
  EXPECT_EQ(ReadBytes(dir_ / "backup.bin"), data_);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "backup.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), 2u);
}

TEST_F(ReplaceFileTest, ADeviceIsWrittenInPlace) {
  // Renaming over /dev/null as root would replace the device node itself.
  EXPECT_EQ(ReplaceFileContents("/dev/null", data_.data(), data_.size()), ReplaceResult::kOk);
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A FIFO is never waited for where nothing may ever come: with no reader it is
// refused at once, and while a reader that does not read leaves its pipe full, the
// caller's hook runs between slices and may end the write.
TEST_F(ReplaceFileTest, AFifoIsNeverWaitedForBlindly) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string reason;
  EXPECT_EQ(ReplaceFileContents(fifo.string(), data_.data(), data_.size(), &reason),
            ReplaceResult::kCannotCreate);
  EXPECT_EQ(reason, "No such device or address");

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct GiveUp {};
  int waits = 0;
  const std::vector<uint8_t> big(1 << 20, 0x11);  // more than a pipe holds
  EXPECT_THROW(ReplaceFileContents(fifo.string(), big.data(), big.size(), &reason,
                                   [&] {
                                     if (++waits == 2) throw GiveUp();
                                   }),
               GiveUp);
  EXPECT_EQ(waits, 2);
  close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace ktx
