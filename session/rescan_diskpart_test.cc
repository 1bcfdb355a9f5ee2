/*
 * Drives RescanDisks through a fake of its Windows calls. The fake records each call as a text
 * line, keeps the temporary files and the handles open on them in maps, and can make the nth call
 * of a kind fail or let another program rewrite the script. Helper functions build each expected
 * record from pieces (prologue, write and hold, launch, one run). The tests compare whole records
 * for one or two runs, WOW64's Sysnative paths, quoting, each failure's early stop and texts that
 * would reach 260 characters, and check the files left behind.
 */
#include "session/rescan_diskpart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ktx {
namespace {

using Calls = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// Upper-case hex without leading zeros: 0x40000000 prints as 40000000, and an infinite wait as
// FFFFFFFF.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// Handles print as #1, #2 and so on, in the order the fake hands them out.
std::string H(SysHandle handle) { return "#" + std::to_string(handle); }

std::string Narrow(const std::u16string& text) {
  std::string out;
  // Only ASCII survives; any other unit becomes '?', which the tests' all-ASCII paths never
  // produce.
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Widens byte by byte, so it is exact only for ASCII.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Shows carriage returns and line feeds as \r and \n, so written bytes fit on one record line.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A recording stand-in for the rescan's Windows calls, with the temporary files it
// holds, the handles open on them, and switches that make the Nth call of a kind fail.
class FakeRescanSystem : public RescanSystem {
 public:
  // The defaults give a run that succeeds: a system folder holding both programs, a temporary
  // folder, and no WOW64.
  std::string system_directory = "C:\\WINDOWS\\system32";
  std::string temp_directory = "C:\\Temp\\";
  // 0x20 is a value IsFilePresent accepts as a file; one failure case sets a directory value
  // instead.
  std::map<std::string, uint32_t> attributes = {{"C:\\WINDOWS\\system32\\diskpart.exe", 0x20},
                                                {"C:\\WINDOWS\\system32\\cmd.exe", 0x20}};
  bool wow64 = false;                      // what IsWow64Process says
  // Launches past the end of this list report exit code 0.
  std::vector<uint32_t> exit_codes = {1};  // one per launch
  Files files;                             // what is in the temporary directory
  // What another program writes into a file once this one has closed the handle it
  // wrote through (in the moment before the script is held); empty: nothing.
  std::string written_by_another;
  // At each launch: the files, and the handles open on them ("path access share").
  std::vector<Files> files_at_launch;
  std::vector<std::vector<std::string>> open_at_launch;

  // nth counts calls of that kind from 0, failed ones included: Fail("CreateFileW", 1) fails the
  // second CreateFileW, which is the hold.
  void Fail(const std::string& call, int nth = 0) { faults_[call].push_back(nth); }
  const Calls& calls() const { return calls_; }

  uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) override {
    return Text("GetSystemDirectoryW", system_directory, buffer, size);
  }
  bool IsWow64Process() override {
    calls_.push_back(std::string("IsWow64Process = ") + (wow64 ? "1" : "0"));
    return wow64;
  }
  uint32_t GetFileAttributesW(const std::u16string& path) override {
    auto it = attributes.find(Narrow(path));
    // A path missing from the map reads as invalid attributes, recorded as FFFFFFFF.
    const uint32_t result = it == attributes.end() ? win::kInvalidFileAttributes : it->second;
    calls_.push_back("GetFileAttributesW(" + Narrow(path) + ") = " + Hex(result));
    return result;
  }
  uint32_t GetTempPathW(uint32_t size, char16_t* buffer) override {
    return Text("GetTempPathW", temp_directory, buffer, size);
  }
  uint32_t GetTempFileNameW(const std::u16string& directory, const std::u16string& prefix,
                            uint32_t unique, char16_t* name) override {
    std::string line = "GetTempFileNameW(" + Narrow(directory) + ", " + Narrow(prefix) + ", " +
                       std::to_string(unique) + ") = ";
    // A failed call creates no file, so RescanDisks has nothing to delete afterwards.
    if (Faulted("GetTempFileNameW")) {
      calls_.push_back(line + "0");
      return 0;
    }
    // Only the first three prefix characters are used and the unique part is fixed, so every run
    // gets C:\Temp\kts1A2B.tmp by default, created empty.
    const std::string made = Narrow(directory) + Narrow(prefix).substr(0, 3) + "1A2B.tmp";
    const std::u16string wide = Widen(made);
    std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    files[made] = "";
    calls_.push_back(line + made);
    return 0x1A2B;
  }
  SysHandle CreateFileW(const std::u16string& path, uint32_t access, uint32_t share_mode,
                        uint32_t creation, uint32_t flags) override {
    std::string line = "CreateFileW(" + Narrow(path) + ", " + Hex(access) + ", " + Hex(share_mode) +
                       ", " + std::to_string(creation) + ", " + Hex(flags) + ") = ";
    if (Faulted("CreateFileW")) {
      calls_.push_back(line + "INVALID");
      return kInvalidHandle;
    }
    // Creating always empties the file; opening an existing one leaves its content for the
    // read-back.
    if (creation == win::kCreateAlways) files[Narrow(path)] = "";
    // One counter serves files and processes, which is why a run's write, hold and cmd.exe handles
    // are consecutive.
    const SysHandle handle = next_handle_++;
    open_files_[handle] = {Narrow(path), access, share_mode, 0};
    calls_.push_back(line + H(handle));
    return handle;
  }
  bool WriteFile(SysHandle file, const void* data, uint32_t size) override {
    const std::string bytes(static_cast<const char*>(data), size);
    calls_.push_back("WriteFile(" + H(file) + ", \"" + Escaped(bytes) + "\", " +
                     std::to_string(size) + ")");
    auto it = open_files_.find(file);
    if (it == open_files_.end()) return false;
    files[it->second.path] += bytes;
    return true;
  }
  bool ReadFile(SysHandle file, void* data, uint32_t size, uint32_t* read) override {
    std::string line = "ReadFile(" + H(file) + ", " + std::to_string(size) + ") = ";
    auto it = open_files_.find(file);
    if (Faulted("ReadFile") || it == open_files_.end()) {
      calls_.push_back(line + "FAIL");
      return false;
    }
    const std::string& content = files[it->second.path];
    // Each read starts where the last read on that handle ended and returns at most size bytes;
    // past the end it returns 0 bytes.
    const std::string bytes = content.substr(std::min<size_t>(it->second.at, content.size()), size);
    std::memcpy(data, bytes.data(), bytes.size());
    it->second.at += bytes.size();
    *read = static_cast<uint32_t>(bytes.size());
    calls_.push_back(line + std::to_string(*read));
    return true;
  }
  bool CloseHandle(SysHandle handle) override {
    calls_.push_back("CloseHandle(" + H(handle) + ")");
    auto it = open_files_.find(handle);
    // Only closing a handle opened for writing lets the other program's text replace the file:
    // this is the moment between the script's write and its hold.
    if (it != open_files_.end() && (it->second.access & win::kGenericWrite) != 0 &&
        !written_by_another.empty()) {
      files[it->second.path] = written_by_another;
    }
    // True only when the handle was exactly one open file or process.
    return open_files_.erase(handle) + processes_.erase(handle) == 1;
  }
  bool CreateProcessW(ProcessLaunch* launch) override {
    std::string line = "CreateProcessW(" + Narrow(launch->application) + ", " +
                       Narrow(launch->command_line) + ", " + Hex(launch->creation_flags) + ", " +
                       std::to_string(launch->show) + ", " + Narrow(launch->directory) + ") = ";
    if (Faulted("CreateProcessW")) {
      calls_.push_back(line + "FAIL");
      return false;
    }
    // The snapshots show what diskpart would have found at launch: the file contents and every
    // handle still open.
    files_at_launch.push_back(files);
    std::vector<std::string> open;
    for (const auto& [handle, file] : open_files_) {
      open.push_back(file.path + " " + Hex(file.access) + " " + Hex(file.share));
    }
    open_at_launch.push_back(open);
    launch->process = next_handle_++;
    processes_.insert(launch->process);
    calls_.push_back(line + H(launch->process));
    return true;
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    calls_.push_back("WaitForSingleObject(" + H(handle) + ", " + Hex(milliseconds) + ")");
    // Returns at once; only the requested wait is recorded.
    return 0;
  }
  bool GetExitCodeProcess(SysHandle process, uint32_t* exit_code) override {
    std::string line = "GetExitCodeProcess(" + H(process) + ") = ";
    if (Faulted("GetExitCodeProcess")) {
      calls_.push_back(line + "FAIL");
      return false;
    }
    // Counts only launches whose exit code was read; a failed read leaves *exit_code as the caller
    // set it.
    const size_t run = launches_++;
    *exit_code = run < exit_codes.size() ? exit_codes[run] : 0;
    calls_.push_back(line + std::to_string(*exit_code));
    return true;
  }
  bool DeleteFileW(const std::u16string& path) override {
    calls_.push_back("DeleteFileW(" + Narrow(path) + ")");
    // True only when the file was there.
    return files.erase(Narrow(path)) == 1;
  }

 private:
  struct OpenFile {
    std::string path;
    uint32_t access;
    uint32_t share;
    size_t at;  // where the next read starts
  };

  // GetSystemDirectoryW / GetTempPathW: the length, or the size needed when the
  // buffer is too small.
  uint32_t Text(const char* call, const std::string& value, char16_t* buffer, uint32_t size) {
    std::string line = std::string(call) + "(" + std::to_string(size) + ") = ";
    if (Faulted(call)) {
      calls_.push_back(line + "0");
      return 0;
    }
    calls_.push_back(line + value);
    // Mirrors the real calls: too small a buffer gets the size needed, terminator included, and
    // nothing is copied. For example, a 260-character folder returns 261, which RescanDisks
    // refuses.
    if (value.size() >= size) return static_cast<uint32_t>(value.size() + 1);
    const std::u16string wide = Widen(value);
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return static_cast<uint32_t>(value.size());
  }
  bool Faulted(const std::string& call) {
    const int nth = seen_[call]++;
    for (int n : faults_[call]) {
      if (n == nth) return true;
    }
    return false;
  }

  std::map<std::string, std::vector<int>> faults_;
  std::map<std::string, int> seen_;
  Calls calls_;
  std::map<SysHandle, OpenFile> open_files_;
  std::set<SysHandle> processes_;
  SysHandle next_handle_ = 1;
  size_t launches_ = 0;
};

// Concatenates records in order; each expected record is built from these pieces.
Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const char kSystem32[] = "C:\\WINDOWS\\system32";
const char kDiskpart[] = "C:\\WINDOWS\\system32\\diskpart.exe";
const char kCmd[] = "C:\\WINDOWS\\system32\\cmd.exe";
const char kScript[] = "C:\\Temp\\kts1A2B.tmp";

// cmd.exe's parameters: no AutoRun commands, one command, diskpart on the script.
std::string Parameters(const std::string& script) {
  // Built separately from the code under test, with diskpart always at its System32 path, even
  // under WOW64.
  return std::string("/d /c \"\"") + kDiskpart + "\" /s \"" + script + "\" >nul\"";
}

// Up to the script's name.
Calls Prologue(const std::string& temp, const std::string& unique_name) {
  // Five calls: the system folder, the WOW64 check, diskpart's presence, the temporary folder and
  // the unique name. unique_name is the call's result text, "0" when it fails.
  return {std::string("GetSystemDirectoryW(260) = ") + kSystem32, "IsWow64Process = 0",
          std::string("GetFileAttributesW(") + kDiskpart + ") = 20", "GetTempPathW(260) = " + temp,
          "GetTempFileNameW(" + temp + ", kts, 0) = " + unique_name};
}

// cmd.exe by its full path, hidden and without a console window, in the system folder.
std::string Launch(const std::string& script, const std::string& cmd = kCmd) {
  // The creation flags print as 8000000 and the show value as 0. The current folder is always
  // System32, even when cmd.exe comes from Sysnative.
  return "CreateProcessW(" + cmd + ", \"" + cmd + "\" " + Parameters(script) + ", 8000000, 0, " +
         kSystem32 + ") = ";
}

// The script written through handle `file`, then held as `file + 1`: opened again to
// read, sharing reading alone, and read back.
Calls WrittenAndHeld(const std::string& script, SysHandle file) {
  // The read asks for 9 bytes, one more than the script, and gets 8; a longer file would return 9
  // and fail the comparison.
  return {"CreateFileW(" + script + ", 40000000, 0, 2, 80) = " + H(file),
          "WriteFile(" + H(file) + ", \"rescan\\r\\n\", 8)", "CloseHandle(" + H(file) + ")",
          "CreateFileW(" + script + ", 80000000, 1, 3, 80) = " + H(file + 1),
          "ReadFile(" + H(file + 1) + ", 9) = 8"};
}

// One run with the script written through handle `file`, held as `file + 1`, and
// cmd.exe as `file + 2`: the script is let go only once cmd.exe has ended.
Calls OneRun(const std::string& script, SysHandle file, const std::string& exit_code,
             const std::string& cmd = kCmd) {
  // Handles file, file + 1 and file + 2 follow from the fake's single counter, so a second run
  // starts at 4.
  const std::string process = H(file + 2);
  return Join(
      {WrittenAndHeld(script, file),
       {Launch(script, cmd) + process, "WaitForSingleObject(" + process + ", FFFFFFFF)",
        "GetExitCodeProcess(" + process + ") = " + exit_code, "CloseHandle(" + process + ")",
        "CloseHandle(" + H(file + 1) + ")", "DeleteFileW(" + script + ")"}});
}

TEST(RescanDiskpartTest, RunsOnceOrTwiceByTheFirstExitCode) {
  struct Case {
    const char* name;
    std::vector<uint32_t> exit_codes;
    bool exit_code_unreadable;
    Calls runs;
  } cases[] = {
      {"first run succeeds",
       {0, 0},
       false,
       Join({OneRun(kScript, 1, "0"), OneRun(kScript, 4, "0")})},
      {"second exit code is not looked at",
       {0, 87},
       false,
       Join({OneRun(kScript, 1, "0"), OneRun(kScript, 4, "87")})},
      {"first run fails", {1}, false, OneRun(kScript, 1, "1")},
      {"exit code can't be read", {0}, true, OneRun(kScript, 1, "FAIL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRescanSystem system;
    // exit_codes feeds GetExitCodeProcess launch by launch; only the first code decides whether a
    // second run follows.
    system.exit_codes = c.exit_codes;
    // A failed read leaves the 1 that RunOnce set before asking, which asks for no second run.
    if (c.exit_code_unreadable) system.Fail("GetExitCodeProcess");
    // True in every case here, whatever diskpart's exit codes.
    EXPECT_TRUE(RescanDisks(system));
    EXPECT_EQ(system.calls(), Join({Prologue("C:\\Temp\\", kScript), c.runs}));
    // At each launch the script held exactly the 8 bytes, and this program held it
    // open for reading, sharing reading alone: no other program could write, rename
    // or delete it until diskpart had ended. It is gone after.
    ASSERT_EQ(system.open_at_launch.size(), system.files_at_launch.size());
    for (size_t run = 0; run < system.files_at_launch.size(); ++run) {
      EXPECT_EQ(system.files_at_launch[run], Files({{kScript, "rescan\r\n"}}));
      EXPECT_EQ(system.open_at_launch[run],
                std::vector<std::string>({std::string(kScript) + " 80000000 1"}));
    }
    EXPECT_EQ(system.files, Files());
  }
}

// A fixed name in the shared temporary folder could be a file someone else put there:
// without a unique name there is no script and no rescan.
TEST(RescanDiskpartTest, WithoutAUniqueNameThereIsNoRescan) {
  FakeRescanSystem system;
  system.Fail("GetTempFileNameW");
  // The failed name request stops the call before any file is created.
  EXPECT_FALSE(RescanDisks(system));
  // The prologue ends with the failed name request, recorded as 0.
  EXPECT_EQ(system.calls(), Prologue("C:\\Temp\\", "0"));
  EXPECT_TRUE(system.files_at_launch.empty());
  EXPECT_EQ(system.files, Files());
}

TEST(RescanDiskpartTest, TemporaryPathWithSpacesIsQuoted) {
  FakeRescanSystem system;
  // The quotes around the script's path keep this path, spaces and all, as one argument to
  // diskpart.
  system.temp_directory = "C:\\Documents and Settings\\op\\Local Settings\\Temp\\";
  EXPECT_TRUE(RescanDisks(system));
  // One run, since the default exit code is 1: five prologue calls and eleven of the run, with the
  // launch at index 10.
  ASSERT_EQ(system.calls().size(), 16u);
  EXPECT_EQ(system.calls()[10],
            "CreateProcessW(C:\\WINDOWS\\system32\\cmd.exe, \"C:\\WINDOWS\\system32\\cmd.exe\" "
            "/d /c \"\"C:\\WINDOWS\\system32\\diskpart.exe\" /s "
            "\"C:\\Documents and Settings\\op\\Local Settings\\Temp\\kts1A2B.tmp\" >nul\", "
            "8000000, 0, C:\\WINDOWS\\system32) = #3");
}

TEST(RescanDiskpartTest, UnderWow64TheNativeSystemFolderIsReachedThroughSysnative) {
  FakeRescanSystem system;
  // The reported system folder stays system32; RescanDisks alone derives Sysnative beside it.
  system.wow64 = true;
  // The 32-bit process's System32 (SysWOW64) has no diskpart.exe; the native one has.
  system.attributes = {{"C:\\WINDOWS\\Sysnative\\diskpart.exe", 0x20},
                       {"C:\\WINDOWS\\Sysnative\\cmd.exe", 0x20}};
  system.exit_codes = {1};
  EXPECT_TRUE(RescanDisks(system));
  // The 64-bit cmd.exe, which knows diskpart by its System32 path.
  EXPECT_EQ(system.calls(),
            Join({{std::string("GetSystemDirectoryW(260) = ") + kSystem32, "IsWow64Process = 1",
                   "GetFileAttributesW(C:\\WINDOWS\\Sysnative\\diskpart.exe) = 20",
                   "GetTempPathW(260) = C:\\Temp\\",
                   std::string("GetTempFileNameW(C:\\Temp\\, kts, 0) = ") + kScript},
                  OneRun(kScript, 1, "1", "C:\\WINDOWS\\Sysnative\\cmd.exe")}));
  // Checks the expected string itself: diskpart is named by its System32 path, not by Sysnative.
  EXPECT_EQ(Parameters(kScript),
            "/d /c \"\"C:\\WINDOWS\\system32\\diskpart.exe\" /s \"C:\\Temp\\kts1A2B.tmp\" >nul\"");
  EXPECT_EQ(system.files, Files());
}

TEST(RescanDiskpartTest, FailuresReturnFalseAndLeaveNoScript) {
  // Each failure's expected record is cut from the success pieces, so each case shows exactly
  // where the call stopped.
  const Calls prologue = Prologue("C:\\Temp\\", kScript);
  const Calls first = OneRun(kScript, 1, "0");
  const Calls held = WrittenAndHeld(kScript, 1);
  // These are the call lines of the write open and the hold without their results, plus the
  // delete, shared by several cases.
  const std::string created = std::string("CreateFileW(") + kScript + ", 40000000, 0, 2, 80) = ";
  const std::string reopened = std::string("CreateFileW(") + kScript + ", 80000000, 1, 3, 80) = ";
  const std::string deleted = std::string("DeleteFileW(") + kScript + ")";
  struct Case {
    const char* name;
    std::function<void(FakeRescanSystem&)> arrange;
    Calls calls;
  } cases[] = {
      {"no system directory",
       [](FakeRescanSystem& s) { s.Fail("GetSystemDirectoryW"); },
       {"GetSystemDirectoryW(260) = 0"}},
      {"no diskpart.exe",
       [](FakeRescanSystem& s) { s.attributes.erase(kDiskpart); },
       {prologue[0], prologue[1], std::string("GetFileAttributesW(") + kDiskpart + ") = FFFFFFFF"}},
      {"diskpart.exe is a directory",
       [](FakeRescanSystem& s) { s.attributes[kDiskpart] = 0x10; },
       {prologue[0], prologue[1], std::string("GetFileAttributesW(") + kDiskpart + ") = 10"}},
      {"no diskpart.exe in the native system folder under WOW64",
       [](FakeRescanSystem& s) {
         s.wow64 = true;
         // Under WOW64 only the Sysnative diskpart.exe is looked for, so removing it stops the
         // call right after that check.
         s.attributes.erase("C:\\WINDOWS\\Sysnative\\diskpart.exe");
       },
       {prologue[0], "IsWow64Process = 1",
        "GetFileAttributesW(C:\\WINDOWS\\Sysnative\\diskpart.exe) = FFFFFFFF"}},
      {"no temporary directory",
       [](FakeRescanSystem& s) { s.Fail("GetTempPathW"); },
       {prologue[0], prologue[1], prologue[2], "GetTempPathW(260) = 0"}},
      {"temporary directory of 260 characters",
       [](FakeRescanSystem& s) { s.temp_directory = "C:\\" + std::string(256, 't') + "\\"; },
       {prologue[0], prologue[1], prologue[2],
        "GetTempPathW(260) = C:\\" + std::string(256, 't') + "\\"}},
      {"script can't be created", [](FakeRescanSystem& s) { s.Fail("CreateFileW"); },
       Join({prologue, {created + "INVALID", deleted}})},
      // Another program changed the script between its write and its hold: the
      // read-back finds it, and nothing is run.
      {"script written by another program",
       [](FakeRescanSystem& s) { s.written_by_another = "select disk 0\r\nclean\r\n"; },
       Join({prologue,
             {held[0], held[1], held[2], held[3], "ReadFile(#2, 9) = 9", "CloseHandle(#2)",
              deleted}})},
      // One more byte than the script, or one less, is not the script.
      {"script made longer", [](FakeRescanSystem& s) { s.written_by_another = "rescan\r\n\r"; },
       Join({prologue,
             {held[0], held[1], held[2], held[3], "ReadFile(#2, 9) = 9", "CloseHandle(#2)",
              deleted}})},
      {"script cut short", [](FakeRescanSystem& s) { s.written_by_another = "rescan\r"; },
       Join({prologue,
             {held[0], held[1], held[2], held[3], "ReadFile(#2, 9) = 7", "CloseHandle(#2)",
              deleted}})},
      // Another program holds it open for writing: it can't be held.
      {"script held elsewhere", [](FakeRescanSystem& s) { s.Fail("CreateFileW", 1); },
       Join({prologue, {held[0], held[1], held[2], reopened + "INVALID", deleted}})},
      {"script can't be read back", [](FakeRescanSystem& s) { s.Fail("ReadFile"); },
       Join({prologue,
             {held[0], held[1], held[2], held[3], "ReadFile(#2, 9) = FAIL", "CloseHandle(#2)",
              deleted}})},
      {"cmd.exe can't be started", [](FakeRescanSystem& s) { s.Fail("CreateProcessW"); },
       Join({prologue, held, {Launch(kScript) + "FAIL", "CloseHandle(#2)", deleted}})},
      {"second script can't be created",
       [](FakeRescanSystem& s) {
         s.exit_codes = {0};
         // The third CreateFileW is the second run's write. Its failure returns false although
         // diskpart ran once. No delete follows, because the first run already removed the file
         // and the failed create made none.
         s.Fail("CreateFileW", 2);
       },
       Join({prologue, first, {created + "INVALID"}})},
      {"cmd.exe can't be started the second time",
       [](FakeRescanSystem& s) {
         s.exit_codes = {0};
         // The second launch fails; the second script, held as #5, is released and deleted.
         s.Fail("CreateProcessW", 1);
       },
       Join({prologue,
             first,
             WrittenAndHeld(kScript, 4),
             {Launch(kScript) + "FAIL", "CloseHandle(#5)", deleted}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so the failure counters and files start over.
    FakeRescanSystem system;
    c.arrange(system);
    EXPECT_FALSE(RescanDisks(system));
    EXPECT_EQ(system.calls(), c.calls);
    // No case leaves a file: where a create or hold fails in the first run, the script object's
    // destructor deletes the empty file GetTempFileNameW made.
    EXPECT_EQ(system.files, Files());
  }
}

TEST(RescanDiskpartTest, TextsThatWouldNotFitStopBeforeAnythingIsWrittenOrRun) {
  // Parameters: 21 fixed characters, diskpart's path (32) and the script's path
  // (the temporary directory and "kts1A2B.tmp", 11).
  const std::string fits_temp = "C:\\" + std::string(191, 't') + "\\";      // 195: 259 in all
  // One more character makes the parameters 260. Fits refuses them only after the unique file
  // exists, and the script object deletes that file.
  const std::string long_temp = "C:\\" + std::string(192, 't') + "\\";      // 196: 260
  // The name request fails here, so the call stops at it, the fifth call, with nothing to delete.
  const std::string fallback_temp = "C:\\" + std::string(246, 't') + "\\";  // 250 + 10
  // diskpart's path reaches 260 characters, so the call stops right after the WOW64 check, before
  // the temporary folder is asked for.
  const std::string long_system = "C:\\" + std::string(244, 's');           // 247 + 13
  struct Case {
    const char* name;
    std::function<void(FakeRescanSystem&)> arrange;
    bool result;
    size_t calls;  // how many calls were made
    std::string last_call;
  } cases[] = {
      {"parameters of 259 characters", [&](FakeRescanSystem& s) { s.temp_directory = fits_temp; },
       true, 16, "DeleteFileW(" + fits_temp + "kts1A2B.tmp)"},
      {"parameters of 260 characters", [&](FakeRescanSystem& s) { s.temp_directory = long_temp; },
       false, 6, "DeleteFileW(" + long_temp + "kts1A2B.tmp)"},
      {"no unique name",
       [&](FakeRescanSystem& s) {
         s.temp_directory = fallback_temp;
         s.Fail("GetTempFileNameW");
       },
       false, 5, "GetTempFileNameW(" + fallback_temp + ", kts, 0) = 0"},
      {"diskpart path of 260 characters",
       [&](FakeRescanSystem& s) { s.system_directory = long_system; }, false, 2,
       "IsWow64Process = 0"},
      // "Sysnative" is one character longer than "system32": diskpart's native path
      // has 260 characters where its System32 path has 259.
      {"native path of 260 characters under WOW64",
       [&](FakeRescanSystem& s) {
         // 3 + 234 + 9 = 246 characters. With Sysnative the folder has 247 and diskpart's path
         // 260, while cmd.exe's path, 5 characters shorter, would fit.
         s.system_directory = "C:\\" + std::string(234, 's') + "\\system32";
         s.wow64 = true;
       },
       false, 2, "IsWow64Process = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRescanSystem system;
    c.arrange(system);
    // Every length check comes before anything is written or run. A path that fails stops at 2 or
    // 5 calls; parameters alone that fail stop at 6, after the unique file is deleted.
    EXPECT_EQ(RescanDisks(system), c.result);
    ASSERT_EQ(system.calls().size(), c.calls);
    EXPECT_EQ(system.calls().back(), c.last_call);
    EXPECT_EQ(system.files, Files());
  }
}

}  // namespace
}  // namespace ktx
