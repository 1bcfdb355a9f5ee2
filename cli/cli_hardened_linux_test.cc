// ktx740upd started the way careless, unlucky or hostile callers start it: with
// standard descriptors closed, signals ignored or sent at odd moments, a file-size
// limit, a backup named after the emulated flash, a --json that scripts misspell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"
#include "session/held_signals.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

// Polls for `done` every millisecond; false once kHangMs have gone by without it.
bool WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    pollfd none = {-1, 0, 0};
    poll(&none, 0, 1);
  }
  return false;
}

// Waits until `pid` holds the controller's lock while it sleeps in the kernel
// function `where` (its /proc wchan); false if it never does.
bool WaitsHolding(pid_t pid, const std::string& where) {
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  return WaitFor([&] {
    std::ifstream in(wchan);
    std::string now;
    std::getline(in, now);
    return HoldsFlock(pid) && now.find(where) != std::string::npos;
  });
}

// Sends `signal` to `pid` and reaps it into `status`; one that does not end in time
// is killed. Whether it ended before that.
bool EndsOn(pid_t pid, int signal, int* status) {
  kill(pid, signal);
  const bool ended = WaitFor([&] { return waitpid(pid, status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  return ended;
}

// The last `lines` lines of `text`, each with its line break.
std::string Tail(const std::string& text, size_t lines) {
  size_t begin = text.size();
  for (size_t k = 0; k < lines && begin > 0; ++k) {
    const size_t previous = begin >= 2 ? text.rfind('\n', begin - 2) : std::string::npos;
    begin = previous == std::string::npos ? 0 : previous + 1;
  }
  return text.substr(begin);
}

// With 0, 1 or 2 closed, the files the tool opens (the flash file, its lock) never
// take their numbers: the flash holds the image and nothing else. Output meant for
// a closed descriptor is lost, which fails the run, and the JSON object says so.
TEST_F(CliProcessTest, ClosedStandardDescriptors) {
  struct Case {
    int fd;
    bool json;
    int code;
    std::string err;  // the last line of standard error; in text mode all of it
  } cases[] = {
      {0, false, 0, ""},
      {0, true, 0, ""},
      {1, false, 1, "ktx740upd: cannot write to standard output: Bad file descriptor\n"},
      {1, true, 1, "ktx740upd: cannot write to standard output: Bad file descriptor\n"},
      {2, false, 0, ""},
      {2, true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fd " + std::to_string(c.fd) + (c.json ? " --json" : ""));
    fs::remove(Path("flash0.bin"));
    std::vector<std::string> args = {Backend(), "update", Path("image.bin"), "--controller", "0"};
    if (c.json) args.insert(args.begin() + 1, "--json");
    const int fd = c.fd;
    const Finished run = SpawnWith(args, [fd] { close(fd); });
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
    if (!c.err.empty()) {
      EXPECT_EQ(Tail(run.err, 1), c.err);
    } else if (!c.json) {
      EXPECT_EQ(run.err, "");
    }
    if (c.json && c.fd != 1) {
      const auto result = nlohmann::json::parse(run.out);
      EXPECT_EQ(result["exitCode"], c.code);
      EXPECT_EQ(result["ok"], c.code == 0);
      EXPECT_EQ(result["flashState"], "done");
      if (c.fd == 2) {
        EXPECT_EQ(result["outputError"], "cannot write to standard error: Bad file descriptor");
      }
    }
  }
  // Nothing but the output goes: a listing with its standard output closed.
  const Finished version = SpawnWith({"--version"}, [] { close(1); });
  EXPECT_EQ(version.code, 1);
  EXPECT_EQ(version.err, "ktx740upd: cannot write to standard output: Bad file descriptor\n");
}

// The emulated machine's flash files are refused as backup targets by any name,
// before anything is touched: the backup's rename would put it in the flash's place.
TEST_F(CliProcessTest, FlashFilesAreNoBackupTargets) {
  const std::string backend = Backend("flash1=" + Path("flash1.bin"));
  ASSERT_EQ(Spawn({backend, "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  fs::create_symlink(Path("flash0.bin"), Path("link.bin"));
  fs::create_hard_link(Path("flash1.bin"), Path("hard.bin"));
  fs::create_directory(Path("sub"));
  const std::string update_err =
      "ktx740upd: --backup-to: '%s' is a flash file of the emulated "
      "machine; the backup would replace it (see ktx740upd update "
      "--help)\n";
  const std::string backup_err =
      "ktx740upd: FILE: '%s' is a flash file of the emulated machine; "
      "the backup would replace it (see ktx740upd backup --help)\n";
  const std::string targets[] = {
      Path("flash0.bin"), Path("sub/../flash0.bin"),
      Path("link.bin"),   Path("hard.bin"),
      Path("flash1.bin"), "/proc/self/cwd/../" + dir_.filename().string() + "/flash0.bin"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Finished update =
        Spawn({backend, "update", Path("image.bin"), "--controller", "0", "--backup-to", target},
              nullptr, dir_.string());
    EXPECT_EQ(update.code, 2);
    std::string err = update_err;
    EXPECT_EQ(update.err, err.replace(err.find("%s"), 2, target));
    const Finished backup = Spawn({backend, "backup", target, "--size", "4", "--controller", "0"},
                                  nullptr, dir_.string());
    EXPECT_EQ(backup.code, 2);
    err = backup_err;
    EXPECT_EQ(backup.err, err.replace(err.find("%s"), 2, target));
    EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
    EXPECT_EQ(ReadBytes(Path("flash1.bin")).size(), kChipSize);
  }
}

// A signal that comes while the tool waits on a standard output nobody reads ends
// it at once, outside the flash write: the output is dropped, the lock goes, and the
// state line reaches the standard error.
TEST_F(CliProcessTest, AStalledOutputPipeGivesWayToASignal) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  int out_fd = -1;
  const pid_t pid = StartWithFullOutput(
      {Backend(), "update", Path("image.bin"), "--controller", "0"}, &out_fd, Path("update.err"));
  ASSERT_GT(pid, 0);
  // Held in write() on the full pipe, with the controller's lock.
  ASSERT_TRUE(WaitsHolding(pid, "pipe_write"));
  int status = 0;
  const bool ended = EndsOn(pid, SIGTERM, &status);
  close(out_fd);
  ASSERT_TRUE(ended) << "still waiting on its output";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  std::ifstream err_file(Path("update.err"));
  const std::string err{std::istreambuf_iterator<char>(err_file), {}};
  EXPECT_EQ(err,
            "ktx740upd: interrupted by SIGTERM\n"
            "ktx740upd: The flash is untouched.\n"
            "ktx740upd: cannot write to standard output: Interrupted system call\n");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
}

// The standard output is a pipe that takes nothing: the backup waits for it in
// slices, never inside one write, and SIGINT ends it there.
TEST_F(CliProcessTest, ABackupIntoAStalledStandardOutputGivesWayToASignal) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  int out_fd = -1;
  const pid_t pid =
      StartWithFullOutput({Backend(), "backup", "/dev/stdout", "--size", "64", "--controller", "0"},
                          &out_fd, Path("backup.err"));
  ASSERT_GT(pid, 0);
  // Waiting in poll() on the full pipe, the flash read and the lock held.
  ASSERT_TRUE(WaitsHolding(pid, "poll"));
  int status = 0;
  const bool ended = EndsOn(pid, SIGINT, &status);
  close(out_fd);
  ASSERT_TRUE(ended) << "still waiting on its output";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::ifstream err_file(Path("backup.err"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err_file), {}),
            "Controller 02:00.0:\nPower Status: 8\nktx740upd: interrupted by SIGINT\n");
}

// Signals during an update: one the caller ignored stays ignored (nohup, a
// background job's SIGINT); any other that would end the tool waits for the flash
// write and then ends it with its state line and JSON object.
TEST_F(CliProcessTest, SignalsACallerChose) {
  struct Case {
    const char* name;
    int signal_number;
    bool ignored;
    int code;
    std::string state;  // flashState
  } cases[] = {
      {"nohup", SIGHUP, true, 0, "done"},
      {"background SIGINT", SIGINT, true, 0, "done"},
      {"SIGUSR1", SIGUSR1, false, 128 + SIGUSR1, "programmed"},
      {"SIGALRM", SIGALRM, false, 128 + SIGALRM, "programmed"},
      {"SIGRTMIN", SIGRTMIN, false, 128 + SIGRTMIN, "programmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("flash0.bin"));
    bool sent = false;
    const int signal_number = c.signal_number;
    const bool ignored = c.ignored;
    const Finished run = SpawnWith(
        {Backend("realtime,erase_ms=500"), "--json", "update", Path("image.bin"), "--controller",
         "0"},
        [signal_number, ignored] {
          if (ignored) signal(signal_number, SIG_IGN);
        },
        [&](Running& running) {
          if (!sent && running.err.find("Wait WIP become zero") != std::string::npos) {
            kill(running.pid, c.signal_number);
            sent = true;
          }
        });
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.code, c.code) << run.err;
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["exitCode"], c.code);
    EXPECT_EQ(result["flashState"], c.state);
    if (!c.ignored) {
      EXPECT_EQ(Tail(run.err, 2), "ktx740upd: interrupted by " +
                                      std::string(session::HeldSignals::Name(c.signal_number)) +
                                      "\nktx740upd: The flash is programmed but not verified: "
                                      "run compare.\n");
    }
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
  }
}

// A file-size limit (`ulimit -f`) under the backup before an update is a write
// error like any other: no SIGXFSZ death, no temporary file left, the flash alone.
TEST_F(CliProcessTest, AFileSizeLimitIsAWriteError) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  const Finished run = SpawnWith({Backend(), "--json", "update", Path("image.bin"), "--controller",
                                  "0", "--backup-to", Path("backup.bin")},
                                 [] {
                                   const rlimit limit = {100 * 1024, 100 * 1024};
                                   setrlimit(RLIMIT_FSIZE, &limit);
                                 });
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(Tail(run.err, 2),
            "ktx740upd: Error! Fail to write backup file!!: File too large\n"
            "ktx740upd: the backup failed; the flash is untouched\n");
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["exitCode"], 1);
  EXPECT_EQ(result["flashState"], "untouched");
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"flash0.bin", "image.bin"}));
}

// SIGTERM while a listing reads a flash (the erased second one, whose header is
// searched for through the whole region): the listing ends with its JSON object,
// and its exit code says why.
TEST_F(CliProcessTest, SigtermDuringAJsonListing) {
  const std::string backend = Backend("flash1=" + Path("flash1.bin"));
  int out_fd = -1;
  const pid_t pid = StartWithFullOutput({backend, "--json", "list"}, &out_fd, Path("list.err"));
  ASSERT_GT(pid, 0);
  // The pipe is emptied first, so that the object finds room at once.
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  while (read(out_fd, buffer, sizeof buffer) > 0) {
  }
  fcntl(out_fd, F_SETFL, 0);
  const bool locked = WaitFor([&] { return HoldsFlock(pid); });
  kill(pid, SIGTERM);
  std::string out;
  for (ssize_t n; (n = read(out_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(out_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143);
  const auto result = nlohmann::json::parse(out);
  EXPECT_EQ(result["exitCode"], 143);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["status"], "interrupted by SIGTERM");
  std::ifstream err_file(Path("list.err"));
  const std::string err{std::istreambuf_iterator<char>(err_file), {}};
  EXPECT_EQ(err, "ktx740upd: interrupted by SIGTERM\n");
}

// What scripts write: a misspelled --json, an option after a command that does not
// take it, a backup to the standard output; the object's exit code is the process's.
TEST_F(CliProcessTest, JsonAScriptCanTrust) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    bool json;  // standard output is one object with this exit code
  } cases[] = {
      {{"--json=true", "list"},
       2,
       "ktx740upd: --json takes no value: '--json=true' (see ktx740upd --help)\n",
       false},
      {{"--json=1", "list"},
       2,
       "ktx740upd: --json takes no value: '--json=1' (see ktx740upd --help)\n",
       false},
      {{"list", "--", "--json"},
       2,
       "ktx740upd: '--json' after '--' is an argument, and list takes no such argument (see "
       "ktx740upd list --help)\n",
       false},
      {{"update", "--version", "--controller", "0"},
       2,
       "ktx740upd: --version is not an option of update; ktx740upd --version prints the version "
       "(see ktx740upd update --help)\n",
       false},
      {{"--json", "update", "--version", "--controller", "0"},
       2,
       "ktx740upd: --version is not an option of update; ktx740upd --version prints the version "
       "(see ktx740upd update --help)\n",
       true},
      {{"--json", "backup", "/dev/stdout", "--size", "4", "--controller", "0"},
       2,
       "ktx740upd: --json: the standard output carries the backup's data; back up into a file "
       "(see ktx740upd backup --help)\n",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), Backend());
    SCOPED_TRACE(args[1] + " " + args[2]);
    const Finished run = Spawn(args);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
    if (c.json) {
      const auto result = nlohmann::json::parse(run.out);
      EXPECT_EQ(result["exitCode"], c.code);
      EXPECT_EQ(result["ok"], false);
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);

  // A backup to the standard output carries the data alone.
  const Finished backup =
      Spawn({Backend(), "backup", "/dev/stdout", "--size", "4", "--controller", "0"});
  EXPECT_EQ(backup.code, 0) << backup.err;
  EXPECT_TRUE(backup.out == std::string(before.begin(), before.begin() + 4096));
  EXPECT_NE(backup.err.find("Backup SPI flash successfully"), std::string::npos);

  // The standard error cannot be written: the update goes through, and the object
  // says the run failed, as its exit code does.
  const Finished full =
      SpawnWith({Backend(), "--json", "update", Path("image.bin"), "--controller", "0"}, [] {
        const int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 2);
      });
  EXPECT_EQ(full.code, 1);
  const auto result = nlohmann::json::parse(full.out);
  EXPECT_EQ(result["exitCode"], 1);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["outputError"], "cannot write to standard error: No space left on device");
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == Flashed());
}

// The small ones: sizes beyond any flash, help into a full disk, a flash file that
// cannot be opened.
TEST_F(CliProcessTest, SmallRefusals) {
  fs::create_directory(Path("folder.bin"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::string out_path;
  } cases[] = {
      {{Backend(), "backup", Path("b.bin"), "--size", "16385", "--controller", "0"},
       2,
       "ktx740upd: --size: 16385 KB is more than a flash holds (at most 16384) (see ktx740upd "
       "backup --help)\n",
       ""},
      {{Backend(), "update", Path("image.bin"), "--controller", "0", "--backup-to", Path("b.bin"),
        "--backup-size", "99999"},
       2,
       "ktx740upd: --backup-size: 99999 KB is more than a flash holds (at most 16384) (see "
       "ktx740upd update --help)\n",
       ""},
      {{"--help"},
       1,
       "ktx740upd: cannot write to standard output: No space left on device\n",
       "/dev/full"},
      {{"--backend=sim:flash=" + Path("folder.bin"), "list"},
       1,
       "ktx740upd: --backend sim: cannot open flash file " + Path("folder.bin") +
           ": Is a directory\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Finished run = Spawn(c.args, nullptr, "", c.out_path);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fs::exists(Path("b.bin")));

  // An image too large for any flash, for the controller in D3hot (05:00.0): refused
  // before the disks are rescanned.
  std::vector<uint8_t> large = image_;
  large.resize(17 * 1024 * 1024, 0xFF);
  WriteBytes(Path("large.bin"), large);
  const Finished refused = Spawn({Backend(), "update", Path("large.bin"), "--at", "05:00.0"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "ktx740upd: Source file(" + Path("large.bin") +
                             ") is too large: a flash holds at most 16 MiB!\n"
                             "ktx740upd: The flash is untouched.\n");
  EXPECT_EQ(refused.out.find("Scan all device."), std::string::npos) << refused.out;
}

// The flash file cut short under the tool while the chip is erased: the writes that
// no longer fit fail the update with its state line, and never end it with SIGBUS.
TEST_F(CliProcessTest, AFlashFileCutShortUnderTheTool) {
  bool cut = false;
  const Finished run =
      Spawn({Backend("realtime,erase_ms=300"), "update", Path("image.bin"), "--controller", "0"},
            [&](Running& running) {
              if (!cut && running.out.find("Wait WIP become zero") != std::string::npos) {
                fs::resize_file(Path("flash0.bin"), 4096);
                cut = true;
              }
            });
  ASSERT_TRUE(cut);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "ktx740upd: the emulated flash was not written: cannot write flash file " +
                         Path("flash0.bin") +
                         "\nktx740upd: The flash is erased or partly written: run update again "
                         "before rebooting.\n");
}

// --at reaches a KTX740 beyond the 64 that the list holds.
TEST_F(CliProcessTest, AtBeyondTheListedControllers) {
  const Finished run = Spawn({"--backend=sim:count=70", "--json", "erase", "--at", "12:05.0"});
  EXPECT_EQ(run.code, 0) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["location"], "12:05.0");
  EXPECT_EQ(result["controller"], nullptr);
  EXPECT_EQ(result["status"], "SPI Flash Erased successfully");
  const Finished absent = Spawn({"--backend=sim:count=70", "erase", "--at", "13:05.0"});
  EXPECT_EQ(absent.code, 3);
}

}  // namespace
}  // namespace ktx::cli
