// The logind inhibitor against a real D-Bus daemon on a private bus, logind played by
// python3-dbusmock's template; the test's process takes the bus as its system bus.
#include "session/inhibitor_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "hw/pci.h"
#include "ops/flash_action.h"
#include "ops/flash_action_testutil.h"
#include "session/backend_session.h"
#include "session/flash_run.h"
#include "session/inhibitor.h"
#include "session/quiet_surface.h"

namespace ktx {
namespace {

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kBusVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
// Set by debian/rules when the build runs the tests.
constexpr char kRequireAll[] = "KTX740_TESTS_REQUIRE_ALL";
// How long the mock may take to come up on the bus before the test gives up.
constexpr uint64_t kMockStartUs = 60ull * 1000 * 1000;

// what, who, why, mode as logind lists a lock.
using Lock = std::tuple<std::string, std::string, std::string, std::string>;

// The command's standard output, or empty when it did not run.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) text += line;
  ::pclose(pipe);
  return text;
}

class LogindMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv(kBusVariable);
    if (saved != nullptr) saved_address_ = saved;
    had_address_ = saved != nullptr;
    std::string missing;
    if (::access(kDbusDaemon, X_OK) != 0) {
      missing = "no dbus-daemon (package dbus-daemon)";
    } else if (Output(std::string(kPython) + " -c 'import dbusmock; print(1)' 2>/dev/null") !=
               "1\n") {
      missing = std::string("no python3-dbusmock for ") + kPython;
    }
    // A package build that runs the tests has them as Build-Depends: there a missing one
    // is a fault of the build, not a test to pass over.
    if (!missing.empty() && std::getenv(kRequireAll) != nullptr) {
      FAIL() << missing << " (" << kRequireAll << " is set)";
    }
    if (!missing.empty()) GTEST_SKIP() << missing;
    // A private bus; --fork returns once it listens.
    FILE* daemon = ::popen(
        (std::string(kDbusDaemon) + " --session --fork --print-address=1 --print-pid=1").c_str(),
        "r");
    ASSERT_NE(daemon, nullptr);
    char line[512] = {};
    if (std::fgets(line, sizeof line, daemon) != nullptr) address_ = line;
    if (std::fgets(line, sizeof line, daemon) != nullptr) daemon_pid_ = std::atoi(line);
    ::pclose(daemon);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    ASSERT_FALSE(address_.empty());
    ASSERT_GT(daemon_pid_, 0);
    ::setenv(kBusVariable, address_.c_str(), 1);
    ASSERT_GE(sd_bus_open_system(&bus_), 0);
  }

  void TearDown() override {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (mock_pid_ > 0) {
      ::kill(mock_pid_, SIGTERM);
      ::waitpid(mock_pid_, nullptr, 0);
    }
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
    if (had_address_) {
      ::setenv(kBusVariable, saved_address_.c_str(), 1);
    } else {
      ::unsetenv(kBusVariable);
    }
  }

  // Starts the mock logind and returns once it owns its name on the bus.
  void StartLogind() {
    bool owned = false;
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "NameOwnerChanged",
                  [](sd_bus_message* m, void* owned, sd_bus_error*) {
                    const char *name = nullptr, *before = nullptr, *after = nullptr;
                    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 &&
                        std::string(name) == kLogindService && after[0] != '\0') {
                      *static_cast<bool*>(owned) = true;
                    }
                    return 0;
                  },
                  &owned),
              0);
    mock_pid_ = ::fork();
    ASSERT_GE(mock_pid_, 0);
    if (mock_pid_ == 0) {
      // Its chatter stays out of the test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kPython, kPython, "-m", "dbusmock", "--template", "logind", nullptr);
      ::_exit(127);
    }
    while (!owned) {
      const int processed = sd_bus_process(bus_, nullptr);
      ASSERT_GE(processed, 0);
      if (processed > 0) continue;
      ASSERT_GT(sd_bus_wait(bus_, kMockStartUs), 0) << "the mock logind did not start";
    }
    sd_bus_slot_unref(slot);
  }

  // The locks the mock lists now.
  std::vector<Lock> Locks() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::vector<Lock> locks;
    const int r = sd_bus_call_method(bus_, kLogindService, kLogindPath, kLogindManager,
                                     "ListInhibitors", &error, &reply, "");
    EXPECT_GE(r, 0) << (error.message != nullptr ? error.message : "");
    if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(ssssuu)") > 0) {
      const char *what, *who, *why, *mode;
      uint32_t uid, pid;
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
        locks.emplace_back(what, who, why, mode);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return locks;
  }

  // The locks once the mock has seen `count` of them: logind learns that a lock was
  // let go when it sees its descriptor closed, after the call that closed it has
  // returned. Each look is a round trip through the mock, which handles its events in
  // between; nothing waits on the clock.
  std::vector<Lock> LocksOnce(size_t count) {
    constexpr int kLooks = 200;
    std::vector<Lock> locks = Locks();
    for (int look = 1; look < kLooks && locks.size() != count; ++look) locks = Locks();
    return locks;
  }

  std::string address_;
  pid_t daemon_pid_ = -1;
  pid_t mock_pid_ = -1;
  bool had_address_ = false;
  std::string saved_address_;
  sd_bus* bus_ = nullptr;
};

TEST_F(LogindMockTest, TheLockIsHeldFromBeginToEnd) {
  StartLogind();
  std::vector<std::string> notes;
  const std::unique_ptr<FlashWriteSpan> inhibitor =
      MakeSleepInhibitor("ktx740upd", [&notes](const std::string& line) { notes.push_back(line); });
  EXPECT_TRUE(Locks().empty());
  inhibitor->Begin();
  EXPECT_EQ(Locks(), (std::vector<Lock>{{"sleep:shutdown:idle", "ktx740upd",
                                         "Writing the KTX740 SPI flash", "block"}}));
  inhibitor->End();
  EXPECT_TRUE(LocksOnce(0).empty());
  // A second write takes a lock of its own.
  inhibitor->Begin();
  EXPECT_EQ(Locks().size(), 1u);
  inhibitor->End();
  EXPECT_TRUE(LocksOnce(0).empty());
  EXPECT_TRUE(notes.empty());
}

// Passed to the runner, the lock covers the erase and the programming, and neither
// the identification before them nor the read-back after.
TEST_F(LogindMockTest, AnUpdateHoldsTheLockExactlyOverItsWrites) {
  using namespace flash_action_testutil;  // NOLINT
  StartLogind();
  const std::unique_ptr<FlashWriteSpan> inhibitor = MakeSleepInhibitor("ktx740upd-gui", nullptr);
  Rig rig("inhibit");
  std::vector<std::pair<std::string, size_t>> seen;
  bool programmed = false;
  rig.tap_.on_access = [&](const Access& access) {
    if (!access.store || access.physical != kBar5 + kSpiCommand) return;
    const char* name = nullptr;
    if (access.value == kSpiCmdReadId) name = "id";
    if (access.value == kSpiCmdChipErase) name = "erase";
    if (access.value == kSpiCmdPageProgram && !programmed) name = "program";
    if (access.value == kSpiCmdPageProgram) programmed = true;
    if (access.value == kSpiCmdReadData && programmed) name = "read";
    if (name == nullptr || (!seen.empty() && seen.back().first == name)) return;
    // By the read-back the lock is let go; logind may take a moment to see it.
    const bool released = std::string(name) == "id" || std::string(name) == "read";
    seen.emplace_back(name, released ? LocksOnce(0).size() : Locks().size());
  };
  FlashActionInputs inputs = rig.Update(Pattern(1000, 13, 1));
  inputs.writeSpan = inhibitor.get();
  rig.Run(inputs);
  EXPECT_TRUE(rig.succeeded_);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{
                      {"id", 0}, {"erase", 1}, {"program", 1}, {"read", 0}}));
  EXPECT_TRUE(LocksOnce(0).empty());
}

// The emulated machine takes the system's lock only when told `inhibit`, and then over
// the writes of a run as on a real machine.
TEST_F(LogindMockTest, TheEmulatedMachineTakesTheLockWhenTold) {
  StartLogind();
  for (const bool inhibit : {false, true}) {
    SCOPED_TRACE(inhibit ? "inhibit" : "without");
    session::BackendResult made = session::CreateBackend(inhibit ? "sim:inhibit" : "sim:");
    ASSERT_NE(made.session, nullptr) << made.error;
    std::string failure;
    ASSERT_TRUE(made.session->Start(&failure)) << failure;
    class Watch : public session::FlashRunObserver {
     public:
      explicit Watch(std::function<size_t()> count) : count_(std::move(count)) {}
      void WritingChanged(bool writing) override {
        if (writing) locks = count_();
      }
      size_t locks = 99;

     private:
      std::function<size_t()> count_;
    } watch([this] { return Locks().size(); });
    session::FlashRunRequest request;
    request.location = PackLocation(2, 0, 0);
    request.inputs.action = EraseFlash;
    request.program = "ktx740upd";
    session::QuietSurface surface;
    const session::FlashRunResult result =
        session::RunFlash(*made.session, request, surface, &watch);
    EXPECT_EQ(result.end, session::FlashRunEnd::kDone) << result.status;
    EXPECT_EQ(watch.locks, inhibit ? 1u : 0u);
    EXPECT_TRUE(LocksOnce(0).empty());
  }
}

TEST_F(LogindMockTest, WithoutLogindTheWriteGoesOnAfterOneLine) {
  // The bus without logind, then no bus at all.
  for (const bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "a bus without logind" : "no bus");
    if (!bus) ::setenv(kBusVariable, "unix:path=/nonexistent/ktx740-no-bus", 1);
    std::vector<std::string> notes;
    const std::unique_ptr<FlashWriteSpan> inhibitor = MakeSleepInhibitor(
        "ktx740upd", [&notes](const std::string& line) { notes.push_back(line); });
    for (int write = 0; write < 2; ++write) {
      inhibitor->Begin();
      inhibitor->End();
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("cannot keep the machine from sleeping or shutting down during the "
                             "write (",
                             0),
              0u)
        << notes[0];
    EXPECT_NE(notes[0].find("); going on without"), std::string::npos) << notes[0];
  }
}

}  // namespace
}  // namespace ktx
