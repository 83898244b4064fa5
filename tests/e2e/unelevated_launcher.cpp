// Test-only: starts a program with a token that is not elevated, as a
// standard user's console would, and hands back its exit status. Its
// standard streams are this process's own.
//
//   unelevated_launcher [--restricted] PROGRAM [ARG...]
//
// Where UAC is on, the token is the limited one linked to this process's
// elevated token. Where it is off (no linked token), or with --restricted,
// it is this process's own token with Administrators made deny-only and
// every privilege but SeChangeNotifyPrivilege removed. Either way the token
// is only used once Windows itself reports it as not elevated; when no such
// token can be had, the launcher says why on standard error and exits with
// 77 without starting anything, so that the case is skipped, not passed.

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

constexpr int kNoUnelevatedToken = 77;

int Fail(const char* what) {
  std::fprintf(stderr, "unelevated_launcher: %s failed (%lu)\n", what,
               GetLastError());
  return 2;
}

int Skip(const char* why) {
  std::fprintf(stderr, "unelevated_launcher: skip: %s\n", why);
  return kNoUnelevatedToken;
}

HANDLE LinkedToken(HANDLE own) {
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked,
                           &length)) {
    return nullptr;
  }
  return linked.LinkedToken;
}

HANDLE RestrictedToken(HANDLE own) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators)) {
    return nullptr;
  }
  SID_AND_ATTRIBUTES deny_only = {administrators, 0};
  HANDLE restricted = nullptr;
  if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0,
                             nullptr, 0, nullptr, &restricted)) {
    restricted = nullptr;
  }
  FreeSid(administrators);
  return restricted;
}

bool IsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD length = 0;
  return !GetTokenInformation(token, TokenElevation, &elevation,
                              sizeof elevation, &length) ||
         elevation.TokenIsElevated != 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  int first = 1;
  const bool restricted_only =
      argc > 1 && std::wstring(argv[1]) == L"--restricted";
  if (restricted_only) ++first;
  if (argc <= first) {
    std::fputs("usage: unelevated_launcher [--restricted] PROGRAM [ARG...]\n",
               stderr);
    return 2;
  }
  const wchar_t* program = argv[first];
  std::wstring command_line;
  for (int i = first; i < argc; ++i) {
    command_line += (i == first ? L"" : L" ") + Quote(argv[i]);
  }

  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                        &own)) {
    return Fail("OpenProcessToken");
  }
  HANDLE token = restricted_only ? nullptr : LinkedToken(own);
  const char* kind = "the linked token";
  if (token == nullptr) {
    token = RestrictedToken(own);
    kind = "a restricted token";
  }
  CloseHandle(own);
  if (token == nullptr) {
    return Skip("no linked token, and no restricted token could be made");
  }
  if (IsElevated(token)) {
    CloseHandle(token);
    return Skip((std::string(kind) + " is still elevated").c_str());
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessAsUserW(
      token, program, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
      nullptr, &startup, &process);
  CloseHandle(token);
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
