// update and erase ask before they write the flash when an operator sits at a
// terminal (standard input and output a pseudo-terminal here), and only then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

// A pseudo-terminal whose other end the test holds: what the tool writes there is
// read as it comes, so that the tool never waits on a full terminal.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!done_) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        shown_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~Terminal() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    close(slave_);
    close(master_);
  }
  // What the operator types, ahead of the question.
  void Type(const std::string& text) {
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int slave() const { return slave_; }
  // Everything shown so far; the reader is stopped first.
  std::string Shown() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    return shown_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> done_{false};
  std::thread reader_;
  std::string shown_;
};

TEST_F(CliProcessTest, AnOperatorAtATerminalIsAskedFirst) {
  const std::string erase_question = "Erase the flash of 02:00.0 (header 01.00.02.05)? [y/N] ";
  const std::string update_question = "Update the flash of 02:00.0 (header 01.00.02.05) with " +
                                      Path("image.bin") + " (02.03.04.05)? [y/N] ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::string typed;
    int code;
    std::string question;  // empty: none
    bool written;
  };
  const Case cases[] = {
      {"erase, n", {"erase"}, true, "n\n", 1, erase_question, false},
      {"erase, Enter alone", {"erase"}, true, "\n", 1, erase_question, false},
      {"erase, y", {"erase"}, true, "y\n", 0, erase_question, true},
      {"erase, yes", {"erase"}, true, "YES\n", 0, erase_question, true},
      {"erase --yes", {"erase", "--yes"}, true, "", 0, "", true},
      {"erase -y", {"erase", "-y"}, true, "", 0, "", true},
      {"erase --json", {"--json", "erase"}, true, "", 0, "", true},
      {"erase without a terminal", {"erase"}, false, "", 0, "", true},
      {"update, n", {"update", Path("image.bin")}, true, "n\n", 1, update_question, false},
      {"update, y", {"update", Path("image.bin")}, true, "y\n", 0, update_question, true},
      // A backup writes no flash: nothing to ask.
      {"backup", {"backup", Path("b.bin"), "--size", "4"}, true, "", 0, "", false},
  };
  // The emulated machine's first flash as it makes it.
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("flash0.bin"), before);
    std::filesystem::remove(Path("flash0.bin.unfinished"));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), Backend());
    args.insert(args.end(), {"--controller", "0"});
    Terminal terminal;
    terminal.Type(c.typed);
    const int slave = terminal.slave();
    const bool on_terminal = c.terminal;
    const Finished run = SpawnWith(args, [slave, on_terminal] {
      if (!on_terminal) return;
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
    });
    const std::string shown = c.terminal ? terminal.Shown() : run.out;
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.question.empty()) {
      EXPECT_EQ(shown.find("[y/N]"), std::string::npos) << shown;
    } else {
      EXPECT_NE(shown.find(c.question), std::string::npos) << shown;
    }
    if (c.code == 1) {
      EXPECT_EQ(run.err, "ktx740upd: not confirmed; nothing was done\n");
    }
    const std::vector<uint8_t> after = ReadBytes(Path("flash0.bin"));
    EXPECT_EQ(after != before, c.written);
  }
}

}  // namespace
}  // namespace ktx::cli
