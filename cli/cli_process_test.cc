// ktx740upd as a user runs it: separate processes over one emulated flash file, with
// their exit codes, standard output and standard error, and signals sent to them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sim/image_builder.h"

namespace ktx::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kTool[] = KTX740_CLI_PATH;
constexpr uint32_t kChipSize = 512 * 1024;

struct Finished {
  int code;  // the exit code, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

// Runs the tool with `args`; `watch` sees the standard output as it grows and may
// signal the process.
Finished Spawn(const std::vector<std::string>& args,
               const std::function<void(pid_t, const std::string&)>& watch = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {-1, "", "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(kTool, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Finished result{-1, "", ""};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_pipes;
        continue;
      }
      (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      if (k == 0 && watch) watch(pid, result.out);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class CliProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ktx740-process-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    image_ =
        sim::ImageBuilder().Version(2, 3, 4, 5).OptionRomOffset(0x400).OptionRom(0x400).Build();
    std::ofstream(Path("image.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Backend(const std::string& extra = "") const {
    return "--backend=sim:flash=" + Path("flash0.bin") + (extra.empty() ? "" : "," + extra);
  }

  fs::path dir_;
  std::vector<uint8_t> image_;
};

TEST_F(CliProcessTest, UpdateThenASecondProcessSeesTheNewVersion) {
  const Finished update = Spawn({Backend(), "update", Path("image.bin"), "--controller", "0"});
  EXPECT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(update.out.rfind("Bin Header Ver.: 02.03.04.05\nFlash Header Ver.: 01.00.02.05\n", 0),
            0u)
      << update.out;
  const std::string end =
      "Complete flash update.\nSPI Flash Updated Successfully.\n"
      "SPI flash updated successfully. Please reboot PC to let the change take effect.\n";
  ASSERT_GE(update.out.size(), end.size());
  EXPECT_EQ(update.out.substr(update.out.size() - end.size()), end);
  std::vector<uint8_t> flash(kChipSize, 0xFF);
  std::copy(image_.begin(), image_.end(), flash.begin());
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == flash);

  const Finished list = Spawn({Backend(), "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
            " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash Header Ver.: "
            "02.03.04.05  Flash Contains Option ROM: Yes");

  const Finished compare = Spawn({Backend(), "compare", Path("image.bin"), "--at", "02:00.0"});
  EXPECT_EQ(compare.code, 0);
  EXPECT_EQ(compare.out, "Power Status: 8\nCompared SPI Flash successfully\n");

  const Finished backup =
      Spawn({Backend(), "backup", Path("backup.bin"), "--size", "64", "--controller", "0"});
  EXPECT_EQ(backup.code, 0);
  EXPECT_TRUE(ReadBytes(Path("backup.bin")) ==
              std::vector<uint8_t>(flash.begin(), flash.begin() + 64 * 1024));
}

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

// The chip erase takes a second of real time: a SIGINT sent while it runs waits until the
// image is programmed, and ends the tool before the read-back.
TEST_F(CliProcessTest, SignalDuringTheEraseWaitsForTheWrite) {
  bool sent = false;
  const Finished run =
      Spawn({Backend("realtime,erase_ms=1000"), "update", Path("image.bin"), "--controller", "0"},
            [&](pid_t pid, const std::string& out) {
              if (!sent && out.find("Wait WIP become zero") != std::string::npos) {
                kill(pid, SIGINT);
                sent = true;
              }
            });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.code, 130);
  EXPECT_EQ(run.err,
            "ktx740upd: SIGINT received; finishing the flash write first\n"
            "ktx740upd: interrupted by SIGINT\n"
            "ktx740upd: The flash is programmed but not verified: run compare.\n");
  EXPECT_NE(run.out.find("Complete flash update.\n"), std::string::npos);
  std::vector<uint8_t> flash(kChipSize, 0xFF);
  std::copy(image_.begin(), image_.end(), flash.begin());
  EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == flash);
}

// Nothing has been written yet while the presence check waits (two seconds of real
// time on a chip whose WIP never clears): SIGTERM ends the erase at once, before its
// wait has run out.
TEST_F(CliProcessTest, SignalBeforeTheEraseEndsAtOnce) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);  // creates the flash file
  const std::vector<uint8_t> before = ReadBytes(Path("flash0.bin"));
  bool sent = false;
  const Finished run = Spawn({Backend("realtime,wipstuck"), "erase", "--controller", "0"},
                             [&](pid_t pid, const std::string& out) {
                               if (!sent && out.find("Power Status") != std::string::npos) {
                                 kill(pid, SIGTERM);
                                 sent = true;
                               }
                             });
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.code, 143);
  EXPECT_EQ(run.err, "ktx740upd: interrupted by SIGTERM\nktx740upd: The flash is untouched.\n");
  EXPECT_EQ(run.out.find("Wait wip0 failed"), std::string::npos);
  EXPECT_EQ(ReadBytes(Path("flash0.bin")), before);
}

}  // namespace
}  // namespace ktx::cli
