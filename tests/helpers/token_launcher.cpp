// Test-only: starts a program with the kind of token a case names, elevated
// or limited, whatever kind of token this process itself was started with,
// and hands back the program's exit status. The program's standard streams
// are this process's own.
//
//   token_launcher --elevated|--limited [--as-if-no-linked-token |
//                  --as-if-linked-token-identifies-only]
//                  [--as-if-no-normal-user-token] [--print-status]
//                  PROGRAM [ARG...]
//   token_launcher --which --elevated|--limited [--as-if-...]
//
// PROGRAM is a full path: it is never looked for along a search path.
//
// The candidates, in order, each used only once Windows itself reports its
// elevation as the kind asked for (a token whose elevation Windows does not
// report is used for neither kind):
//   elevated: this process's own token; the linked token.
//   limited:  this process's own token; a normal-user token computed from it
//             (SaferComputeTokenFromLevel); a restricted copy of it, with
//             Administrators deny-only and every privilege but
//             SeChangeNotifyPrivilege disabled; the linked token.
// The restricted copy is lowered to medium integrity and given a default
// DACL for its user and SYSTEM, as a normal user's token has.
// CreateProcessAsUserW takes a restricted version of the caller's own token
// without SeAssignPrimaryTokenPrivilege. The linked token serves only where
// Windows lets it be made a primary token and start a program: from an
// elevated console with UAC on, a caller without SeTcbPrivilege enabled
// gets it for identification only; with UAC off there is none. A candidate
// that Windows refuses to start the program with gives way to the next.
//
// When no candidate will do, the launcher says why on standard error and
// exits with 77 without starting anything, so that the case is skipped, not
// passed or failed. --which prints the first token it would try, with its
// integrity level and elevation type, or why there is none, and starts
// nothing.
//
// The program inherits its three standard handles and no other
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). It runs in a job that ends it should
// the launcher itself be ended, so that a harness that kills the launcher
// on a timeout leaves no program behind holding its pipes.
//
// --print-status ends the launcher's standard error with the line
// "token_launcher: exit status N, started with SOURCE": the program's full
// 32-bit status, as Wine hands only its low 8 bits on to Linux and 3010
// would arrive as 194; and the candidate it ran with, which is not always
// the one --which names, should Windows refuse that one.
//
// The --as-if-*-linked-* options make the linked token behave as on
// Windows, so that those paths can be shown under Wine: none, as where UAC
// is off; or one that cannot be made a primary token, as from an elevated
// console. --as-if-no-normal-user-token passes over the normal-user token,
// so that the restricted copy, which it otherwise comes before, is shown.
//
// Ctrl+C and Ctrl+Break are ignored here: they reach every process on the
// console, and the program, which gets them too, decides whether it ends.
// Were the launcher to end first, its caller would take the status of a
// program still running, such as the registry fixture half-way through a
// restore, for the program's own. For the checks that show it,
// --wait-for-console-event FILE makes the launcher wait, before it starts
// the program, until such an event has come (console_events.h).

#include <windows.h>
#include <winsafer.h>

#include "console_events.h"
#include "win32.h"

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using win32::UniqueHandle;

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

enum class Elevation { kElevated, kLimited, kUnknown };

Elevation ElevationOf(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation,
                           &length)) {
    return Elevation::kUnknown;
  }
  return elevation.TokenIsElevated != 0 ? Elevation::kElevated
                                        : Elevation::kLimited;
}

// "integrity 0x2000, elevation type 3", as far as Windows tells.
std::string Description(HANDLE token) {
  std::string text = "integrity ?";
  union {
    TOKEN_MANDATORY_LABEL label;
    unsigned char bytes[64 + SECURITY_MAX_SID_SIZE];
  } integrity = {};
  DWORD length = 0;
  if (GetTokenInformation(token, TokenIntegrityLevel, &integrity,
                          sizeof integrity, &length)) {
    PSID sid = integrity.label.Label.Sid;
    const DWORD rid = *GetSidSubAuthority(
        sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", rid);
    text = std::string("integrity ") + hex;
  }
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  text += ", elevation type ";
  text += GetTokenInformation(token, TokenElevationType, &type, sizeof type,
                              &length)
              ? std::to_string(static_cast<int>(type))
              : "?";
  return text;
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

UniqueHandle LinkedToken(HANDLE own, LinkedTokenStandIn stand_in,
                         std::string& why) {
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  if (stand_in == LinkedTokenStandIn::kAbsent) {
    why = "there is none";
    return {};
  }
  if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked,
                           &length)) {
    why = "there is none (" + std::to_string(GetLastError()) + ")";
    return {};
  }
  const UniqueHandle linked_token(linked.LinkedToken);
  UniqueHandle primary;
  if (stand_in == LinkedTokenStandIn::kIdentificationOnly &&
      IsForIdentificationOnly(linked_token.get())) {
    why = "it is for identification only";
  } else if (!DuplicateTokenEx(linked_token.get(), MAXIMUM_ALLOWED, nullptr,
                               SecurityImpersonation, TokenPrimary,
                               primary.put())) {
    why = "it cannot be made a primary token (" +
          std::to_string(GetLastError()) + ")";
    primary.release();
  }
  return primary;
}

UniqueHandle NormalUserToken(std::string& why) {
  win32::UniqueSaferLevel level;
  if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER,
                        SAFER_LEVEL_OPEN, level.put(), nullptr)) {
    why = "the normal-user level cannot be opened";
    return {};
  }
  UniqueHandle token;
  if (!SaferComputeTokenFromLevel(level.get(), nullptr, token.put(), 0,
                                  nullptr)) {
    why = "it cannot be computed (" + std::to_string(GetLastError()) + ")";
    token.release();
  }
  return token;
}

// The restricted copy is made of an elevated token and would keep its high
// integrity level and its default DACL, which grants Administrators, now
// deny-only in it, what the program's own objects get: set both as a
// normal user's token has them, medium integrity and a default DACL for the
// user and SYSTEM, so that the program runs as such a user would.
bool MakeMediumUserToken(HANDLE token, std::string& why) {
  SID_IDENTIFIER_AUTHORITY label_authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  win32::UniqueSid medium;
  if (!AllocateAndInitializeSid(&label_authority, 1,
                                SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0,
                                0, 0, medium.put())) {
    why = "the medium integrity SID cannot be made";
    return false;
  }
  TOKEN_MANDATORY_LABEL label = {};
  label.Label.Sid = medium.get();
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!SetTokenInformation(
          token, TokenIntegrityLevel, &label,
          static_cast<DWORD>(sizeof label + GetLengthSid(medium.get())))) {
    why = "its integrity cannot be set to medium (" +
          std::to_string(GetLastError()) + ")";
    return false;
  }

  union {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } user = {};
  DWORD length = 0;
  unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  if (!GetTokenInformation(token, TokenUser, &user, sizeof user, &length) ||
      !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) {
    why = "its user cannot be read (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  PSID user_sid = user.user.User.Sid;
  const DWORD acl_size =
      static_cast<DWORD>(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) +
                         GetLengthSid(user_sid) + GetLengthSid(system));
  union {
    ACL acl;
    unsigned char bytes[sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) +
                        2 * SECURITY_MAX_SID_SIZE];
  } dacl = {};
  TOKEN_DEFAULT_DACL default_dacl = {&dacl.acl};
  if (!InitializeAcl(&dacl.acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(&dacl.acl, ACL_REVISION, GENERIC_ALL, user_sid) ||
      !AddAccessAllowedAce(&dacl.acl, ACL_REVISION, GENERIC_ALL, system) ||
      !SetTokenInformation(token, TokenDefaultDacl, &default_dacl,
                           sizeof default_dacl)) {
    why = "its default DACL cannot be set (" +
          std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

UniqueHandle RestrictedToken(HANDLE own, std::string& why) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  win32::UniqueSid administrators;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                administrators.put())) {
    why = "the Administrators SID cannot be made";
    return {};
  }
  SID_AND_ATTRIBUTES deny_only = {administrators.get(), 0};
  UniqueHandle restricted;
  if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0,
                             nullptr, 0, nullptr, restricted.put())) {
    why = "it cannot be made (" + std::to_string(GetLastError()) + ")";
    restricted.release();
  } else if (!MakeMediumUserToken(restricted.get(), why)) {
    restricted.reset();
  }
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
UniqueHandle Candidate(Source source, HANDLE own, LinkedTokenStandIn stand_in,
                       bool no_normal_user, std::string& why) {
  switch (source) {
    case Source::kOwn: {
      UniqueHandle copy;
      if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(),
                           copy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        why = "its handle cannot be copied";
        copy.release();
      }
      return copy;
    }
    case Source::kNormalUser:
      if (no_normal_user) {
        why = "passed over (--as-if-no-normal-user-token)";
        return {};
      }
      return NormalUserToken(why);
    case Source::kRestricted:
      return RestrictedToken(own, why);
    case Source::kLinked:
      return LinkedToken(own, stand_in, why);
  }
  return {};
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
  bool print_status = false;
  bool no_normal_user = false;
  LinkedTokenStandIn stand_in = LinkedTokenStandIn::kReal;
  const wchar_t* announce = nullptr;
  int first_program_argument = 0;
};

bool ParseOptions(int argc, const wchar_t* const argv[], Options& options) {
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
    } else if (argument == L"--print-status") {
      options.print_status = true;
    } else if (argument == L"--wait-for-console-event" && i + 1 < argc &&
               options.announce == nullptr) {
      options.announce = argv[++i];
    } else if (argument == L"--as-if-no-normal-user-token" &&
               !options.no_normal_user) {
      options.no_normal_user = true;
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

bool IsFullPath(const wchar_t* path) {
  const std::wstring text = path;
  return (text.size() > 2 && text[1] == L':' &&
          (text[2] == L'\\' || text[2] == L'/')) ||
         text.rfind(L"\\\\", 0) == 0;
}

// An inheritable copy of a standard handle, or nullptr if there is none or
// it cannot be copied: the child can only be handed inheritable ones.
UniqueHandle InheritableCopy(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  UniqueHandle copy;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(),
                       copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    copy.release();
  }
  return copy;
}

// The child inherits the three standard handles and nothing else: any other
// inheritable handle of this process, a harness's pipe say, stays here.
class HandleList {
 public:
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  explicit HandleList(STARTUPINFOEXW& startup) {
    for (HANDLE handle : {startup.StartupInfo.hStdInput,
                          startup.StartupInfo.hStdOutput,
                          startup.StartupInfo.hStdError}) {
      if (handle != nullptr) handles_[count_++] = handle;
    }
    if (count_ == 0) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_.reset(list);
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles_, count_ * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      error_ = GetLastError();
      return;
    }
    startup.lpAttributeList = list;
  }
  // Why the list could not be made, or 0 when it is in place.
  DWORD error() const { return error_; }
  // Whether there is anything to inherit.
  bool any() const { return count_ != 0; }

 private:
  HANDLE handles_[3] = {};
  std::size_t count_ = 0;
  // Before the list, which lives in it and is deleted first.
  std::vector<unsigned char> buffer_;
  win32::UniqueAttributeList list_;
  DWORD error_ = 0;
};

std::wstring CommandLine(int argc, const wchar_t* const argv[], int first) {
  std::wstring command_line;
  for (int i = first; i < argc; ++i) {
    command_line += (i == first ? L"" : L" ") + Quote(argv[i]);
  }
  return command_line;
}

// Starts the program with `token`, or with this process's own where it is
// nullptr, and waits for it. False, with the error, if it could not start.
bool RunAndWait(HANDLE token, const wchar_t* program,
                std::wstring command_line, DWORD& status, DWORD& error) {
  const UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job ||
      !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                               &limits, sizeof limits)) {
    error = GetLastError();
    return false;
  }
  PROCESS_INFORMATION process = {};
  BOOL started = FALSE;
  {
    // The child's copies, which this process has no more use for once it
    // has started.
    const UniqueHandle input = InheritableCopy(STD_INPUT_HANDLE);
    const UniqueHandle output = InheritableCopy(STD_OUTPUT_HANDLE);
    const UniqueHandle errors = InheritableCopy(STD_ERROR_HANDLE);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = errors.get();
    const HandleList inherited(startup);
    const BOOL inherit = inherited.any() ? TRUE : FALSE;
    if (!inherit) startup.StartupInfo.cb = sizeof startup.StartupInfo;
    // Suspended until it is in the job, so that no part of it runs outside.
    const DWORD flags =
        CREATE_SUSPENDED | (inherit ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (inherited.error() != 0) {
      error = inherited.error();
    } else {
      started = token == nullptr
                    ? CreateProcessW(program, command_line.data(), nullptr,
                                     nullptr, inherit, flags, nullptr, nullptr,
                                     &startup.StartupInfo, &process)
                    : CreateProcessAsUserW(
                          token, program, command_line.data(), nullptr,
                          nullptr, inherit, flags, nullptr, nullptr,
                          &startup.StartupInfo, &process);
      error = started ? 0 : GetLastError();
    }
  }
  if (!started) return false;
  const UniqueHandle child(process.hProcess);
  const UniqueHandle thread(process.hThread);
  status = kFailed;
  if (!AssignProcessToJobObject(job.get(), child.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1) ||
      WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(child.get(), &status)) {
    std::fprintf(stderr, "token_launcher: running the program failed (%lu)\n",
                 GetLastError());
    TerminateProcess(child.get(), kFailed);
    status = kFailed;
  }
  return true;
}

void PrintUsage() {
  std::fputs(
      "usage: token_launcher --elevated|--limited [--as-if-no-linked-token"
      " | --as-if-linked-token-identifies-only]"
      " [--as-if-no-normal-user-token] [--print-status] PROGRAM [ARG...]\n"
      "       token_launcher --which --elevated|--limited [--as-if-...]\n",
      stderr);
}

std::span<const Source> Sources(bool elevated) {
  static constexpr Source kElevated[] = {Source::kOwn, Source::kLinked};
  static constexpr Source kLimited[] = {Source::kOwn, Source::kNormalUser,
                                        Source::kRestricted, Source::kLinked};
  if (elevated) return kElevated;
  return kLimited;
}

// The candidate from `source`, once Windows reports its elevation as the
// kind asked for; an empty handle, with why, where it is not.
UniqueHandle UsableCandidate(Source source, HANDLE own, const Options& options,
                             std::string& why) {
  UniqueHandle token = Candidate(source, own, options.stand_in,
                                 options.no_normal_user, why);
  if (!token) return token;
  const Elevation wanted =
      options.elevated ? Elevation::kElevated : Elevation::kLimited;
  const Elevation found = ElevationOf(token.get());
  if (found == wanted) return token;
  why = found == Elevation::kUnknown
            ? "Windows does not say whether it is elevated (" +
                  std::to_string(GetLastError()) + ")"
        : options.elevated ? "it is not elevated"
                           : "it is elevated";
  token.reset();
  return token;
}

// Starts the program with the candidate and waits for it. False, with why,
// where Windows refused the token, as the next candidate may still do;
// otherwise `status` is the launcher's exit status.
bool RunWith(Source source, UniqueHandle token, const wchar_t* program,
             const std::wstring& command_line, bool print_status, int& status,
             std::string& why) {
  DWORD exit_status = 0;
  DWORD error = 0;
  const bool started =
      RunAndWait(source == Source::kOwn ? nullptr : token.get(), program,
                 command_line, exit_status, error);
  token.reset();
  if (!started && IsTokenRefused(error)) {
    why = "Windows refused to start the program with it (" +
          std::to_string(error) + ")";
    return false;
  }
  if (!started) {
    std::fprintf(stderr,
                 "token_launcher: starting the program with %s failed (%lu)\n",
                 SourceName(source), error);
    status = kFailed;
    return true;
  }
  if (print_status) {
    std::fprintf(stderr, "token_launcher: exit status %lu, started with %s\n",
                 exit_status, SourceName(source));
  }
  status = static_cast<int>(exit_status);
  return true;
}

// Goes through the candidates for the kind asked for, in order: --which
// names the first usable one, otherwise the program runs with it. Where
// none will do, says why each would not and returns kNoSuchToken.
int RunWithFirstUsable(const Options& options, HANDLE own,
                       const wchar_t* program,
                       const std::wstring& command_line) {
  const char* kind = options.elevated ? "elevated" : "limited";
  std::string reasons;
  for (const Source source : Sources(options.elevated)) {
    std::string why;
    UniqueHandle token = UsableCandidate(source, own, options, why);
    if (token && options.which) {
      std::printf("%s: %s (%s)\n", kind, SourceName(source),
                  Description(token.get()).c_str());
      return 0;
    }
    int status = kFailed;
    if (token && RunWith(source, std::move(token), program, command_line,
                         options.print_status, status, why)) {
      return status;
    }
    reasons += std::string(reasons.empty() ? "" : "; ") + SourceName(source) +
               ": " + why;
  }
  std::fprintf(options.which ? stdout : stderr,
               "token_launcher: skip: no %s token: %s\n", kind,
               reasons.c_str());
  return kNoSuchToken;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  console_events::IgnoreInterrupts();
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    PrintUsage();
    return kFailed;
  }
  const wchar_t* program =
      options.which ? nullptr : argv[options.first_program_argument];
  if (program != nullptr && !IsFullPath(program)) {
    std::fputs("token_launcher: PROGRAM must be a full path\n", stderr);
    return kFailed;
  }

  UniqueHandle own;
  // TOKEN_ADJUST_DEFAULT passes to the restricted copy, which needs it.
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                            TOKEN_ADJUST_DEFAULT,
                        own.put())) {
    std::fprintf(stderr, "token_launcher: OpenProcessToken failed (%lu)\n",
                 GetLastError());
    return kFailed;
  }
  const std::wstring command_line =
      CommandLine(argc, argv, options.first_program_argument);
  if (options.announce != nullptr &&
      !console_events::WaitForConsoleEvent(options.announce,
                                           "token_launcher")) {
    std::fprintf(stderr,
                 "token_launcher: waiting for a console event failed (%lu)\n",
                 GetLastError());
    return kFailed;
  }
  return RunWithFirstUsable(options, own.get(), program, command_line);
}
