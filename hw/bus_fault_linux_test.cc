#include "hw/bus_fault_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "hw/backend.h"

namespace ktx {
namespace {

// Two pages of a file in /dev/shm (or /tmp), mapped shared; CutShort() truncates the
// file, after which an access to the mapping raises SIGBUS.
class MappedFile {
 public:
  MappedFile() {
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          "/ktx740-bus-fault-XXXXXX";
    fd_ = mkstemp(&pattern[0]);
    if (fd_ < 0) return;
    unlink(pattern.c_str());
    if (ftruncate(fd_, kLength) != 0) return;
    void* base = mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base != MAP_FAILED) base_ = static_cast<uint8_t*>(base);
  }
  ~MappedFile() {
    if (base_ != nullptr) munmap(base_, kLength);
    if (fd_ >= 0) close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return base_ != nullptr; }
  uintptr_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(base_ + offset); }
  uint8_t* base() const { return base_; }
  void CutShort() { ASSERT_EQ(ftruncate(fd_, 0), 0); }

  static constexpr size_t kLength = 0x2000;

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
};

// A withdrawn page of a guarded region: the access completes, reading 0, the fault is
// told once, and the next access does not fault again (the zero page stays).
TEST(BusFaultTest, AFaultInAGuardedRegionIsTold) {
  ASSERT_TRUE(InstallBusFaultHandler());
  MappedFile file;
  ASSERT_TRUE(file.ok());
  StoreWord(file.at(0x10), 0x12345678);
  ASSERT_TRUE(GuardRegion(file.base(), MappedFile::kLength));
  EXPECT_EQ(LoadWord(file.at(0x10)), 0x12345678u);
  EXPECT_FALSE(TakeBusFault()) << "nothing withdrawn yet";
  file.CutShort();

  EXPECT_EQ(LoadWord(file.at(0x10)), 0u);
  EXPECT_TRUE(TakeBusFault());
  EXPECT_FALSE(TakeBusFault()) << "told once";
  StoreWord(file.at(0x14), 1);  // the same page, now the zero page
  EXPECT_FALSE(TakeBusFault());
  StoreWord(file.at(0x1010), 2);  // the second page faults on its own
  EXPECT_TRUE(TakeBusFault());
  UnguardRegion(file.base());
}

// Whatever the handler does not own ends the process as before it was installed: a
// fault outside every guarded region (also in one no longer guarded), and SIGBUS sent
// by a process. The message is the sanitizer's under ASan, the shell's otherwise.
TEST(BusFaultDeathTest, OtherBusErrorsStillEndTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  ASSERT_TRUE(InstallBusFaultHandler());
  struct Case {
    const char* name;
    bool guard_then_unguard;
    bool sent;
  } cases[] = {
      {"fault in no guarded region", false, false},
      {"fault in a region no longer guarded", true, false},
      {"sent by a process", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          MappedFile file;
          if (c.guard_then_unguard) {
            GuardRegion(file.base(), MappedFile::kLength);
            UnguardRegion(file.base());
          }
          if (c.sent) {
            kill(getpid(), SIGBUS);
          } else {
            file.CutShort();
            LoadWord(file.at(0x10));
          }
          _exit(0);  // survived
        },
        "");
  }
}

}  // namespace
}  // namespace ktx
