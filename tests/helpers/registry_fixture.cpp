// Test-only: sets, saves and restores the registry state that the
// end-to-end cases work on, and takes rights away from a key, through Win32,
// which reg.exe cannot do. It runs the same under Wine and on Windows.
//
//   registry_fixture [--as-if-windows-backup-open] COMMAND ...
//   registry_fixture apply SCRIPT         run a script of changes (below)
//   registry_fixture save TARGETS SNAPSHOT  save what TARGETS names
//   registry_fixture restore SNAPSHOT     put it back as it was
//   registry_fixture get-dacl VIEW PATH   print the key's DACL as SDDL
//   registry_fixture get-security VIEW PATH  print owner, group, DACL,
//                                            SACL and label
//   registry_fixture get-class VIEW PATH...  print each key's class
//   registry_fixture set-dacl VIEW PATH SDDL
//   registry_fixture set-security VIEW PATH SDDL  the parts the SDDL gives
//   registry_fixture probe VIEW PATH read|write
//       exit 0 when an open for that access is refused as access denied,
//       1 when it is allowed; it enables no privilege, so the key's DACL
//       decides, as it does for torvane.exe
//
// VIEW is 64 or 32; PATH is a sub-key of HKEY_LOCAL_MACHINE. Files are UTF-8
// lines of tab-separated fields:
//   script:   delete-tree VIEW PATH | create VIEW PATH [CLASS] |
//             create-volatile VIEW PATH [CLASS] |
//             set VIEW PATH NAME TYPE HEX | delete-value VIEW PATH NAME |
//             stall (waits until it is killed, as a step stuck would)
//   targets:  tree VIEW PATH | values VIEW PATH NAME...
// A snapshot is this program's own (registry_snapshot.h); names and data in
// it are hex UTF-16. It begins with a line of its own and ends with its
// count of lines, so a file cut short or written by something else is
// refused before anything is changed. A tree that does not exist is saved
// as its first missing ancestor, so that the restore also removes the
// parents a run created. Each key of a tree is saved with its class, owner,
// group, DACL, SACL and mandatory label, as a run may delete it and the
// restore then makes it anew.
//
// Everything but probe enables SeBackupPrivilege, SeRestorePrivilege and
// SeSecurityPrivilege, and reaches a key whatever its DACL and owner, by
// the ladder that registry_access.h describes. Security is set through the
// backup open where that is granted (--as-if-windows-backup-open never
// tries it, as on Windows). A restore changes only what differs from the
// snapshot, so a key that a run left in place stays the machine's own.
//
// Console control events are ignored: Ctrl+C and Ctrl+Break reach every
// process on a Windows console, and a step cut short could leave a key
// deleted with its values and DACL not yet put back. For the checks that
// show it, --wait-for-console-event FILE, given first, makes the command
// wait before it starts until such an event has come (console_events.h).
//
// Exit status 0: done; 1: probe found access allowed; 2: failure (stderr);
// 3: restore refused a file that is not a whole snapshot, nothing changed.

#include <windows.h>

#include "console_events.h"
#include "registry_access.h"
#include "registry_snapshot.h"
#include "win32.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using registry_access::Reach;
using registry_snapshot::Failure;
using registry_snapshot::Fields;
using registry_snapshot::ParseView;

constexpr int kNotASnapshot = 3;

int Report(const Failure& failure) {
  std::fwprintf(stderr, L"registry_fixture: %ls failed (%ld)\n",
                failure.what.c_str(), failure.code);
  return 2;
}

int Usage() {
  std::fputs(
      "usage: registry_fixture [--as-if-windows-backup-open] apply SCRIPT | "
      "save TARGETS SNAPSHOT | restore SNAPSHOT | get-dacl VIEW PATH | "
      "get-security VIEW PATH | get-class VIEW PATH... | "
      "set-dacl VIEW PATH SDDL | "
      "set-security VIEW PATH SDDL | "
      "probe VIEW PATH read|write\n",
      stderr);
  return 2;
}

int EnableBackupPrivileges() {
  if (!registry_access::EnableBackupPrivileges()) {
    return Report({L"enabling SeBackupPrivilege, SeRestorePrivilege and "
                   L"SeSecurityPrivilege",
                   static_cast<LONG>(GetLastError())});
  }
  return 0;
}

int Apply(const Reach& reach, const wchar_t* script) {
  std::vector<Fields> lines;
  if (!registry_snapshot::ReadLines(script, &lines)) {
    return Report({L"reading the script", 0});
  }
  for (const Fields& line : lines) {
    if (line == Fields{L"stall"}) {
      std::fflush(nullptr);
      Sleep(INFINITE);
    }
    REGSAM view = 0;
    if (line.size() < 3 || !ParseView(line[1], &view)) {
      return Report({L"script line " + line[0], ERROR_INVALID_DATA});
    }
    const std::wstring& path = line[2];
    LONG result = ERROR_INVALID_DATA;
    std::vector<BYTE> data;
    if (line[0] == L"delete-tree" && line.size() == 3) {
      result = registry_access::DeleteTree(reach, view, path);
    } else if (line[0] == L"create" && line.size() == 3) {
      result = registry_access::CreateKey(view, path);
    } else if (line[0] == L"create" && line.size() == 4) {
      result = registry_access::CreateKey(view, path, 0, line[3]);
    } else if (line[0] == L"create-volatile" && line.size() <= 4) {
      result = registry_access::CreateKey(view, path, REG_OPTION_VOLATILE,
                                          line.size() == 4 ? line[3] : L"");
    } else if (line[0] == L"set" && line.size() == 6 &&
               win32::Unhex(line[5], &data)) {
      result = registry_access::SetValue(
          reach, view, path, line[3],
          static_cast<DWORD>(std::wcstoul(line[4].c_str(), nullptr, 10)),
          data);
    } else if (line[0] == L"delete-value" && line.size() == 4) {
      result = registry_access::DeleteValue(reach, view, path, line[3]);
    }
    if (result != ERROR_SUCCESS) {
      return Report({line[0] + L" " + line[1] + L" " + path, result});
    }
  }
  return 0;
}

int Save(const wchar_t* targets, const wchar_t* snapshot) {
  const auto failure = registry_snapshot::Save(targets, snapshot);
  return failure ? Report(*failure) : 0;
}

int Restore(const Reach& reach, const wchar_t* snapshot) {
  std::vector<registry_snapshot::Entry> entries;
  if (!registry_snapshot::ReadSnapshot(snapshot, &entries)) {
    std::fputs("registry_fixture: not a whole snapshot of this program's: "
               "nothing was changed\n",
               stderr);
    return kNotASnapshot;
  }
  const auto failure = registry_snapshot::Restore(reach, entries);
  return failure ? Report(*failure) : 0;
}

int PrintSecurity(REGSAM view, const std::wstring& path,
                  SECURITY_INFORMATION parts) {
  std::wstring sddl;
  const LONG result = registry_access::ReadSecurity(view, path, parts, &sddl);
  if (result != ERROR_SUCCESS) {
    return Report({L"reading the security of " + path, result});
  }
  const std::string bytes = win32::ToUtf8(sddl);
  std::printf("%s\n", bytes.c_str());
  return 0;
}

int PrintClass(REGSAM view, const std::wstring& path) {
  std::wstring class_name;
  const LONG result = registry_access::ReadClass(view, path, &class_name);
  if (result != ERROR_SUCCESS) {
    return Report({L"reading the class of " + path, result});
  }
  std::printf("%s\n", win32::ToUtf8(class_name).c_str());
  return 0;
}

int SetParts(const Reach& reach, REGSAM view, const std::wstring& path,
             const wchar_t* sddl, SECURITY_INFORMATION parts) {
  const LONG result =
      registry_access::SetSecurity(reach, view, path, sddl, parts);
  if (result != ERROR_SUCCESS) {
    return Report({L"setting the security of " + path, result});
  }
  return 0;
}

int Probe(REGSAM view, const std::wstring& path, const std::wstring& access) {
  REGSAM mask = 0;
  if (access == L"read") {
    mask = KEY_READ;
  } else if (access == L"write") {
    mask = KEY_SET_VALUE;
  } else {
    return Usage();
  }
  const LONG result = registry_access::OpenAsDaclAllows(view, path, mask);
  if (result == ERROR_ACCESS_DENIED) return 0;
  if (result != ERROR_SUCCESS) return Report({L"probe " + path, result});
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  console_events::IgnoreInterrupts();
  const wchar_t* announce = nullptr;
  if (argc > 2 && std::wstring(argv[1]) == L"--wait-for-console-event") {
    announce = argv[2];
    argc -= 2;
    argv += 2;
  }
  Reach reach;
  int first = 1;
  if (argc > first && std::wstring(argv[first]) == L"--as-if-windows-backup-open") {
    reach.security_through_backup = false;
    ++first;
  }
  argc -= first - 1;
  argv += first - 1;
  if (argc < 2) return Usage();
  if (announce != nullptr &&
      !console_events::WaitForConsoleEvent(announce, "registry_fixture")) {
    return Report({L"waiting for a console event",
                   static_cast<LONG>(GetLastError())});
  }
  const std::wstring command = argv[1];
  REGSAM view = 0;
  if (command == L"probe" && argc == 5 && ParseView(argv[2], &view)) {
    return Probe(view, argv[3], argv[4]);
  }
  if (const int failed = EnableBackupPrivileges()) return failed;
  if (command == L"apply" && argc == 3) return Apply(reach, argv[2]);
  if (command == L"save" && argc == 4) return Save(argv[2], argv[3]);
  if (command == L"restore" && argc == 3) return Restore(reach, argv[2]);
  if (command == L"get-dacl" && argc == 4 && ParseView(argv[2], &view)) {
    return PrintSecurity(view, argv[3], DACL_SECURITY_INFORMATION);
  }
  if (command == L"get-security" && argc == 4 && ParseView(argv[2], &view)) {
    return PrintSecurity(view, argv[3],
                         registry_access::kSavedParts |
                             registry_access::kSacl | registry_access::kLabel);
  }
  if (command == L"get-class" && argc >= 4 && ParseView(argv[2], &view)) {
    for (int i = 3; i < argc; ++i) {
      if (const int failed = PrintClass(view, argv[i])) return failed;
    }
    return 0;
  }
  if (command == L"set-dacl" && argc == 5 && ParseView(argv[2], &view)) {
    return SetParts(reach, view, argv[3], argv[4], DACL_SECURITY_INFORMATION);
  }
  if (command == L"set-security" && argc == 5 && ParseView(argv[2], &view)) {
    return SetParts(reach, view, argv[3], argv[4],
                    registry_access::PartsGiven(argv[4]));
  }
  return Usage();
}
