// Test-only: starts a program with the kind of token a case names, elevated
// or limited, whatever kind of token this process itself was started with,
// and hands back the program's exit status. The program's standard streams
// are this process's own.
//
//   token_launcher --elevated|--limited [--as-if-no-linked-token |
//                  --as-if-linked-token-identifies-only] PROGRAM [ARG...]
//   token_launcher --which --elevated|--limited [--as-if-...]
//
// The candidates, in order, each used only once Windows itself reports its
// elevation as the kind asked for:
//   elevated: this process's own token; the linked token.
//   limited:  this process's own token; a normal-user token computed from it
//             (SaferComputeTokenFromLevel); a restricted copy of it, with
//             Administrators deny-only and every privilege but
//             SeChangeNotifyPrivilege removed; the linked token.
// Tokens derived from the caller's own are what CreateProcessAsUserW takes
// without SeAssignPrimaryTokenPrivilege. The linked token serves only where
// it can be made a primary token: from an elevated console with UAC on,
// Windows hands it out for identification only, unless the caller holds
// SeTcbPrivilege; with UAC off there is none.
//
// When no candidate will do, the launcher says why on standard error and
// exits with 77 without starting anything, so that the case is skipped, not
// passed or failed. --which prints the token it would start PROGRAM with, or
// why there is none, and starts nothing.
//
// The --as-if options make the linked token behave as on Windows, so that
// those paths can be shown under Wine: none, as where UAC is off; or one
// that cannot be made a primary token, as from an elevated console.
//
// Ctrl+C and Ctrl+Break are ignored here: they reach every process on the
// console, and the program, which gets them too, decides whether it ends.
// Were the launcher to end first, its caller would take the status of a
// program still running, such as the registry fixture half-way through a
// restore, for the program's own.

#include <windows.h>
#include <winsafer.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>

namespace {

constexpr int kNoSuchToken = 77;
constexpr int kFailed = 2;

enum class LinkedTokenStandIn { kReal, kAbsent, kIdentificationOnly };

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

// A token is elevated unless Windows says plainly that it is not.
bool IsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD length = 0;
  return !GetTokenInformation(token, TokenElevation, &elevation,
                              sizeof elevation, &length) ||
         elevation.TokenIsElevated != 0;
}

// Windows makes no primary token from one that is for identification only,
// which is what TokenLinkedToken gives a caller without SeTcbPrivilege.
// Wine hands out the same kind of token but makes a primary token of it
// all the same; --as-if-linked-token-identifies-only refuses it as Windows
// would.
bool IsForIdentificationOnly(HANDLE token) {
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
  DWORD length = 0;
  return GetTokenInformation(token, TokenType, &type, sizeof type, &length) &&
         type == TokenImpersonation &&
         GetTokenInformation(token, TokenImpersonationLevel, &level,
                             sizeof level, &length) &&
         level < SecurityImpersonation;
}

HANDLE LinkedToken(HANDLE own, LinkedTokenStandIn stand_in, std::string& why) {
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  if (stand_in == LinkedTokenStandIn::kAbsent ||
      !GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked,
                           &length)) {
    why = "there is none";
    return nullptr;
  }
  HANDLE primary = nullptr;
  if (stand_in == LinkedTokenStandIn::kIdentificationOnly &&
      IsForIdentificationOnly(linked.LinkedToken)) {
    why = "it is for identification only";
  } else if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr,
                               SecurityImpersonation, TokenPrimary,
                               &primary)) {
    why = "it cannot be made a primary token (" +
          std::to_string(GetLastError()) + ")";
    primary = nullptr;
  }
  CloseHandle(linked.LinkedToken);
  return primary;
}

HANDLE NormalUserToken(std::string& why) {
  SAFER_LEVEL_HANDLE level = nullptr;
  if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER,
                        SAFER_LEVEL_OPEN, &level, nullptr)) {
    why = "the normal-user level cannot be opened";
    return nullptr;
  }
  HANDLE token = nullptr;
  if (!SaferComputeTokenFromLevel(level, nullptr, &token, 0, nullptr)) {
    why = "it cannot be computed (" + std::to_string(GetLastError()) + ")";
    token = nullptr;
  }
  SaferCloseLevel(level);
  return token;
}

HANDLE RestrictedToken(HANDLE own, std::string& why) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators)) {
    why = "the Administrators SID cannot be made";
    return nullptr;
  }
  SID_AND_ATTRIBUTES deny_only = {administrators, 0};
  HANDLE restricted = nullptr;
  if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0,
                             nullptr, 0, nullptr, &restricted)) {
    why = "it cannot be made (" + std::to_string(GetLastError()) + ")";
    restricted = nullptr;
  }
  FreeSid(administrators);
  return restricted;
}

enum class Source { kOwn, kNormalUser, kRestricted, kLinked };

const char* SourceName(Source source) {
  switch (source) {
    case Source::kOwn:
      return "this process's own token";
    case Source::kNormalUser:
      return "a normal-user token";
    case Source::kRestricted:
      return "a restricted token";
    case Source::kLinked:
      return "the linked token";
  }
  return "?";
}

// The candidate's token, or nullptr with the reason; for kOwn, a copy of
// the process's own handle.
HANDLE Candidate(Source source, HANDLE own, LinkedTokenStandIn stand_in,
                 std::string& why) {
  switch (source) {
    case Source::kOwn: {
      HANDLE copy = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(),
                           &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        why = "its handle cannot be copied";
        return nullptr;
      }
      return copy;
    }
    case Source::kNormalUser:
      return NormalUserToken(why);
    case Source::kRestricted:
      return RestrictedToken(own, why);
    case Source::kLinked:
      return LinkedToken(own, stand_in, why);
  }
  return nullptr;
}

// Errors of CreateProcessAsUserW that are about the token rather than the
// program: the next candidate may still do.
bool IsTokenRefused(DWORD error) {
  return error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_BAD_TOKEN_TYPE ||
         error == ERROR_BAD_IMPERSONATION_LEVEL ||
         error == ERROR_TOKEN_ALREADY_IN_USE;
}

struct Options {
  bool elevated = false;
  bool which = false;
  LinkedTokenStandIn stand_in = LinkedTokenStandIn::kReal;
  int first_program_argument = 0;
};

bool ParseOptions(int argc, wchar_t* argv[], Options& options) {
  bool kind_given = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--elevated" || argument == L"--limited") {
      if (kind_given) return false;
      kind_given = true;
      options.elevated = argument == L"--elevated";
    } else if (argument == L"--which") {
      options.which = true;
    } else if (argument == L"--as-if-no-linked-token" &&
               options.stand_in == LinkedTokenStandIn::kReal) {
      options.stand_in = LinkedTokenStandIn::kAbsent;
    } else if (argument == L"--as-if-linked-token-identifies-only" &&
               options.stand_in == LinkedTokenStandIn::kReal) {
      options.stand_in = LinkedTokenStandIn::kIdentificationOnly;
    } else {
      break;
    }
  }
  options.first_program_argument = i;
  return kind_given && (options.which ? i == argc : i < argc);
}

std::wstring CommandLine(int argc, wchar_t* argv[], int first) {
  std::wstring command_line;
  for (int i = first; i < argc; ++i) {
    command_line += (i == first ? L"" : L" ") + Quote(argv[i]);
  }
  return command_line;
}

// Starts the program with `token`, or with this process's own where it is
// nullptr, and waits for it. False, with the error, if it could not start.
bool RunAndWait(HANDLE token, std::wstring command_line, DWORD& status,
                DWORD& error) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // No application name: the command line is searched as cmd would, so
  // that Windows' own tools can be named as "reg".
  const BOOL started =
      token == nullptr
          ? CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                           0, nullptr, nullptr, &startup, &process)
          : CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr,
                                 nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process);
  if (!started) {
    error = GetLastError();
    return false;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  status = kFailed;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

BOOL WINAPI IgnoreInterrupts(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  SetConsoleCtrlHandler(IgnoreInterrupts, TRUE);
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(
        "usage: token_launcher --elevated|--limited [--as-if-no-linked-token"
        " | --as-if-linked-token-identifies-only] PROGRAM [ARG...]\n"
        "       token_launcher --which --elevated|--limited [--as-if-...]\n",
        stderr);
    return kFailed;
  }
  const char* kind = options.elevated ? "elevated" : "limited";

  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                        &own)) {
    std::fprintf(stderr, "token_launcher: OpenProcessToken failed (%lu)\n",
                 GetLastError());
    return kFailed;
  }
  static constexpr Source kElevatedSources[] = {Source::kOwn, Source::kLinked};
  static constexpr Source kLimitedSources[] = {
      Source::kOwn, Source::kNormalUser, Source::kRestricted, Source::kLinked};
  const Source* sources = options.elevated ? kElevatedSources : kLimitedSources;
  const std::size_t count = options.elevated ? std::size(kElevatedSources)
                                             : std::size(kLimitedSources);
  const std::wstring command_line =
      CommandLine(argc, argv, options.first_program_argument);

  std::string reasons;
  bool found = false;
  int status = kNoSuchToken;
  for (std::size_t i = 0; i < count; ++i) {
    const Source source = sources[i];
    std::string why;
    HANDLE token = Candidate(source, own, options.stand_in, why);
    if (token != nullptr && IsElevated(token) != options.elevated) {
      why = options.elevated ? "it is not elevated" : "it is elevated";
      CloseHandle(token);
      token = nullptr;
    }
    if (token == nullptr) {
      reasons += std::string(reasons.empty() ? "" : "; ") +
                 SourceName(source) + ": " + why;
      continue;
    }
    if (options.which) {
      std::printf("%s: %s\n", kind, SourceName(source));
      CloseHandle(token);
      found = true;
      status = 0;
      break;
    }
    DWORD exit_status = 0;
    DWORD error = 0;
    const bool started =
        RunAndWait(source == Source::kOwn ? nullptr : token, command_line,
                   exit_status, error);
    CloseHandle(token);
    if (started || !IsTokenRefused(error)) {
      found = true;
      status = static_cast<int>(exit_status);
      if (!started) {
        std::fprintf(stderr,
                     "token_launcher: starting the program with %s failed "
                     "(%lu)\n",
                     SourceName(source), error);
        status = kFailed;
      }
      break;
    }
    reasons += std::string(reasons.empty() ? "" : "; ") + SourceName(source) +
               ": Windows refused to start the program with it (" +
               std::to_string(error) + ")";
  }
  CloseHandle(own);
  if (!found) {
    std::fprintf(options.which ? stdout : stderr,
                 "token_launcher: skip: no %s token: %s\n", kind,
                 reasons.c_str());
  }
  return status;
}
