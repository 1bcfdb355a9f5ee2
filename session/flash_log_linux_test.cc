#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "hw/scoped_fd.h"
#include "session/flash_journal.h"
#include "session/flash_log.h"
#include "session/private_mounts_linux_testutil.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

class SystemFlashLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-log-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    record_.action = "update";
    record_.controller = "02:00.0";
    record_.versionBefore = "01.00.02.05";
    record_.image = "/srv/fw/new image.bin";
    record_.succeeded = false;
    // A value with a line break goes to the journal whole, with its length.
    record_.status = "Verify failed.\nat 0x100";
    record_.flashState = "erased";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The one datagram waiting on `fd`, or "" (and a second one fails the test).
  static std::string OneDatagram(int fd) {
    std::string buffer(1 << 16, '\0');
    const ssize_t got = ::recv(fd, &buffer[0], buffer.size(), MSG_DONTWAIT);
    if (got <= 0) return "";
    EXPECT_LT(::recv(fd, &buffer[0], buffer.size(), MSG_DONTWAIT), 0) << "a second datagram";
    buffer.resize(static_cast<size_t>(got));
    return buffer;
  }

  fs::path dir_;
  FlashRecord record_;
};

// libsystemd's journal client knows one socket, /run/systemd/journal/socket: a child
// whose /run is the test's folder sends the record to the test's socket.
TEST_F(SystemFlashLogTest, SendsTheRecordsFieldsToTheJournal) {
  fs::create_directories(dir_ / "run/systemd/journal");
  ScopedFd journal(BindDatagramSocket((dir_ / "run/systemd/journal/socket").string()));
  ASSERT_GE(journal.get(), 0);
  const PrivateRun run = RunWithPrivateMounts({{"/run", (dir_ / "run").string()}}, [this] {
    MakeSystemFlashLog()->Write(record_);
    return std::string();
  });
  if (!run.skipped.empty()) GTEST_SKIP() << "no mount namespace: " << run.skipped;
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(NativeJournalFields(OneDatagram(journal.get())), JournalFields(record_));
}

// Without a journal (no socket under /run) the record's text goes to syslog(3), which
// sends it to /dev/log: here the test's socket, in a child whose /dev is the test's.
TEST_F(SystemFlashLogTest, WithoutAJournalTheTextGoesToSyslog) {
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "dev");
  ScopedFd syslog(BindDatagramSocket((dir_ / "dev/log").string()));
  ASSERT_GE(syslog.get(), 0);
  const PrivateRun run = RunWithPrivateMounts(
      {{"/run", (dir_ / "run").string()}, {"/dev", (dir_ / "dev").string()}}, [this] {
        MakeSystemFlashLog()->Write(record_);
        return std::to_string(::getpid());
      });
  if (!run.skipped.empty()) GTEST_SKIP() << "no mount namespace: " << run.skipped;
  ASSERT_TRUE(run.exited);
  const std::string line = OneDatagram(syslog.get());
  // Facility user, severity error: <11>; "Mar  5 09:07:02", the day padded.
  const std::string tail = " ktx740upd[" + run.output + "]: " + FlashRecordText(record_);
  EXPECT_TRUE(std::regex_match(line, std::regex("<11>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} .*")))
      << line;
  EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
}

}  // namespace
}  // namespace ktx
