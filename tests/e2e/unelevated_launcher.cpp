// Test-only: starts a program with the limited token linked to this
// process's elevated one, as a standard user's console would, and hands back
// its exit status. Its standard streams are this process's own.
//
//   unelevated_launcher PROGRAM [ARG...]

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Quotes an argument so that the C runtime's parser gives it back unchanged.
std::wstring Quote(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += unit;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

int Fail(const char* what) {
  std::fprintf(stderr, "unelevated_launcher: %s failed (%lu)\n", what,
               GetLastError());
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc < 2) {
    std::fputs("usage: unelevated_launcher PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    command_line += (i == 1 ? L"" : L" ") + Quote(argv[i]);
  }

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail("OpenProcessToken");
  }
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  const BOOL found = GetTokenInformation(token, TokenLinkedToken, &linked,
                                         sizeof linked, &length);
  CloseHandle(token);
  if (!found) {
    return Fail("GetTokenInformation(TokenLinkedToken)");
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessAsUserW(
      linked.LinkedToken, argv[1], command_line.data(), nullptr, nullptr,
      TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(linked.LinkedToken);
  if (!started) {
    return Fail("CreateProcessAsUserW");
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
