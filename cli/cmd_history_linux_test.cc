/*
 * Tests the history command on Linux in two ways. Most tests swap the system log for FakeHistory
 * through the flashHistory factory of the backend options, and fix TZ so that the local times of
 * the text lines do not change. They then check the text, the JSON, the refusals and which
 * controller the log was asked for. The fixture's state_ is shared by the test and every
 * FakeHistory the factory makes: entries or a failure set by a test reach the command, and asked
 * reports the reads back. The last test runs a real systemd-journald in a private mount namespace
 * and reads the records back through the command.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/app_testutil.h"
#include "hw/scoped_fd.h"
#include "session/flash_history.h"
#include "session/flash_log.h"
#include "session/private_mounts_linux_testutil.h"

namespace ktx::cli {
namespace {

// 2026-03-05 08:07:02 UTC, and a minute later.
constexpr int64_t kFirstUs = 1772698022000000;
// 60000000 µs is 60 s, so at UTC+2 the erase line reads 10:08:02 where the update reads 10:07:02.
constexpr int64_t kSecondUs = kFirstUs + 60000000;

// A successful update on 02:00.0 with no file or stateLine, which is why those two come out null
// in the JSON test.
FlashRecord Update() {
  FlashRecord r;
  r.program = "ktx740upd";
  r.action = "update";
  r.controller = "02:00.0";
  r.versionBefore = "01.00.02.05";
  r.versionAfter = "01.00.03.00";
  r.image = "/srv/fw/new.bin";
  r.imageSha256 = "ab12";
  r.succeeded = true;
  r.status = "SPI Flash Updated Successfully.";
  r.flashState = "done";
  return r;
}

// succeeded, versionAfter, image and imageSha256 are left unset: the text shows "failure" and "-"
// for them, and the JSON shows "failure" and nulls.
FlashRecord FailedErase() {
  FlashRecord r;
  r.program = "ktx740upd-gui";
  r.action = "erase";
  r.controller = "03:00.0";
  r.versionBefore = "01.00.02.05";
  // The newline checks that the text line turns control characters into spaces (see kEraseLine)
  // while the JSON keeps the value as it was written.
  r.status = "Erase failed.\nWIP stuck";  // as another writer might have sent it
  r.flashState = "erased";
  r.stateLine = "The flash is erased or partly written: run update again before rebooting.";
  return r;
}

// The log the command reads: the given records, or a failure; it notes what it was
// asked for.
class FakeHistory : public FlashHistory {
 public:
  // The fixture owns this, and it outlives each FakeHistory. asked gains one entry per Read, so a
  // test can tell whether the log was read once, with which controller, or not at all.
  struct State {
    std::vector<FlashHistoryEntry> entries;
    std::string failure;
    std::vector<std::string> asked;
  };
  explicit FakeHistory(State* state) : state_(state) {}
  // A set failure wins over the entries. An empty controller means every record. The entries keep
  // their stored order, which the tests take to be oldest first.
  bool Read(const std::string& controller, std::vector<FlashHistoryEntry>* entries,
            std::string* failure) override {
    // This is noted before the failure check, so a read that fails still counts as asked.
    state_->asked.push_back(controller);
    if (!state_->failure.empty()) {
      *failure = state_->failure;
      return false;
    }
    for (const FlashHistoryEntry& entry : state_->entries) {
      if (controller.empty() || entry.record.controller == controller) entries->push_back(entry);
    }
    return true;
  }

 private:
  State* state_;
};

// The local time of the text lines: two hours east of UTC, all year.
class HistoryCommandTest : public ::testing::Test {
 protected:
  // The old TZ is kept for TearDown. tzset makes localtime see the new value. In a POSIX TZ string
  // the sign is inverted, so "XYZ-2" is UTC+2, and with no DST rule it holds all year: kFirstUs,
  // 08:07:02 UTC, prints as 10:07:02.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) tz_ = tz;
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
    state_.entries = {{kFirstUs, Update()}, {kSecondUs, FailedErase()}};
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Runs the whole tool with `args`. Each run gets a fresh FakeHistory over the same state_.
  Outcome History(const std::vector<std::string>& args) {
    session::BackendOptions options = QuietBackendOptions();
    options.flashHistory = [this] { return std::make_unique<FakeHistory>(&state_); };
    return Tool(args, options);
  }

  FakeHistory::State state_;
  bool had_tz_ = false;
  std::string tz_;
};

// "02:00.0" fills its width of 7 exactly. "update" is padded to 7 and followed by the two-space
// gap, which gives three spaces before "success".
constexpr char kUpdateLine[] =
    "2026-03-05 10:07:02  02:00.0  update   success  01.00.02.05 -> 01.00.03.00  SPI Flash "
    "Updated Successfully.\n";
// "erase" is padded to 7, giving four spaces before "failure". The empty versionAfter shows as
// "-", and the newline of the status becomes a space.
constexpr char kEraseLine[] =
    "2026-03-05 10:08:02  03:00.0  erase    failure  01.00.02.05 -> -  Erase failed. WIP stuck\n";

// One line a record, oldest first; --at asks the log for that controller's records,
// as the records write its location; --lines keeps the last ones. No backend is
// opened: a --backend that could not be is never looked at.
TEST_F(HistoryCommandTest, TextLinesAndWhatTheLogIsAskedFor) {
  // asked is the one controller the log should be asked for, with "" meaning all.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::string asked;
  };
  // "0000:2:0.0" is expected to be written as "02:00.0", and "0A:1F.7" to come back in lower case.
  // A --lines larger than the number of records keeps them all. An unknown --backend still exits
  // 0, because history opens no backend.
  const Case cases[] = {
      {{"history"}, std::string(kUpdateLine) + kEraseLine, "", ""},
      {{"--backend", "nonsense", "history"}, std::string(kUpdateLine) + kEraseLine, "", ""},
      {{"history", "--at", "0000:2:0.0"}, kUpdateLine, "", "02:00.0"},
      {{"history", "--at", "03:00.0"}, kEraseLine, "", "03:00.0"},
      {{"history", "--lines", "1"}, kEraseLine, "", ""},
      {{"history", "--lines", "5"}, std::string(kUpdateLine) + kEraseLine, "", ""},
      {{"history", "--at", "0A:1F.7"},
       "",
       "ktx740upd: no flash action recorded for 0a:1f.7\n",
       "0a:1f.7"},
  };
  for (const Case& c : cases) {
    // state_ lives through every case, so the reads of the previous case are cleared first.
    state_.asked.clear();
    const Outcome outcome = History(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.code, 0) << name;
    EXPECT_EQ(outcome.out, c.out) << name;
    EXPECT_EQ(outcome.err, c.err) << name;
    // Exactly one read per run.
    EXPECT_EQ(state_.asked, std::vector<std::string>{c.asked}) << name;
  }
  // An empty log with no --at gives the message without " for ...".
  state_.entries.clear();
  EXPECT_EQ(History({"history"}).err, "ktx740upd: no flash action recorded\n");
}

TEST_F(HistoryCommandTest, JsonHoldsEveryFieldAndTheTimeInUtc) {
  const Outcome outcome = History({"--json", "history", "--lines", "2"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.err, "");
  const nlohmann::json expected = {
      {"records",
       {{{"time", "2026-03-05T08:07:02Z"},
         {"realtimeUs", kFirstUs},
         {"action", "update"},
         {"controller", "02:00.0"},
         {"result", "success"},
         {"versionBefore", "01.00.02.05"},
         {"versionAfter", "01.00.03.00"},
         {"image", "/srv/fw/new.bin"},
         {"imageSha256", "ab12"},
         {"file", nullptr},
         {"flashState", "done"},
         {"status", "SPI Flash Updated Successfully."},
         {"stateLine", nullptr},
         {"program", "ktx740upd"}},
        {{"time", "2026-03-05T08:08:02Z"},
         {"realtimeUs", kSecondUs},
         {"action", "erase"},
         {"controller", "03:00.0"},
         {"result", "failure"},
         {"versionBefore", "01.00.02.05"},
         {"versionAfter", nullptr},
         {"image", nullptr},
         {"imageSha256", nullptr},
         {"file", nullptr},
         {"flashState", "erased"},
         {"status", "Erase failed.\nWIP stuck"},
         {"stateLine", "The flash is erased or partly written: run update again before rebooting."},
         {"program", "ktx740upd-gui"}}}},
      {"ok", true},
      {"exitCode", 0},
      {"version", KTX740_VERSION},
      {"command", "history"},
  };
  // The whole stdout is parsed, so in JSON mode it must hold only the one document.
  EXPECT_EQ(nlohmann::json::parse(outcome.out), expected);
}

// Refusals exit 2 before the log is read. A log that cannot be read exits 1.
TEST_F(HistoryCommandTest, RefusalsAndALogThatCannotBeRead) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // In "02:20.0" the device 0x20 is past 1F. "-3" fails ParseCount's digit check, and "0" fails
  // its check for zero.
  const Case cases[] = {
      {{"history", "--at", "02:20.0"},
       2,
       "ktx740upd: --at: '02:20.0' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, "
       "function 0-7) (see ktx740upd history --help)\n"},
      {{"history", "--lines", "0"},
       2,
       "ktx740upd: --lines: '0' is not a number of records (1, 2, ...) (see ktx740upd history "
       "--help)\n"},
      {{"history", "--lines", "-3"},
       2,
       "ktx740upd: --lines: '-3' is not a number of records (1, 2, ...) (see ktx740upd history "
       "--help)\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = History(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.code, c.code) << name;
    EXPECT_EQ(outcome.out, "") << name;
    EXPECT_EQ(outcome.err, c.err) << name;
  }
  // A refused option never reaches the log.
  EXPECT_TRUE(state_.asked.empty());

  // The log's failure text is passed on as it stands.
  state_.failure = "cannot read the system journal: no libsystemd: not found";
  Outcome outcome = History({"history"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "ktx740upd: cannot read the system journal: no libsystemd: not found\n");
  // In JSON a failure still prints a result with "status", but with no "records", since the
  // command returns before setting them.
  outcome = History({"--json", "history"});
  EXPECT_EQ(outcome.code, 1);
  const nlohmann::json result = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(result["status"], "cannot read the system journal: no libsystemd: not found");
  EXPECT_FALSE(result.contains("records"));
}

// The path of the first of `candidates` that exists, or "".
std::string Found(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    // X_OK asks for an executable, not just a file that exists.
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs `argv` and waits for it; its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  // execv takes argv[0] as a path with no PATH search. 127 marks a failed exec.
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = -1;
  // This is the raw waitpid status, so it is 0 only for exit code 0, and -1 is left if fork
  // failed.
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// In a mount namespace of its own with empty /run and /var/log/journal: journald
// started, the records written through the system's flash log, the journal synced,
// and the history command's text and JSON; or why not, after "failed: ".
std::string WithJournald(const std::string& journald, const std::string& journalctl) {
  // The socket is bound before the fork, so journald's READY=1 always finds a listener. It sits in
  // the private, empty /run.
  ScopedFd notify(BindDatagramSocket("/run/ktx740-test-notify"));
  if (notify.get() < 0) return "failed: no notify socket";
  const pid_t daemon = ::fork();
  // PR_SET_PDEATHSIG takes journald down if the test process dies before the kill below.
  if (daemon == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("NOTIFY_SOCKET", "/run/ktx740-test-notify", 1);
    ::execl(journald.c_str(), journald.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string result;
  // journald says READY=1 once its sockets are bound; 10 s bounds a journald that
  // never does.
  pollfd ready{notify.get(), POLLIN, 0};
  char buffer[4096];
  const ssize_t got =
      ::poll(&ready, 1, 10000) == 1 ? ::recv(notify.get(), buffer, sizeof buffer, 0) : -1;
  // got is -1 when poll timed out and 0 or less when recv failed. Either way, or with no READY=1
  // in the datagram, nothing is written.
  if (got <= 0 ||
      std::string(buffer, static_cast<size_t>(got)).find("READY=1") == std::string::npos) {
    result = "failed: journald did not start";
  } else {
    // The real system flash log sends the records to the journald started above.
    const std::unique_ptr<FlashLog> log = MakeSystemFlashLog();
    log->Write(Update());
    log->Write(FailedErase());
    // Back once journald has written what it was sent.
    if (RunProgram({journalctl, "--sync"}) != 0) {
      result = "failed: journalctl --sync";
    } else {
      // Each run appends its exit code, a newline, stdout and stderr, then a 0x1e separator, which
      // the test splits on.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"history", "--at", "03:00.0"},
            std::vector<std::string>{"--json", "history"}}) {
        std::ostringstream out, err;
        const int code = Run(args, out, err);
        result += std::to_string(code) + "\n" + out.str() + err.str() + "\x1e";
      }
    }
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  return result;
}

// The records go through a real journald into real journal files, and history reads
// them back with sd_journal_open as on any machine.
TEST(HistoryJournalTest, RecordsWrittenToJournaldComeBack) {
  // Distributions install these under /lib or /usr/lib; either one will do.
  const std::string journald =
      Found({"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"});
  const std::string journalctl = Found({"/bin/journalctl", "/usr/bin/journalctl"});
  if (journald.empty() || journalctl.empty()) GTEST_SKIP() << "no systemd-journald or journalctl";
  const PrivateRun run = RunWithPrivateMounts({{"/run", ""}, {"/var/log/journal", ""}},
                                              [&] { return WithJournald(journald, journalctl); });
  if (!run.skipped.empty()) GTEST_SKIP() << "no mount namespace: " << run.skipped;
  ASSERT_TRUE(run.exited);
  // A search starting at position 0 checks only for the "failed: " prefix.
  ASSERT_EQ(run.output.rfind("failed: ", 0), std::string::npos) << run.output;
  std::vector<std::string> outputs;
  std::istringstream parts(run.output);
  // getline gives no empty part after the trailing separator, so two runs give two parts.
  for (std::string part; std::getline(parts, part, '\x1e');) outputs.push_back(part);
  ASSERT_EQ(outputs.size(), 2u) << run.output;

  // The erase's line alone, its time the journal's.
  EXPECT_TRUE(std::regex_match(
      outputs[0], std::regex("0\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}  03:00.0  erase    failure  "
                             "01.00.02.05 -> -  Erase failed. WIP stuck\n")))
      << outputs[0];

  // The exit code comes first, then the JSON.
  ASSERT_EQ(outputs[1].substr(0, 2), "0\n");
  const nlohmann::json result = nlohmann::json::parse(outputs[1].substr(2));
  ASSERT_EQ(result["records"].size(), 2u) << result.dump();
  // The records are expected back oldest first, in the order they were written.
  const FlashRecord written[] = {Update(), FailedErase()};
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json& record = result["records"][i];
    EXPECT_EQ(record["action"], written[i].action);
    EXPECT_EQ(record["controller"], written[i].controller);
    EXPECT_EQ(record["result"], written[i].succeeded ? "success" : "failure");
    EXPECT_EQ(record["status"], written[i].status);
    EXPECT_EQ(record["program"], written[i].program);
    EXPECT_GT(record["realtimeUs"].get<int64_t>(), 0);
  }
  EXPECT_EQ(result["records"][0]["imageSha256"], "ab12");
  EXPECT_EQ(result["records"][1]["stateLine"], FailedErase().stateLine);
}

}  // namespace
}  // namespace ktx::cli
