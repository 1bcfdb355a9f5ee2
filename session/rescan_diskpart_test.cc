#include "session/rescan_diskpart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ktx {
namespace {

using Calls = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

std::string H(SysHandle handle) { return "#" + std::to_string(handle); }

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

// A recording stand-in for the rescan's Windows calls, with the temporary files
// it holds and switches that make the Nth call of a kind fail.
class FakeRescanSystem : public RescanSystem {
 public:
  std::string system_directory = "C:\\WINDOWS\\system32";
  std::string temp_directory = "C:\\Temp\\";
  std::map<std::string, uint32_t> attributes = {{"C:\\WINDOWS\\system32\\diskpart.exe", 0x20},
                                                {"C:\\WINDOWS\\system32\\cmd.exe", 0x20}};
  bool wow64 = false;                      // what IsWow64Process says
  std::vector<uint32_t> exit_codes = {1};  // one per launch
  Files files;                             // what is in the temporary directory
  std::vector<Files> files_at_launch;

  void Fail(const std::string& call, int nth = 0) { faults_[call].push_back(nth); }
  const Calls& calls() const { return calls_; }

  uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) override {
    return Text("GetSystemDirectoryA", system_directory, buffer, size);
  }
  bool IsWow64Process() override {
    calls_.push_back(std::string("IsWow64Process = ") + (wow64 ? "1" : "0"));
    return wow64;
  }
  uint32_t GetFileAttributesA(const char* path) override {
    auto it = attributes.find(path);
    const uint32_t result = it == attributes.end() ? win::kInvalidFileAttributes : it->second;
    calls_.push_back(std::string("GetFileAttributesA(") + path + ") = " + Hex(result));
    return result;
  }
  uint32_t GetTempPathA(uint32_t size, char* buffer) override {
    return Text("GetTempPathA", temp_directory, buffer, size);
  }
  uint32_t GetTempFileNameA(const char* directory, const char* prefix, uint32_t unique,
                            char* name) override {
    std::string line = std::string("GetTempFileNameA(") + directory + ", " + prefix + ", " +
                       std::to_string(unique) + ") = ";
    if (Faulted("GetTempFileNameA")) {
      calls_.push_back(line + "0");
      return 0;
    }
    const std::string made = std::string(directory) + std::string(prefix).substr(0, 3) + "1A2B.tmp";
    std::snprintf(name, kRescanPathSize, "%s", made.c_str());
    files[made] = "";
    calls_.push_back(line + made);
    return 0x1A2B;
  }
  SysHandle CreateFileA(const char* path, uint32_t access, uint32_t share_mode, uint32_t creation,
                        uint32_t flags) override {
    std::string line = std::string("CreateFileA(") + path + ", " + Hex(access) + ", " +
                       Hex(share_mode) + ", " + std::to_string(creation) + ", " + Hex(flags) +
                       ") = ";
    if (Faulted("CreateFileA")) {
      calls_.push_back(line + "INVALID");
      return kInvalidHandle;
    }
    files[path] = "";
    const SysHandle handle = next_handle_++;
    open_files_[handle] = path;
    calls_.push_back(line + H(handle));
    return handle;
  }
  bool WriteFile(SysHandle file, const void* data, uint32_t size) override {
    const std::string bytes(static_cast<const char*>(data), size);
    calls_.push_back("WriteFile(" + H(file) + ", \"" + Escaped(bytes) + "\", " +
                     std::to_string(size) + ")");
    auto it = open_files_.find(file);
    if (it == open_files_.end()) return false;
    files[it->second] += bytes;
    return true;
  }
  bool CloseHandle(SysHandle handle) override {
    calls_.push_back("CloseHandle(" + H(handle) + ")");
    return open_files_.erase(handle) + processes_.erase(handle) == 1;
  }
  bool ShellExecuteExA(LaunchRecord* r) override {
    auto text = [](const char* s) { return std::string(s ? s : "-"); };
    std::string line = "ShellExecuteExA(" + std::to_string(r->size) + ", " + Hex(r->mask) + ", " +
                       Hex(static_cast<uint32_t>(r->window)) + ", " + text(r->verb) + ", " +
                       text(r->file) + ", " + text(r->parameters) + ", " + text(r->directory) +
                       ", " + std::to_string(r->show) + ") = ";
    if (Faulted("ShellExecuteExA")) {
      calls_.push_back(line + "FAIL");
      return false;
    }
    files_at_launch.push_back(files);
    r->process = next_handle_++;
    processes_.insert(r->process);
    calls_.push_back(line + H(r->process));
    return true;
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    calls_.push_back("WaitForSingleObject(" + H(handle) + ", " + Hex(milliseconds) + ")");
    return 0;
  }
  bool GetExitCodeProcess(SysHandle process, uint32_t* exit_code) override {
    std::string line = "GetExitCodeProcess(" + H(process) + ") = ";
    if (Faulted("GetExitCodeProcess")) {
      calls_.push_back(line + "FAIL");
      return false;
    }
    const size_t run = launches_++;
    *exit_code = run < exit_codes.size() ? exit_codes[run] : 0;
    calls_.push_back(line + std::to_string(*exit_code));
    return true;
  }
  bool DeleteFileA(const char* path) override {
    calls_.push_back(std::string("DeleteFileA(") + path + ")");
    return files.erase(path) == 1;
  }

 private:
  // GetSystemDirectoryA / GetTempPathA: the length, or the size needed when the
  // buffer is too small.
  uint32_t Text(const char* call, const std::string& value, char* buffer, uint32_t size) {
    std::string line = std::string(call) + "(" + std::to_string(size) + ") = ";
    if (Faulted(call)) {
      calls_.push_back(line + "0");
      return 0;
    }
    calls_.push_back(line + value);
    if (value.size() >= size) return static_cast<uint32_t>(value.size() + 1);
    std::snprintf(buffer, size, "%s", value.c_str());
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
  std::map<SysHandle, std::string> open_files_;
  std::set<SysHandle> processes_;
  SysHandle next_handle_ = 1;
  size_t launches_ = 0;
};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const char kSystem32[] = "C:\\WINDOWS\\system32";
const char kDiskpart[] = "C:\\WINDOWS\\system32\\diskpart.exe";
const char kCmd[] = "C:\\WINDOWS\\system32\\cmd.exe";
const char kScript[] = "C:\\Temp\\kts1A2B.tmp";

std::string Parameters(const std::string& script) {
  return std::string("/c \"\"") + kDiskpart + "\" /s \"" + script + "\" >nul\"";
}

// Up to the script's name.
Calls Prologue(const std::string& temp, const std::string& unique_name) {
  return {std::string("GetSystemDirectoryA(260) = ") + kSystem32, "IsWow64Process = 0",
          std::string("GetFileAttributesA(") + kDiskpart + ") = 20", "GetTempPathA(260) = " + temp,
          "GetTempFileNameA(" + temp + ", kts, 0) = " + unique_name};
}

std::string Launch(const std::string& script) {
  return std::string("ShellExecuteExA(60, 40, 0, -, ") + kCmd + ", " + Parameters(script) +
         ", -, 0) = ";
}

// One run with the script file as handle `file` and cmd.exe as `file + 1`.
Calls OneRun(const std::string& script, SysHandle file, const std::string& exit_code) {
  const std::string process = H(file + 1);
  return {"CreateFileA(" + script + ", 40000000, 0, 2, 80) = " + H(file),
          "WriteFile(" + H(file) + ", \"rescan\\r\\n\", 8)",
          "CloseHandle(" + H(file) + ")",
          Launch(script) + process,
          "WaitForSingleObject(" + process + ", FFFFFFFF)",
          "GetExitCodeProcess(" + process + ") = " + exit_code,
          "CloseHandle(" + process + ")",
          "DeleteFileA(" + script + ")"};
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
       Join({OneRun(kScript, 1, "0"), OneRun(kScript, 3, "0")})},
      {"second exit code is not looked at",
       {0, 87},
       false,
       Join({OneRun(kScript, 1, "0"), OneRun(kScript, 3, "87")})},
      {"first run fails", {1}, false, OneRun(kScript, 1, "1")},
      {"exit code can't be read", {0}, true, OneRun(kScript, 1, "FAIL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRescanSystem system;
    system.exit_codes = c.exit_codes;
    if (c.exit_code_unreadable) system.Fail("GetExitCodeProcess");
    EXPECT_TRUE(RescanDisks(system));
    EXPECT_EQ(system.calls(), Join({Prologue("C:\\Temp\\", kScript), c.runs}));
    // The script held exactly the 8 bytes at each launch, and is gone.
    for (const Files& files : system.files_at_launch) {
      EXPECT_EQ(files, Files({{kScript, "rescan\r\n"}}));
    }
    EXPECT_EQ(system.files, Files());
  }
}

// A fixed name in the shared temporary folder could be a file someone else put there:
// without a unique name there is no script and no rescan.
TEST(RescanDiskpartTest, WithoutAUniqueNameThereIsNoRescan) {
  FakeRescanSystem system;
  system.Fail("GetTempFileNameA");
  EXPECT_FALSE(RescanDisks(system));
  EXPECT_EQ(system.calls(), Prologue("C:\\Temp\\", "0"));
  EXPECT_TRUE(system.files_at_launch.empty());
  EXPECT_EQ(system.files, Files());
}

TEST(RescanDiskpartTest, TemporaryPathWithSpacesIsQuoted) {
  FakeRescanSystem system;
  system.temp_directory = "C:\\Documents and Settings\\op\\Local Settings\\Temp\\";
  EXPECT_TRUE(RescanDisks(system));
  ASSERT_EQ(system.calls().size(), 13u);
  EXPECT_EQ(system.calls()[8],
            "ShellExecuteExA(60, 40, 0, -, C:\\WINDOWS\\system32\\cmd.exe, "
            "/c \"\"C:\\WINDOWS\\system32\\diskpart.exe\" /s "
            "\"C:\\Documents and Settings\\op\\Local Settings\\Temp\\kts1A2B.tmp\" >nul\", -, 0) "
            "= #2");
}

TEST(RescanDiskpartTest, UnderWow64TheNativeSystemFolderIsReachedThroughSysnative) {
  FakeRescanSystem system;
  system.wow64 = true;
  // The 32-bit process's System32 (SysWOW64) has no diskpart.exe; the native one has.
  system.attributes = {{"C:\\WINDOWS\\Sysnative\\diskpart.exe", 0x20},
                       {"C:\\WINDOWS\\Sysnative\\cmd.exe", 0x20}};
  system.exit_codes = {1};
  EXPECT_TRUE(RescanDisks(system));
  EXPECT_EQ(system.calls(),
            Join({{std::string("GetSystemDirectoryA(260) = ") + kSystem32, "IsWow64Process = 1",
                   "GetFileAttributesA(C:\\WINDOWS\\Sysnative\\diskpart.exe) = 20",
                   "GetTempPathA(260) = C:\\Temp\\",
                   std::string("GetTempFileNameA(C:\\Temp\\, kts, 0) = ") + kScript,
                   std::string("CreateFileA(") + kScript + ", 40000000, 0, 2, 80) = #1",
                   "WriteFile(#1, \"rescan\\r\\n\", 8)", "CloseHandle(#1)",
                   // The 64-bit cmd.exe, which knows diskpart by its System32 path.
                   std::string("ShellExecuteExA(60, 40, 0, -, C:\\WINDOWS\\Sysnative\\cmd.exe, ") +
                       Parameters(kScript) + ", -, 0) = #2",
                   "WaitForSingleObject(#2, FFFFFFFF)", "GetExitCodeProcess(#2) = 1",
                   "CloseHandle(#2)", std::string("DeleteFileA(") + kScript + ")"}}));
  EXPECT_EQ(Parameters(kScript),
            "/c \"\"C:\\WINDOWS\\system32\\diskpart.exe\" /s \"C:\\Temp\\kts1A2B.tmp\" >nul\"");
  EXPECT_EQ(system.files, Files());
}

TEST(RescanDiskpartTest, FailuresReturnFalseAndLeaveNoScript) {
  const Calls prologue = Prologue("C:\\Temp\\", kScript);
  const Calls first = OneRun(kScript, 1, "0");
  struct Case {
    const char* name;
    std::function<void(FakeRescanSystem&)> arrange;
    Calls calls;
  } cases[] = {
      {"no system directory",
       [](FakeRescanSystem& s) { s.Fail("GetSystemDirectoryA"); },
       {"GetSystemDirectoryA(260) = 0"}},
      {"no diskpart.exe",
       [](FakeRescanSystem& s) { s.attributes.erase(kDiskpart); },
       {prologue[0], prologue[1], std::string("GetFileAttributesA(") + kDiskpart + ") = FFFFFFFF"}},
      {"diskpart.exe is a directory",
       [](FakeRescanSystem& s) { s.attributes[kDiskpart] = 0x10; },
       {prologue[0], prologue[1], std::string("GetFileAttributesA(") + kDiskpart + ") = 10"}},
      {"no diskpart.exe in the native system folder under WOW64",
       [](FakeRescanSystem& s) {
         s.wow64 = true;
         s.attributes.erase("C:\\WINDOWS\\Sysnative\\diskpart.exe");
       },
       {prologue[0], "IsWow64Process = 1",
        "GetFileAttributesA(C:\\WINDOWS\\Sysnative\\diskpart.exe) = FFFFFFFF"}},
      {"no temporary directory",
       [](FakeRescanSystem& s) { s.Fail("GetTempPathA"); },
       {prologue[0], prologue[1], prologue[2], "GetTempPathA(260) = 0"}},
      {"temporary directory of 260 characters",
       [](FakeRescanSystem& s) { s.temp_directory = "C:\\" + std::string(256, 't') + "\\"; },
       {prologue[0], prologue[1], prologue[2],
        "GetTempPathA(260) = C:\\" + std::string(256, 't') + "\\"}},
      {"script can't be created", [](FakeRescanSystem& s) { s.Fail("CreateFileA"); },
       Join({prologue,
             {std::string("CreateFileA(") + kScript + ", 40000000, 0, 2, 80) = INVALID",
              std::string("DeleteFileA(") + kScript + ")"}})},
      {"cmd.exe can't be started", [](FakeRescanSystem& s) { s.Fail("ShellExecuteExA"); },
       Join({prologue,
             {first[0], first[1], first[2], Launch(kScript) + "FAIL",
              std::string("DeleteFileA(") + kScript + ")"}})},
      {"second script can't be created",
       [](FakeRescanSystem& s) {
         s.exit_codes = {0};
         s.Fail("CreateFileA", 1);
       },
       Join({prologue,
             first,
             {std::string("CreateFileA(") + kScript + ", 40000000, 0, 2, 80) = INVALID"}})},
      {"cmd.exe can't be started the second time",
       [](FakeRescanSystem& s) {
         s.exit_codes = {0};
         s.Fail("ShellExecuteExA", 1);
       },
       Join({prologue,
             first,
             {std::string("CreateFileA(") + kScript + ", 40000000, 0, 2, 80) = #3",
              "WriteFile(#3, \"rescan\\r\\n\", 8)", "CloseHandle(#3)", Launch(kScript) + "FAIL",
              std::string("DeleteFileA(") + kScript + ")"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRescanSystem system;
    c.arrange(system);
    EXPECT_FALSE(RescanDisks(system));
    EXPECT_EQ(system.calls(), c.calls);
    EXPECT_EQ(system.files, Files());
  }
}

TEST(RescanDiskpartTest, TextsThatWouldNotFitStopBeforeAnythingIsWrittenOrRun) {
  // Parameters: 18 fixed characters, diskpart's path (32) and the script's path
  // (the temporary directory and "kts1A2B.tmp", 11).
  const std::string fits_temp = "C:\\" + std::string(194, 't') + "\\";      // 198: 259 in all
  const std::string long_temp = "C:\\" + std::string(195, 't') + "\\";      // 199: 260
  const std::string fallback_temp = "C:\\" + std::string(246, 't') + "\\";  // 250 + 10
  const std::string long_system = "C:\\" + std::string(244, 's');           // 247 + 13
  struct Case {
    const char* name;
    std::function<void(FakeRescanSystem&)> arrange;
    bool result;
    size_t calls;  // how many calls were made
    std::string last_call;
  } cases[] = {
      {"parameters of 259 characters", [&](FakeRescanSystem& s) { s.temp_directory = fits_temp; },
       true, 13, "DeleteFileA(" + fits_temp + "kts1A2B.tmp)"},
      {"parameters of 260 characters", [&](FakeRescanSystem& s) { s.temp_directory = long_temp; },
       false, 6, "DeleteFileA(" + long_temp + "kts1A2B.tmp)"},
      {"no unique name",
       [&](FakeRescanSystem& s) {
         s.temp_directory = fallback_temp;
         s.Fail("GetTempFileNameA");
       },
       false, 5, "GetTempFileNameA(" + fallback_temp + ", kts, 0) = 0"},
      {"diskpart path of 260 characters",
       [&](FakeRescanSystem& s) { s.system_directory = long_system; }, false, 2,
       "IsWow64Process = 0"},
      // "Sysnative" is one character longer than "system32": diskpart's native path
      // has 260 characters where its System32 path has 259.
      {"native path of 260 characters under WOW64",
       [&](FakeRescanSystem& s) {
         s.system_directory = "C:\\" + std::string(234, 's') + "\\system32";
         s.wow64 = true;
       },
       false, 2, "IsWow64Process = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRescanSystem system;
    c.arrange(system);
    EXPECT_EQ(RescanDisks(system), c.result);
    ASSERT_EQ(system.calls().size(), c.calls);
    EXPECT_EQ(system.calls().back(), c.last_call);
    EXPECT_EQ(system.files, Files());
  }
}

}  // namespace
}  // namespace ktx
