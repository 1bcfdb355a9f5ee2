// ktx740upd as a user runs it: separate processes over one emulated flash file, with
// their exit codes, standard output and standard error, and signals sent to them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"
#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

TEST_F(CliProcessTest, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } cases[] = {
      {{"--backend=sim", "info", Path("image.bin")}, 0, ""},
      {{"--backend=sim", "info", Path("missing.bin")},
       1,
       "ktx740upd: Open Header BIN File Error!!"},
      {{Backend("nochip"), "erase", "--controller", "0"},
       1,
       "ktx740upd: Error! No flash or flash is invalid!!"},
      {{"--backend=sim", "update"}, 2, "ktx740upd: "},
      {{"--backend=sim", "erase"}, 2, "ktx740upd: 2 controllers are listed"},
      {{"--backend=sim:bogus", "list"}, 2, "ktx740upd: --backend sim: unknown sim option 'bogus'"},
      {{"--backend=sim", "erase", "--controller", "7"}, 3, "ktx740upd: no controller 7"},
  };
  for (const Case& c : cases) {
    const Finished run = Spawn(c.args);
    EXPECT_EQ(run.code, c.code) << c.args[1];
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << c.args[1] << ": " << run.err;
  }
}

// The chip erase takes a second of real time: a signal that asks the tool to stop,
// sent while the erase runs, waits until the image is programmed and ends the tool
// before the read-back, which leaves the flash programmed but not verified.
TEST_F(CliProcessTest, SignalDuringTheEraseWaitsForTheWrite) {
  struct Case {
    int signal_number;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("flash0.bin"));
    bool sent = false;
    const Finished run =
        Spawn({Backend("realtime,erase_ms=1000"), "update", Path("image.bin"), "--controller", "0"},
              [&](Running& running) {
                if (!sent && running.out.find("Wait WIP become zero") != std::string::npos) {
                  kill(running.pid, c.signal_number);
                  sent = true;
                }
              });
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.code, 128 + c.signal_number);
    EXPECT_EQ(run.err, "ktx740upd: " + std::string(c.name) +
                           " received; finishing the flash write first\n"
                           "ktx740upd: interrupted by " +
                           c.name +
                           "\n"
                           "ktx740upd: The flash is programmed but not verified: run compare.\n");
    EXPECT_NE(run.out.find("Complete flash update.\n"), std::string::npos);
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
  }
}

// Nothing has been written yet while the presence check waits (two seconds of real
// time on a chip whose WIP never clears): SIGTERM ends the erase at once, before its
// wait has run out.
TEST_F(CliProcessTest, SignalBeforeTheEraseEndsAtOnce) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);  // creates the flash file
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  bool sent = false;
  const Finished run =
      Spawn({Backend("realtime,wipstuck"), "erase", "--controller", "0"}, [&](Running& running) {
        if (!sent && running.out.find("Power Status") != std::string::npos) {
          kill(running.pid, SIGTERM);
          sent = true;
        }
      });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.code, 143);
  EXPECT_EQ(run.err, "ktx740upd: interrupted by SIGTERM\nktx740upd: The flash is untouched.\n");
  EXPECT_EQ(run.out.find("Wait wip0 failed"), std::string::npos);
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
}

// `ktx740upd update ... | head -3`: the reader goes away while the chip is being
// erased. The update runs to its end, read-back included, and then fails for the
// lost output; under --json the lost output is the result object itself.
TEST_F(CliProcessTest, ABrokenPipeNeverStopsTheUpdate) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    fs::remove(Path("flash0.bin"));
    std::vector<std::string> args = {Backend("realtime,erase_ms=500"), "update", Path("image.bin"),
                                     "--controller", "0"};
    if (json) args.insert(args.begin() + 1, "--json");
    bool closed = false;
    const Finished run = Spawn(args, [&](Running& running) {
      // The progress is on standard error under --json.
      const std::string& progress = json ? running.err : running.out;
      if (!closed && progress.find("Wait WIP become zero") != std::string::npos) {
        running.CloseOutput();
        closed = true;
      }
    });
    ASSERT_TRUE(closed);
    EXPECT_EQ(run.code, 1);
    const std::string lost = "ktx740upd: cannot write to standard output: Broken pipe\n";
    ASSERT_GE(run.err.size(), lost.size());
    EXPECT_EQ(run.err.substr(run.err.size() - lost.size()), lost);
    EXPECT_EQ(run.err.find("interrupted"), std::string::npos);
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
  }
}

// Output that cannot be written fails the run, whatever was done meanwhile.
TEST_F(CliProcessTest, OutputThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::vector<std::string> args;
    bool flashed;  // the update went through all the same
  } cases[] = {
      {{Backend(), "list"}, false},
      {{Backend(), "--json", "list"}, false},
      {{Backend(), "info", Path("image.bin")}, false},
      {{Backend(), "update", Path("image.bin"), "--controller", "0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    fs::remove(Path("flash0.bin"));
    const Finished run = Spawn(c.args, nullptr, "", "/dev/full");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "ktx740upd: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(ReadBytes(Path("flash0.bin")) == Flashed(), c.flashed);
  }
}

// A FIFO or device named as the image or the backup never holds the tool where a
// signal cannot reach it: the image is refused before it is opened, a backup FIFO
// that nobody reads is refused at once, and one whose reader stalls is left when
// Ctrl-C comes.
TEST_F(CliProcessTest, FifosNeverHangTheTool) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"update", Path("fifo"), "--controller", "0"},
       "ktx740upd: Open Header BIN File Error!!: not a regular file\n"},
      {{"compare", "/dev/zero", "--controller", "0"},
       "ktx740upd: Open Header BIN File Error!!: not a regular file\n"},
      {{"backup", Path("fifo"), "--size", "4", "--controller", "0"},
       "ktx740upd: Error! Fail to create/open backup file!!: No such device or address\n"},
      {{"update", Path("image.bin"), "--controller", "0", "--backup-to", Path("fifo")},
       "ktx740upd: Error! Fail to create/open backup file!!: No such device or address\n"
       "ktx740upd: the backup failed; the flash is untouched\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), Backend());
    const Finished run = Spawn(args);
    EXPECT_EQ(run.code, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }

  // A reader that opened the FIFO and reads nothing: the backup fills the pipe and
  // waits, and SIGINT ends it there.
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A pipe of one page, whatever the system's default: full well before the backup
  // has been written.
  const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  bool sent = false;
  const Finished stalled =
      Spawn({Backend(), "backup", Path("fifo"), "--size", "256", "--controller", "0"},
            [&](Running& running) {
              // The pipe is full; the backup waits there.
              for (int polls = 0; !sent && polls < 10000; ++polls) {
                int queued = 0;
                if (ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity) {
                  kill(running.pid, SIGINT);
                  sent = true;
                }
                pollfd none = {-1, 0, 0};
                poll(&none, 0, 1);
              }
            });
  close(reader);
  ASSERT_TRUE(sent);
  EXPECT_EQ(stalled.code, 130);
  EXPECT_EQ(stalled.err, "ktx740upd: interrupted by SIGINT\n");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
}

// The image is read once and checked; what was checked is what is programmed, even
// when the file changes on the disk while the backup before the update is written
// (into a FIFO the test reads, so that the update waits for it).
TEST_F(CliProcessTest, TheCheckedImageIsWhatIsProgrammed) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A pipe of one page, whatever the system's default: full well before the backup
  // has been written.
  const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  const std::vector<uint8_t> other = sim::ImageBuilder().Version(9, 9, 9, 9).Build();
  std::vector<uint8_t> backup;
  bool replaced = false;
  const size_t backup_size = 128 * 1024;
  const Finished run =
      Spawn({Backend(), "update", Path("image.bin"), "--controller", "0", "--backup-to",
             Path("fifo"), "--backup-size", "128"},
            [&](Running&) {
              for (int polls = 0; !replaced && polls < 10000; ++polls) {
                int queued = 0;
                if (ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity) {
                  WriteBytes(Path("image.bin"), other);
                  replaced = true;
                }
                pollfd none = {-1, 0, 0};
                poll(&none, 0, 1);
              }
              // Reads the whole backup, so the update goes on.
              for (int polls = 0; backup.size() < backup_size && polls < 1000; ++polls) {
                pollfd ready = {reader, POLLIN, 0};
                poll(&ready, 1, 10);
                char buffer[65536];
                const ssize_t n = read(reader, buffer, sizeof buffer);
                if (n > 0) backup.insert(backup.end(), buffer, buffer + n);
              }
            });
  close(reader);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(backup.size(), 128u * 1024);
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
}

// One action per controller at a time: while one process holds the controller (it
// has taken the lock and waits on its full standard output), a second one is
// refused, names the holder and touches nothing; a listing leaves that flash alone.
// Once the first can write again, it finishes.
TEST_F(CliProcessTest, ASecondProcessIsRefusedWhileTheControllerIsHeld) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  int out_fd = -1;
  const pid_t first =
      StartWithFullOutput({Backend(), "erase", "--controller", "0"}, &out_fd, Path("first.err"));
  ASSERT_GT(first, 0);
  bool held = false;
  for (int polls = 0; !held && polls < 5000; ++polls) {
    held = HoldsFlock(first);
    pollfd none = {-1, 0, 0};
    if (!held) poll(&none, 0, 2);
  }
  ASSERT_TRUE(held);
  const std::string holder = "process " + std::to_string(first) + " (ktx740upd)";

  const Finished erase = Spawn({Backend(), "erase", "--controller", "0"});
  EXPECT_EQ(erase.code, 1);
  EXPECT_EQ(erase.err,
            "ktx740upd: controller 02:00.0 is in use by " + holder + "; nothing was done\n");
  EXPECT_EQ(erase.out, "");
  const Finished update =
      Spawn({Backend(), "--json", "update", Path("image.bin"), "--at", "02:00.0"});
  EXPECT_EQ(update.code, 1);
  const auto refused = nlohmann::json::parse(update.out);
  EXPECT_EQ(refused["lockHolder"], holder);
  EXPECT_EQ(refused["status"], "controller 02:00.0 is in use by " + holder + "; nothing was done");
  // The listing shows everything it can, and fails: one flash could not be read.
  const Finished list = Spawn({Backend(), "list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
            " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash not read: in use by " +
                holder);
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);

  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(out_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(out_fd);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("SPI Flash Erased successfully\n"), std::string::npos);
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), std::vector<uint8_t>(kChipSize, 0xFF));
}

}  // namespace
}  // namespace ktx::cli
