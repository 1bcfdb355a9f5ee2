// A backup whose target is the tool's own standard output, by any name, goes through
// the descriptor the tool already has: a file is appended to or written at its
// offset, never truncated or renamed over, and the status texts go to the standard
// error. The standard error itself and a terminal take no backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_process_testutil.h"
#include "cli/process_linux_testutil.h"

namespace ktx::cli {
namespace {

using namespace process_testutil;  // NOLINT

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CliProcessTest, BackupIntoTheStandardOutput) {
  ASSERT_EQ(Spawn({Backend(), "list"}).code, 0);
  const std::vector<uint8_t> flash = ReadBytes(Path("flash0.bin"));
  const std::string data(flash.begin(), flash.begin() + 4096);
  const std::string earlier = "an earlier line\n";
  const std::string backed_up =
      "Controller 02:00.0:\nPower Status: 8\nBackup SPI flash successfully\n";
  const std::string refused_err =
      "ktx740upd: FILE: '/dev/stdout' cannot take the backup: it is the standard error, where "
      "the program's messages go (see ktx740upd backup --help)\n";

  // Where the standard output points: the test's pipe, the file out.txt (which holds
  // `earlier` to begin with) opened as >> or > opens it, that file for the standard
  // error too (>> out.txt 2>&1), or a terminal.
  enum class Out { kPipe, kAppend, kTruncate, kAppendBoth, kTerminal };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Out out;
    int code;
    std::string out_text;  // what the standard output received; unused for JSON
    std::string err;
    bool json = false;  // the standard output is one JSON object with `code`
    bool updates = false;
  };
  const Case cases[] = {
      {"/dev/stdout, >>", {"backup", "/dev/stdout"}, Out::kAppend, 0, earlier + data, backed_up},
      {"/proc/self/fd/1, >", {"backup", "/proc/self/fd/1"}, Out::kTruncate, 0, data, backed_up},
      {"the output file by its name, >>",
       {"backup", Path("out.txt")},
       Out::kAppend,
       0,
       earlier + data,
       backed_up},
      {"/dev/stdout, a pipe", {"backup", "/dev/stdout"}, Out::kPipe, 0, data, backed_up},
      {"--json, >",
       {"--json", "backup", "/dev/stdout"},
       Out::kTruncate,
       2,
       "",
       "ktx740upd: --json: the standard output carries the backup's data; back up into a file "
       "(see ktx740upd backup --help)\n",
       true},
      {"update --backup-to /dev/stdout, >",
       {"update", Path("image.bin"), "--backup-to", "/dev/stdout", "--backup-size", "4"},
       Out::kTruncate,
       0,
       data,
       "Controller 02:00.0:\nBin Header Ver.: 02.03.04.05\nFlash Header Ver.: 01.00.02.05\n"
       "Power Status: 8\nBackup SPI flash successfully\nWait WIP become zero\nprogramming flash\n"
       "Updating flash\nUpdating flash.\nUpdating flash..\nUpdating flash...\nUpdating flash....\n"
       "Updating flash.....\nUpdating flash......\nUpdating flash.......\n"
       "Updating flash........\nUpdating flash.........\nUpdating flash..........\n"
       "Complete flash update.\nSPI Flash Updated Successfully.\n"
       "SPI flash updated successfully. Please reboot PC to let the change take effect.\n",
       false,
       true},
      {"/dev/stderr",
       {"backup", "/dev/stderr"},
       Out::kPipe,
       2,
       "",
       "ktx740upd: FILE: '/dev/stderr' cannot take the backup: it is the standard error, where "
       "the program's messages go (see ktx740upd backup --help)\n"},
      {"update --backup-to /dev/stderr",
       {"update", Path("image.bin"), "--backup-to", "/dev/stderr"},
       Out::kPipe,
       2,
       "",
       "ktx740upd: --backup-to: '/dev/stderr' cannot take the backup: it is the standard error, "
       "where the program's messages go (see ktx740upd update --help)\n"},
      {"/dev/stdout, >> 2>&1",
       {"backup", "/dev/stdout"},
       Out::kAppendBoth,
       2,
       earlier + refused_err,
       ""},
      {"/dev/stdout, a terminal",
       {"backup", "/dev/stdout"},
       Out::kTerminal,
       2,
       "",
       "ktx740upd: FILE: '/dev/stdout' cannot take the backup: it is a terminal, which binary "
       "data is not written to (see ktx740upd backup --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("flash0.bin"), flash);
    WriteBytes(Path("out.txt"), std::vector<uint8_t>(earlier.begin(), earlier.end()));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), Backend());
    if (args[1] == "update") {
      args.insert(args.end(), {"--controller", "0"});
    } else {
      args.insert(args.end(), {"--size", "4", "--controller", "0"});
    }
    int terminal = -1;
    int terminal_end = -1;
    if (c.out == Out::kTerminal) {
      terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(terminal, 0);
      ASSERT_EQ(grantpt(terminal), 0);
      ASSERT_EQ(unlockpt(terminal), 0);
      terminal_end = open(ptsname(terminal), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(terminal_end, 0);
    }
    const std::string out_path = Path("out.txt");
    const Out out = c.out;
    const Finished run = SpawnWith(args, [&out_path, out, terminal_end] {
      if (out == Out::kTerminal) {
        dup2(terminal_end, STDOUT_FILENO);
        return;
      }
      if (out == Out::kPipe) return;
      const int fd =
          open(out_path.c_str(), O_WRONLY | (out == Out::kTruncate ? O_TRUNC : O_APPEND));
      dup2(fd, STDOUT_FILENO);
      if (out == Out::kAppendBoth) dup2(fd, STDERR_FILENO);
    });
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.err, c.err);
    std::string received = run.out;
    if (c.out == Out::kTerminal) {
      char buffer[256];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n > 0) received.assign(buffer, static_cast<size_t>(n));
      close(terminal_end);
      close(terminal);
    } else if (c.out != Out::kPipe) {
      received = ReadText(out_path);
    }
    if (c.json) {
      const auto result = nlohmann::json::parse(received);
      EXPECT_EQ(result["exitCode"], c.code);
      EXPECT_EQ(result["ok"], false);
    } else {
      EXPECT_TRUE(received == c.out_text) << received.size() << " bytes";
    }
    EXPECT_TRUE(ReadBytes(Path("flash0.bin")) == (c.updates ? Flashed() : flash));
  }
}

}  // namespace
}  // namespace ktx::cli
