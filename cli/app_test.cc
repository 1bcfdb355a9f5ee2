/*
 * Runs ktx740upd's command line in this process through Tool (cli/app_testutil.h), which calls Run
 * with string streams and quiet backend options, and checks the exit code together with the exact
 * text on standard output and standard error. Every case uses the emulated backend "sim", whose
 * options change the machine (count, size) or make a chosen read fail (failread, failrequest). The
 * exit codes checked are 0 on success, 1 when a hardware read fails, 2 for any usage error and 3
 * when config names no function. Text output, JSON output and the help pages of each command are
 * covered.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/app_testutil.h"
#include "session/backend_session.h"

namespace ktx::cli {
namespace {

// The default emulated machine: host bridge 00:00.0, a foreign AHCI controller at
// 00:1f.2, KTX740s at 02:00.0 and 05:00.0, a function of the maker at 03:00.0.
TEST(CliTest, CommandsOnTheEmulatedMachine) {
  // One row of the table: the arguments after the program name, then the exit code and the whole
  // of standard output and standard error expected for them.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Each row is a complete command line run by its own call to Tool, so rows do not depend on one
  // another or on their order.
  const Case cases[] = {
      {{"--backend", "sim", "list"},
       0,
       " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash Header Ver.: 01.00.02.05"
       "  Flash Contains Option ROM: Yes\n"
       " 1  Bus05, Dev00, Fun00, VID1CE5, DID0740  BAR5 FE7F0000  Flash Header Ver.: No Header"
       "  Flash Contains Option ROM: No\n",
       ""},
      {{"--backend=sim", "--vendor=", "--class=", "list"},
       0,
       " 0  Bus00, Dev00, Fun00, VID8086, DID29C0  BAR5 00000000\n"
       " 1  Bus00, Dev1F, Fun02, VID8086, DID2922  BAR5 FEBFB000\n"
       " 2  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash Header Ver.: 01.00.02.05"
       "  Flash Contains Option ROM: Yes\n"
       " 3  Bus03, Dev00, Fun00, VID1CE5, DID1242  BAR5 00000000\n"
       " 4  Bus05, Dev00, Fun00, VID1CE5, DID0740  BAR5 FE7F0000  Flash Header Ver.: No Header"
       "  Flash Contains Option ROM: No\n",
       ""},
      // The global options may follow the command.
      {{"--backend", "sim", "list", "--vendor=", "--class", "060000"},
       0,
       " 0  Bus00, Dev00, Fun00, VID8086, DID29C0  BAR5 00000000\n",
       ""},
      {{"--backend", "sim", "--vendor", "8086", "list"},
       0,
       " 0  Bus00, Dev1F, Fun02, VID8086, DID2922  BAR5 FEBFB000\n",
       ""},
      {{"--backend", "sim", "--vendor", "12G4", "list"},
       0,
       "",
       "ktx740upd: no controller passes the filters\n"},
      {{"--backend", "sim", "--vendor=0x", "list"},
       2,
       "",
       "ktx740upd: '0x' is not a valid integer value\n"},
      {{"--backend", "sim", "--class", " 0x12G4 ", "list"},
       2,
       "",
       "ktx740upd: '0x12G4' is not a valid integer value\n"},
      {{"--backend", "sim:failread=05:00.0", "list"},
       1,
       "",
       "ktx740upd: PciReadW() for VID failed\n"},
      {{"--backend", "sim", "pci"},
       0,
       "Bus00, Dev00, Fun00, VID8086\n"
       "Bus00, Dev1F, Fun02, VID8086\n"
       "Bus02, Dev00, Fun00, VID1CE5\n"
       "Bus03, Dev00, Fun00, VID1CE5\n"
       "Bus05, Dev00, Fun00, VID1CE5\n",
       ""},
      // What was listed before the failure stays.
      {{"--backend", "sim:failread=03:00.0", "pci"},
       1,
       "Bus00, Dev00, Fun00, VID8086\n"
       "Bus00, Dev1F, Fun02, VID8086\n"
       "Bus02, Dev00, Fun00, VID1CE5\n",
       "ktx740upd: PciReadW() is failed\n"},
      {{"--backend", "sim", "config", "07:00.0"}, 3, "", "ktx740upd: no PCI function at 07:00.0\n"},
      // The 17th byte read fails: one row, no summary.
      {{"--backend", "sim:failrequest=33", "config", "02:00.0"},
       1,
       "   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
       "00 E5 1C 40 07 06 00 10 00 01 01 06 01 00 00 00 00\n",
       "ktx740upd: PciReadB() is failed\n"},
      // Usage errors: one line, exit 2.
      {{"--backend", "sim"}, 2, "", "ktx740upd: A subcommand is required (see ktx740upd --help)\n"},
      {{"--backend", "sim", "list", "extra"},
       2,
       "",
       "ktx740upd: The following argument was not expected: extra (see ktx740upd list --help)\n"},
      {{"--backend", "sim", "frobnicate"},
       2,
       "",
       "ktx740upd: unknown command 'frobnicate' (see ktx740upd --help)\n"},
      {{"--backend", "sim:bogus", "list"},
       2,
       "",
       "ktx740upd: --backend sim: unknown sim option 'bogus' (see ktx740upd --help)\n"},
      {{"--backend", "sim:size=3K", "pci"},
       2,
       "",
       "ktx740upd: --backend sim: sim option 'size=3K': the chip size must be a power of two "
       "from 4K to 16M, e.g. 512K or 1M (see ktx740upd --help)\n"},
      {{"--backend", "windows", "list"},
       2,
       "",
       "ktx740upd: --backend: unknown backend 'windows' (" + std::string(session::kDefaultBackend) +
           " or sim[:OPTIONS]) (see ktx740upd --help)\n"},
      {{"--backend", "sim", "config", "02:20.0"},
       2,
       "",
       "ktx740upd: config: '02:20.0' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, "
       "function 0-7) (see ktx740upd config --help)\n"},
      {{"--backend", "sim", "config", "2:0.8"},
       2,
       "",
       "ktx740upd: config: '2:0.8' is not a PCI function (BB:DD.F, hexadecimal; device 00-1F, "
       "function 0-7) (see ktx740upd config --help)\n"},
      {{"--backend", "sim", "config"},
       2,
       "",
       "ktx740upd: function is required (see ktx740upd config --help)\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Each argument is quoted so that empty ones such as "--vendor=" and padded ones such as "
    // 0x12G4 " can be told apart in a failure message.
    for (const std::string& arg : c.args) line += " '" + arg + "'";
    SCOPED_TRACE("ktx740upd" + line);
    const Outcome outcome = Tool(c.args);
    // EXPECT rather than ASSERT, so a row reports all three mismatches and the loop still goes on
    // to the rows after it.
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// count=70 builds seventy KTX740s, but list prints only 64 of them, indexed 0 to 63; the text
// listing shows no sign that the rest were dropped, while the JSON listing has a "truncated" field
// for this.
TEST(CliTest, SixtyFourControllersAtMost) {
  const Outcome outcome = Tool({"--backend", "sim:count=70", "list"});
  EXPECT_EQ(outcome.code, 0);
  std::vector<std::string> lines;
  std::istringstream in(outcome.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // ASSERT, so that lines[63] below is never read when fewer lines came.
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0],
            " 0  Bus02, Dev00, Fun00, VID1CE5, DID0740  BAR5 FEBF0000  Flash Header Ver.: "
            "01.00.02.05  Flash Contains Option ROM: Yes");
  EXPECT_EQ(lines[63],
            "63  Bus11, Dev1D, Fun00, VID1CE5, DID0740  BAR5 F03D0000  Flash Header Ver.: "
            "No Header  Flash Contains Option ROM: No");
}

// The domain prefix "0000:" is accepted. The dump is 17 lines, a header and 16 rows of 16 bytes
// for the 256 bytes of configuration space, then one blank line and 10 summary lines.
TEST(CliTest, ConfigDump) {
  const Outcome outcome = Tool({"--backend", "sim", "config", "0000:02:00.0"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> lines;
  std::istringstream in(outcome.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 17u + 1 + 10);
  EXPECT_EQ(lines[0], "   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  // The bytes are little-endian: E5 1C at 00 give vendor 1CE5 and 40 07 give device 0740, and
  // bytes 09 to 0B (01 06 01) give class code 010601, as the summary below repeats.
  EXPECT_EQ(lines[1], "00 E5 1C 40 07 06 00 10 00 01 01 06 01 00 00 00 00");
  // Offset 0x20 holds BAR4 (41 C2 00 00, read as 0000C241) and 0x24 holds BAR5 (00 00 BF FE, read
  // as FEBF0000); the last word of the row repeats the vendor and device IDs.
  EXPECT_EQ(lines[3], "20 41 C2 00 00 00 00 BF FE 00 00 00 00 E5 1C 40 07");
  EXPECT_EQ(lines[16].substr(0, 3), "F0 ");
  EXPECT_EQ(lines[17], "");
  const std::vector<std::string> summary(lines.begin() + 18, lines.end());
  EXPECT_EQ(summary,
            (std::vector<std::string>{"Vendor ID\t 1CE5", "Device ID\t 0740", "Class Code\t 010601",
                                      "BAR0\t\t 0000C201", "BAR1\t\t 0000C211", "BAR2\t\t 0000C221",
                                      "BAR3\t\t 0000C231", "BAR4\t\t 0000C241", "BAR5\t\t FEBF0000",
                                      "Expansion ROM\t 00000000"}));

  // A failed summary read: every line written, its value unknown, one box after them.
  const Outcome failed = Tool({"--backend", "sim:failrequest=513", "config", "02:00.0"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "ktx740upd: PciReadX() is failed\n");
  EXPECT_NE(failed.out.find("\nVendor ID\t ????\nDevice ID\t 0740\n"), std::string::npos);
}

TEST(CliTest, Json) {
  // --json is given before the command here and after it in the pci case below; both places are
  // accepted.
  const Outcome list = Tool({"--backend", "sim", "--json", "list"});
  ASSERT_EQ(list.code, 0);
  EXPECT_EQ(list.err, "");
  const auto listed = nlohmann::json::parse(list.out);
  EXPECT_EQ(listed["command"], "list");
  // Two controllers is below the 64-entry limit, so nothing was dropped.
  EXPECT_EQ(listed["truncated"], false);
  const auto& entries = listed["controllers"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["index"], 1);
  EXPECT_EQ(entries[1]["label"], "Bus05, Dev00, Fun00, VID1CE5, DID0740");
  EXPECT_EQ(entries[1]["bus"], 5);
  EXPECT_EQ(entries[1]["location"], "05:00.0");  // as the actions give it
  EXPECT_EQ(entries[1]["device"], 0);
  EXPECT_EQ(entries[1]["function"], 0);
  EXPECT_EQ(entries[1]["vendorId"], 0x1CE5);
  EXPECT_EQ(entries[1]["deviceId"], 0x0740);
  EXPECT_EQ(entries[1]["classCode"], 0x010601);
  EXPECT_EQ(entries[1]["bar5"], 0xFE7F0000u);
  EXPECT_EQ(entries[0]["flashHeaderVersion"], "01.00.02.05");
  EXPECT_EQ(entries[0]["flashContainsOptionRom"], "Yes");
  EXPECT_EQ(entries[1]["flashHeaderVersion"], "No Header");
  // On a KTX740 whose flash was read, flashStatus is empty and flashNotRead is null; for a foreign
  // function it is the other way round, as all[0] below shows.
  EXPECT_EQ(entries[1]["flashStatus"], "");
  EXPECT_EQ(entries[1]["flashNotRead"], nullptr);

  // The empty --vendor removes only the vendor filter. The class filter still lets through only
  // class 010601, which leaves the AHCI controller and the two KTX740s but not the host bridge or
  // 03:00.0.
  const Outcome wide = Tool({"--backend", "sim", "--json", "--vendor=", "list"});
  const auto all = nlohmann::json::parse(wide.out)["controllers"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["flashNotRead"], "not a KTX740 (vendor 8086, class 010601)");
  EXPECT_EQ(all[0]["flashHeaderVersion"], nullptr);

  // With no match, JSON output is an empty array with exit 0, where the text listing instead
  // writes "no controller passes the filters" to standard error.
  const Outcome none = Tool({"--backend", "sim", "--json", "--vendor", "FFFF", "list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(nlohmann::json::parse(none.out)["controllers"], nlohmann::json::array());

  const Outcome pci = Tool({"--backend", "sim", "pci", "--json"});
  ASSERT_EQ(pci.code, 0);
  const auto functions = nlohmann::json::parse(pci.out)["functions"];
  ASSERT_EQ(functions.size(), 5u);
  EXPECT_EQ(functions[1]["label"], "Bus00, Dev1F, Fun02, VID8086");
  EXPECT_EQ(functions[1]["device"], 0x1F);
  EXPECT_EQ(functions[1]["function"], 2);

  const Outcome config = Tool({"--backend", "sim", "--json", "config", "02:00.0"});
  ASSERT_EQ(config.code, 0);
  const auto dump = nlohmann::json::parse(config.out);
  // "config" holds all 256 bytes as numbers; "lines" holds the summary text, whose tenth entry
  // (index 9) is the Expansion ROM line.
  ASSERT_EQ(dump["config"].size(), 256u);
  EXPECT_EQ(dump["config"][0], 0xE5);
  EXPECT_EQ(dump["summary"]["bar5"], 0xFEBF0000u);
  EXPECT_EQ(dump["summary"]["classCode"], 0x010601);
  EXPECT_EQ(dump["lines"][9], "Expansion ROM\t 00000000");

  // A failure is an object too, with the window's text; what was listed before it
  // stays, as in the panel.
  const Outcome failed = Tool({"--backend", "sim:failread=03:00.0", "--json", "pci"});
  // A failure still writes a JSON object to standard output: ok is false, status is the error text
  // without the "ktx740upd: " prefix, and the functions array keeps the three found before
  // 03:00.0.
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "ktx740upd: PciReadW() is failed\n");
  const auto failure = nlohmann::json::parse(failed.out);
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["status"], "PciReadW() is failed");
  EXPECT_EQ(failure["functions"].size(), 3u);
}

// The top help must name every command and global option and contain the quoted phrases. Each
// command's own help exits 0 and prints its "Usage: ktx740upd <command>" line to standard output,
// with nothing on standard error.
TEST(CliTest, HelpOnEveryCommand) {
  const Outcome top = Tool({"--help"});
  EXPECT_EQ(top.code, 0);
  for (const char* word : {"list", "pci", "config", "--backend", "--vendor", "--class", "--json",
                           "3 no such controller", "not a KTX740", "--json"}) {
    EXPECT_NE(top.out.find(word), std::string::npos) << word;
  }
  for (const char* command : {"list", "pci", "config"}) {
    SCOPED_TRACE(command);
    // The command comes before --help with no --backend, so these runs rely on the default backend
    // choice.
    const Outcome help = Tool({command, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find(std::string("Usage: ktx740upd ") + command), std::string::npos)
        << help.out;
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace
}  // namespace ktx::cli
