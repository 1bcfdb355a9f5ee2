// The process rig on Windows: CreateProcessW with the tool's standard output and error
// on pipes, read as they fill while the process runs.
#include "cli/process_win_testutil.h"

#include <windows.h>

#include <chrono>

#include "cli/process_testutil.h"

namespace ktx::cli::process_testutil {
namespace {

// The argument as CommandLineToArgvW gives it back: in quotes, a quote escaped with a
// backslash, backslashes doubled before a quote.
std::wstring Quoted(const std::wstring& argument) {
  // Backslashes are counted and held back until the next other character shows how to write them.
  // For example, a\"b becomes "a\\\"b": one backslash before a quote turns into three, and the
  // quote itself stays literal.
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A run of n backslashes before a quote becomes 2n+1, which keeps the n and escapes the quote;
    // before any other character the run stays as it was.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// The tool's path is the first token, quoted like the rest. CreateProcessW gets no application
// name, so it takes the program from this token.
std::wstring CommandLine(const std::wstring& folder, const std::vector<std::string>& args) {
  std::wstring line = Quoted(folder + Wide(kTool));
  for (const std::string& arg : args) line += L" " + Quoted(Wide(arg));
  return line;
}

// Appends `bytes` to `text`, CR LF as LF; a CR at the end of `bytes` waits in *cr.
void AppendText(std::string* text, const std::string& bytes, bool lf_only, bool* cr) {
  for (char c : bytes) {
    // A held CR is dropped only when lf_only is set and an LF follows; otherwise it is written
    // back ahead of the character. With lf_only, "a\r" then "\nb" over two calls gives "a\nb".
    if (*cr && !(lf_only && c == '\n')) *text += '\r';
    *cr = c == '\r';
    if (!*cr) *text += c;
  }
}

// Reads what the pipe holds now without waiting; false once it is closed and empty.
bool ReadAvailable(HANDLE pipe, std::string* bytes) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  // Only the bytes already in the pipe are read, so ReadFile does not wait. A failed peek or read
  // counts as a closed pipe.
  if (available == 0) return true;
  std::string buffer(available, '\0');
  DWORD got = 0;
  if (!ReadFile(pipe, &buffer[0], available, &got, nullptr)) return false;
  bytes->append(buffer, 0, got);
  return true;
}

Finished Run(const std::wstring& tool_folder, const std::vector<std::string>& args,
             const std::function<void(Running&)>& watch, const std::string& cwd,
             const std::string& out_path, bool lf_only, int hang_ms, bool poll = false) {
  // Handles made with this are inheritable, so the write ends can pass to the child.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    return {-1, "", "pipe failed"};
  }
  // The read ends are kept out of the child.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  // With out_path, the pipe's write end is closed and replaced by the existing file. That pipe
  // then has no writer, so its read end reports closed at once and out stays empty.
  if (!out_path.empty()) {
    CloseHandle(out_write);
    out_write =
        CreateFileW(Wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  std::wstring line = CommandLine(tool_folder, args);
  const std::wstring folder = Wide(cwd);
  // Passing TRUE hands the inheritable handles to the child. An empty cwd passes null, so the
  // child starts in this process's folder.
  const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      cwd.empty() ? nullptr : folder.c_str(), &startup, &process);
  // The parent's copies of the write ends are closed whether or not the start worked. Once the
  // child's copies close too, the reads see the pipes closed, and that ends the loop below.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    return {-1, "", "CreateProcessW failed: " + std::to_string(GetLastError())};
  }
  CloseHandle(process.hThread);

  Running running(static_cast<long>(process.dwProcessId), reinterpret_cast<intptr_t>(out_read));
  HANDLE err_pipe = err_read;
  bool out_cr = false, err_cr = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_ms);
  bool hung = false;
  // The loop runs until both pipes report closed, or until a quiet round comes after the deadline.
  while (running.out_end() != -1 || err_pipe != nullptr) {
    bool grew = false;
    for (int k = 0; k < 2; ++k) {
      HANDLE pipe =
          k == 0 ? (running.out_end() == -1 ? nullptr : reinterpret_cast<HANDLE>(running.out_end()))
                 : err_pipe;
      if (pipe == nullptr) continue;
      std::string bytes;
      const bool open = ReadAvailable(pipe, &bytes);
      if (!bytes.empty()) {
        AppendText(k == 0 ? &running.out : &running.err, bytes, lf_only,
                   k == 0 ? &out_cr : &err_cr);
        grew = true;
      }
      if (!open) {
        if (k == 0) {
          running.CloseOutput();
        } else {
          CloseHandle(err_pipe);
          err_pipe = nullptr;
        }
      }
    }
    // With poll set, watch runs every round, not only after growth. If watch calls CloseOutput,
    // out_end becomes -1 and that pipe is no longer read.
    if ((grew || poll) && watch) watch(running);
    // The deadline is checked only on rounds that read nothing.
    if (grew) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      break;
    }
    // Nothing new: wait a moment for the process, which may end meanwhile.
    WaitForSingleObject(process.hProcess, 2);
  }
  if (hung) TerminateProcess(process.hProcess, 1);
  running.CloseOutput();
  if (err_pipe != nullptr) CloseHandle(err_pipe);
  // The pipes can close before the process ends, so this waits up to hang_ms more for it to exit.
  WaitForSingleObject(process.hProcess, hang_ms);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  // A CR held back at the very end has no character after it, so it is written here as it came.
  if (out_cr) running.out += '\r';
  if (err_cr) running.err += '\r';
  return {hung ? -1 : static_cast<int>(code), running.out, running.err};
}

}  // namespace

// The first call, with no buffer, gives the length in UTF-16 units, and the second converts into a
// string of that length. Empty input returns early, because the conversion fails on a zero length.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], count);
  return wide;
}

// This uses the same two-call pattern as Wide, with the length counted in bytes.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], size,
                      nullptr, nullptr);
  return narrow;
}

// Keeps the module path up to and including its last backslash; a path with no backslash gives an
// empty folder.
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring text(path, length);
  return text.substr(0, text.rfind(L'\\') + 1);
}

// Calling this more than once is harmless, because -1 marks the handle as already closed.
void Running::CloseOutput() {
  if (out_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out_));
  out_ = -1;
}

// CR LF comes back as LF; the timeout is kHangMs.
Finished Spawn(const std::vector<std::string>& args, const std::function<void(Running&)>& watch,
               const std::string& cwd, const std::string& out_path) {
  return Run(ProgramFolder(), args, watch, cwd, out_path, true, kHangMs);
}

// With lf_only false, every CR stays in out and err.
Finished SpawnKeepingLineEnds(const std::vector<std::string>& args) {
  return Run(ProgramFolder(), args, nullptr, "", "", false, kHangMs);
}

Finished SpawnPolling(const std::vector<std::string>& args,
                      const std::function<void(Running&)>& watch) {
  return Run(ProgramFolder(), args, watch, "", "", true, kHangMs, true);
}

// This runs the tool in `folder` rather than ProgramFolder(), under the caller's timeout.
Finished SpawnFrom(const std::wstring& folder, const std::vector<std::string>& args, int hang_ms) {
  return Run(folder, args, nullptr, "", "", true, hang_ms);
}

HANDLE StartTool(const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Standard output and error share one inheritable NUL handle, which the parent closes once the
  // child has it. The caller owns the process handle returned and must close it; no timeout
  // applies.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  std::wstring line = CommandLine(ProgramFolder(), args);
  const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(nul);
  if (!started) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace ktx::cli::process_testutil
