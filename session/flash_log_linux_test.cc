#include "session/flash_log_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "hw/scoped_fd.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

TEST(SyslogLineTest, HeaderAsSyslogWritesIt) {
  // 2026-03-05 09:07:02 local time: the day is padded with a space.
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 2;
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  EXPECT_EQ(SyslogLine(kSyslogInfo, when, "ktx740upd", 42, "action=erase"),
            "<14>Mar  5 09:07:02 ktx740upd[42]: action=erase");
  EXPECT_EQ(SyslogLine(kSyslogError, when, "ktx740upd", 42, "x").substr(0, 4), "<11>");
}

// The record reaches a datagram socket the test binds, as the journal's /dev/log
// would take it.
TEST(SyslogFlashLogTest, SendsOneDatagramToTheSocket) {
  const fs::path dir =
      fs::temp_directory_path() / ("ktx740-syslog-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const std::string path = (dir / "log").string();
  ScopedFd server(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(server.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);

  FlashRecord record;
  record.action = "update";
  record.controller = "02:00.0";
  record.succeeded = false;
  record.flashState = "erased";
  MakeSyslogFlashLog(path)->Write(record);

  char buffer[4096];
  const ssize_t got = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(got, 0) << std::strerror(errno);
  const std::string line(buffer, static_cast<size_t>(got));
  const std::string expected_tail =
      " ktx740upd[" + std::to_string(::getpid()) +
      "]: action=update controller=02:00.0 result=failure flashState=erased";
  EXPECT_TRUE(std::regex_match(line, std::regex("<11>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} .*")))
      << line;
  EXPECT_EQ(line.substr(line.size() - std::min(line.size(), expected_tail.size())), expected_tail);
  // One datagram per record.
  EXPECT_LT(::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0);

  // Nobody listening: the record is lost and nothing else happens.
  ::close(server.Release());
  fs::remove_all(dir);
  MakeSyslogFlashLog(path)->Write(record);
}

}  // namespace
}  // namespace ktx
