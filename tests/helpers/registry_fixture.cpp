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
// SeSecurityPrivilege (for SACLs), so that a key whose DACL shuts out
// administrators, or one owned by TrustedInstaller, can still be read and
// put back. Each step opens a key
// for no more than it needs, first as its DACL allows, then through
// REG_OPTION_BACKUP_RESTORE, which Windows gives read, write and delete
// access but not WRITE_DAC or WRITE_OWNER. Only where both are refused is
// the key's DACL opened to Administrators and SYSTEM, for that step alone,
// and given back after it. Security is set through the backup open where
// that is granted (--as-if-windows-backup-open never tries it, as on
// Windows), else as the DACL or the owner allows, else after taking
// ownership; an owner taken is given back with the rest. A SACL is set
// through an open for ACCESS_SYSTEM_SECURITY, and a label through one for
// WRITE_OWNER, which the backup open does not give either.
// A restore changes only what differs from the snapshot, so a key that a
// run left in place stays the machine's own.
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
#include <sddl.h>

#include "console_events.h"
#include "registry_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using registry_snapshot::Entry;
using registry_snapshot::Fields;
using registry_snapshot::NameOrder;
using registry_snapshot::ParseView;
using registry_snapshot::ReadLines;
using registry_snapshot::Unhex;

// Administrators and SYSTEM may do everything: what a key gets for one
// step that its own DACL refuses even through backup and restore.
constexpr wchar_t kOpenDacl[] = L"D:(A;;KA;;;BA)(A;;KA;;;SY)";
constexpr SECURITY_INFORMATION kSavedParts = OWNER_SECURITY_INFORMATION |
                                             GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION;
// The rest of a key's security, which a tree's snapshot also keeps: a key
// deleted and made anew would otherwise come back without them.
constexpr SECURITY_INFORMATION kSacl = SACL_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kLabel = LABEL_SECURITY_INFORMATION;
constexpr int kNotASnapshot = 3;

// How the keys may be reached. Under Wine a backup open is checked against
// the DACL like any other, and so may carry WRITE_DAC; on Windows it never
// does, and the owner path is the one that runs.
struct Reach {
  bool security_through_backup = true;
};

struct Failure {
  std::wstring what;
  LONG code;
};

int Report(const Failure& failure) {
  std::fwprintf(stderr, L"registry_fixture: %ls failed (%ld)\n",
                failure.what.c_str(), failure.code);
  return 2;
}

bool EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool enabled = LookupPrivilegeValueW(nullptr, name,
                                       &privileges.Privileges[0].Luid) &&
                 AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr,
                                       nullptr) &&
                 GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return enabled;
}

// Closes the key it holds when it goes out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (handle_ != nullptr) RegCloseKey(handle_);
  }
  HKEY* out() { return &handle_; }
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

// A key's SACL and label, each on its own, are kept as the descriptor's
// bytes in hex: Wine's SDDL writer has no word for a label's ACE. Every
// other set of parts is SDDL.
bool AsBytes(SECURITY_INFORMATION parts) {
  return parts == kSacl || parts == kLabel;
}

LONG SetSecurityText(HKEY key, const std::wstring& text,
                     SECURITY_INFORMATION parts) {
  if (AsBytes(parts)) {
    std::vector<BYTE> descriptor;
    if (!Unhex(text, &descriptor) || descriptor.empty()) {
      return ERROR_INVALID_DATA;
    }
    return RegSetKeySecurity(key, parts, descriptor.data());
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  const LONG result = RegSetKeySecurity(key, parts, descriptor);
  LocalFree(descriptor);
  return result;
}

LONG GetSecurityText(HKEY key, SECURITY_INFORMATION parts,
                     std::wstring* text) {
  DWORD size = 0;
  LONG result = RegGetKeySecurity(key, parts, nullptr, &size);
  if (result != ERROR_INSUFFICIENT_BUFFER) return result;
  std::vector<BYTE> descriptor(size);
  result = RegGetKeySecurity(key, parts, descriptor.data(), &size);
  if (result != ERROR_SUCCESS) return result;
  if (AsBytes(parts)) {
    *text = registry_snapshot::Hex(descriptor.data(), size);
    return ERROR_SUCCESS;
  }
  wchar_t* sddl = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, parts, &sddl, nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  *text = sddl;
  LocalFree(sddl);
  return ERROR_SUCCESS;
}

bool Exists(REGSAM view, const std::wstring& path) {
  HKEY key = nullptr;
  const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                    KEY_QUERY_VALUE | view, &key);
  if (result == ERROR_SUCCESS) RegCloseKey(key);
  return result != ERROR_FILE_NOT_FOUND;
}

// Opens an existing key for `access`: as its DACL allows, else through
// REG_OPTION_BACKUP_RESTORE, which on Windows grants read, write and delete
// access whatever the DACL, and ignores the access asked for.
LONG OpenExisting(REGSAM view, const std::wstring& path, REGSAM access,
                  HKEY* key) {
  if (!Exists(view, path)) return ERROR_FILE_NOT_FOUND;
  const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                    access | view, key);
  if (result != ERROR_ACCESS_DENIED) return result;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                         REG_OPTION_BACKUP_RESTORE, access | view, nullptr,
                         key, nullptr);
}

// The rights that reading or setting these parts of a key's security takes.
// ACCESS_SYSTEM_SECURITY is granted by SeSecurityPrivilege, whatever the
// DACL; a label is set with WRITE_OWNER, which the backup open never gives.
REGSAM ReadAccess(SECURITY_INFORMATION parts) {
  return READ_CONTROL | ((parts & kSacl) ? ACCESS_SYSTEM_SECURITY : 0);
}

REGSAM WriteAccess(SECURITY_INFORMATION parts) {
  return ((parts & DACL_SECURITY_INFORMATION) ? WRITE_DAC : 0) |
         ((parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                    kLabel))
              ? WRITE_OWNER
              : 0) |
         ((parts & kSacl) ? ACCESS_SYSTEM_SECURITY : 0);
}

LONG ReadSecurity(REGSAM view, const std::wstring& path,
                  SECURITY_INFORMATION parts, std::wstring* sddl) {
  Key key;
  const LONG result = OpenExisting(view, path, ReadAccess(parts), key.out());
  if (result != ERROR_SUCCESS) return result;
  return GetSecurityText(key.get(), parts, sddl);
}

// Makes Administrators the key's owner, which SeTakeOwnershipPrivilege
// allows whatever the DACL; an owner may always set the DACL.
LONG TakeOwnership(REGSAM view, const std::wstring& path) {
  if (!EnablePrivilege(L"SeTakeOwnershipPrivilege")) {
    return static_cast<LONG>(GetLastError());
  }
  Key key;
  const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                    WRITE_OWNER | view, key.out());
  if (result != ERROR_SUCCESS) return result;
  return SetSecurityText(key.get(), L"O:BA", OWNER_SECURITY_INFORMATION);
}

LONG SetThroughOpen(REGSAM view, const std::wstring& path, DWORD options,
                    REGSAM access, const std::wstring& sddl,
                    SECURITY_INFORMATION parts) {
  Key key;
  const LONG result =
      options == 0
          ? RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                          key.out())
          : RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                            options, access | view, nullptr, key.out(),
                            nullptr);
  if (result != ERROR_SUCCESS) return result;
  return SetSecurityText(key.get(), sddl, parts);
}

// Sets the parts of the key's security that the SDDL gives, whatever the
// key's DACL and owner: through the backup open where that grants it, else
// as the DACL or the owner allows, else after taking ownership, and then
// with the owner it had put back too. The owner put back may be any
// account, as SeRestorePrivilege allows.
LONG SetSecurity(const Reach& reach, REGSAM view, const std::wstring& path,
                 const std::wstring& sddl, SECURITY_INFORMATION parts) {
  if (!Exists(view, path)) return ERROR_FILE_NOT_FOUND;
  const REGSAM access = WriteAccess(parts);
  if (AsBytes(parts)) {
    // SeSecurityPrivilege grants ACCESS_SYSTEM_SECURITY, and
    // SeTakeOwnershipPrivilege WRITE_OWNER, whatever the DACL: no
    // ownership need be taken. The SACL gets WRITE_OWNER too, in case the
    // label's entry comes with it.
    if (!EnablePrivilege(L"SeTakeOwnershipPrivilege")) {
      return static_cast<LONG>(GetLastError());
    }
    return SetThroughOpen(view, path, 0, access | WRITE_OWNER, sddl, parts);
  }
  LONG result = ERROR_ACCESS_DENIED;
  if (reach.security_through_backup) {
    result = SetThroughOpen(view, path, REG_OPTION_BACKUP_RESTORE, access,
                            sddl, parts);
  }
  if (result != ERROR_ACCESS_DENIED) return result;
  result = SetThroughOpen(view, path, 0, access, sddl, parts);
  if (result != ERROR_ACCESS_DENIED) return result;
  // Never take a key's ownership without knowing whose it was.
  std::wstring owner;
  result = ReadSecurity(view, path, OWNER_SECURITY_INFORMATION, &owner);
  if (result != ERROR_SUCCESS) return result;
  result = TakeOwnership(view, path);
  if (result != ERROR_SUCCESS) return result;
  const bool owner_given = (parts & OWNER_SECURITY_INFORMATION) != 0;
  return SetThroughOpen(view, path, 0, access | WRITE_OWNER,
                        owner_given ? sddl : owner + sddl,
                        parts | OWNER_SECURITY_INFORMATION);
}

// Runs `change` on the existing key opened for `access`. Where even the
// backup open is refused, the key's DACL is opened for that one change and
// given back after it, whether the change worked or not.
template <typename Change>
LONG ChangeKey(const Reach& reach, REGSAM view, const std::wstring& path,
               REGSAM access, Change change) {
  {
    Key key;
    const LONG result = OpenExisting(view, path, access, key.out());
    if (result != ERROR_ACCESS_DENIED) {
      return result == ERROR_SUCCESS ? change(key.get()) : result;
    }
  }
  std::wstring dacl;
  LONG result = ReadSecurity(view, path, DACL_SECURITY_INFORMATION, &dacl);
  if (result != ERROR_SUCCESS) return result;
  result = SetSecurity(reach, view, path, kOpenDacl,
                       DACL_SECURITY_INFORMATION);
  if (result != ERROR_SUCCESS) return result;
  {
    Key key;
    result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                           key.out());
    if (result == ERROR_SUCCESS) result = change(key.get());
  }
  const LONG given_back =
      SetSecurity(reach, view, path, dacl, DACL_SECURITY_INFORMATION);
  return result != ERROR_SUCCESS ? result : given_back;
}

// Makes the key where it is missing, its parents too, the key itself of
// the class given; an existing key is left as it is.
LONG CreateKey(REGSAM view, const std::wstring& path, DWORD options = 0,
               std::wstring class_name = L"") {
  if (Exists(view, path)) return ERROR_SUCCESS;
  // Wine, asked in the 32-bit view for a path through WOW6432Node whose
  // parents are missing, reports an existing key and creates none; in the
  // 64-bit view that path names the same key, on Windows as under Wine.
  static constexpr wchar_t kWow[] = L"SOFTWARE\\WOW6432Node\\";
  if (view == KEY_WOW64_32KEY &&
      _wcsnicmp(path.c_str(), kWow, std::wcslen(kWow)) == 0) {
    view = KEY_WOW64_64KEY;
  }
  wchar_t* given_class = class_name.empty() ? nullptr : class_name.data();
  Key key;
  LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                given_class, options, KEY_QUERY_VALUE | view,
                                nullptr, key.out(), nullptr);
  if (result != ERROR_ACCESS_DENIED) return result;
  Key made;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, given_class,
                         options | REG_OPTION_BACKUP_RESTORE,
                         KEY_QUERY_VALUE | view, nullptr, made.out(), nullptr);
}

LONG SubkeyNames(HKEY key, std::vector<std::wstring>* names) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    const LONG result = RegEnumKeyExW(key, index, name, &length, nullptr,
                                      nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    names->emplace_back(name, length);
  }
}

LONG ValueNames(HKEY key, std::vector<std::wstring>* names) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[16384];
    DWORD length = 16384;
    const LONG result = RegEnumValueW(key, index, name, &length, nullptr,
                                      nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    names->emplace_back(name, length);
  }
}

LONG Children(const Reach& reach, REGSAM view, const std::wstring& path,
              std::vector<std::wstring>* children) {
  return ChangeKey(reach, view, path, KEY_ENUMERATE_SUB_KEYS,
                   [&](HKEY key) { return SubkeyNames(key, children); });
}

// Deletes the key and every key below it. Only a key whose DACL refuses
// its deletion is given the open DACL first, and its own again should the
// deletion fail all the same.
LONG DeleteTree(const Reach& reach, REGSAM view, const std::wstring& path) {
  if (!Exists(view, path)) return ERROR_SUCCESS;
  std::vector<std::wstring> children;
  LONG result = Children(reach, view, path, &children);
  if (result != ERROR_SUCCESS) return result;
  for (const std::wstring& child : children) {
    result = DeleteTree(reach, view, path + L"\\" + child);
    if (result != ERROR_SUCCESS) return result;
  }
  result = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
  if (result != ERROR_ACCESS_DENIED) return result;
  std::wstring dacl;
  result = ReadSecurity(view, path, DACL_SECURITY_INFORMATION, &dacl);
  if (result != ERROR_SUCCESS) return result;
  result = SetSecurity(reach, view, path, kOpenDacl, DACL_SECURITY_INFORMATION);
  if (result != ERROR_SUCCESS) return result;
  result = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
  if (result != ERROR_SUCCESS) {
    SetSecurity(reach, view, path, dacl, DACL_SECURITY_INFORMATION);
  }
  return result;
}

// The value's type and data, or ERROR_FILE_NOT_FOUND.
LONG ReadValue(HKEY key, const std::wstring& name, DWORD* type,
               std::vector<BYTE>* data) {
  DWORD size = 0;
  LONG result =
      RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  if (result != ERROR_SUCCESS) return result;
  data->resize(size);
  result = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(),
                            &size);
  data->resize(size);
  return result;
}

// A value that is already so is left alone, so that a key whose DACL
// refuses the change is not opened for nothing.
LONG SetValue(const Reach& reach, REGSAM view, const std::wstring& path,
              const std::wstring& name, DWORD type,
              const std::vector<BYTE>& data) {
  LONG result = CreateKey(view, path);
  if (result != ERROR_SUCCESS) return result;
  {
    Key key;
    DWORD now_type = 0;
    std::vector<BYTE> now;
    if (OpenExisting(view, path, KEY_QUERY_VALUE, key.out()) ==
            ERROR_SUCCESS &&
        ReadValue(key.get(), name, &now_type, &now) == ERROR_SUCCESS &&
        now_type == type && now == data) {
      return ERROR_SUCCESS;
    }
  }
  return ChangeKey(reach, view, path, KEY_SET_VALUE | KEY_QUERY_VALUE,
                   [&](HKEY key) {
                     return RegSetValueExW(key, name.c_str(), 0, type,
                                           data.data(),
                                           static_cast<DWORD>(data.size()));
                   });
}

LONG DeleteValue(const Reach& reach, REGSAM view, const std::wstring& path,
                 const std::wstring& name) {
  {
    Key key;
    DWORD type = 0;
    std::vector<BYTE> data;
    const LONG result = OpenExisting(view, path, KEY_QUERY_VALUE, key.out());
    if (result != ERROR_SUCCESS) return result;
    if (ReadValue(key.get(), name, &type, &data) == ERROR_FILE_NOT_FOUND) {
      return ERROR_SUCCESS;
    }
  }
  return ChangeKey(reach, view, path, KEY_SET_VALUE | KEY_QUERY_VALUE,
                   [&](HKEY key) {
                     const LONG result = RegDeleteValueW(key, name.c_str());
                     return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS
                                                           : result;
                   });
}

// The key itself where it exists, else the highest of its parents that is
// missing, but never a key directly below HKEY_LOCAL_MACHINE.
std::wstring FirstMissing(REGSAM view, const std::wstring& path) {
  std::wstring missing = path;
  for (;;) {
    const std::size_t cut = missing.rfind(L'\\');
    if (cut == std::wstring::npos) return missing;
    const std::wstring parent = missing.substr(0, cut);
    if (parent.find(L'\\') == std::wstring::npos || Exists(view, parent)) {
      return missing;
    }
    missing = parent;
  }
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
  if (!EnablePrivilege(L"SeBackupPrivilege") ||
      !EnablePrivilege(L"SeRestorePrivilege") ||
      !EnablePrivilege(L"SeSecurityPrivilege")) {
    return Report({L"enabling SeBackupPrivilege, SeRestorePrivilege and "
                   L"SeSecurityPrivilege",
                   static_cast<LONG>(GetLastError())});
  }
  return 0;
}

int Apply(const Reach& reach, const wchar_t* script) {
  std::vector<Fields> lines;
  if (!ReadLines(script, &lines)) return Report({L"reading the script", 0});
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
      result = DeleteTree(reach, view, path);
    } else if (line[0] == L"create" && line.size() == 3) {
      result = CreateKey(view, path);
    } else if (line[0] == L"create" && line.size() == 4) {
      result = CreateKey(view, path, 0, line[3]);
    } else if (line[0] == L"create-volatile" && line.size() <= 4) {
      result = CreateKey(view, path, REG_OPTION_VOLATILE,
                         line.size() == 4 ? line[3] : L"");
    } else if (line[0] == L"set" && line.size() == 6 && Unhex(line[5], &data)) {
      result = SetValue(reach, view, path, line[3],
                        static_cast<DWORD>(std::wcstoul(line[4].c_str(),
                                                        nullptr, 10)),
                        data);
    } else if (line[0] == L"delete-value" && line.size() == 4) {
      result = DeleteValue(reach, view, path, line[3]);
    }
    if (result != ERROR_SUCCESS) {
      return Report({line[0] + L" " + line[1] + L" " + path, result});
    }
  }
  return 0;
}

LONG KeyClass(HKEY key, std::wstring* class_name) {
  std::vector<wchar_t> text(256);
  for (;;) {
    DWORD length = static_cast<DWORD>(text.size());
    const LONG result = RegQueryInfoKeyW(key, text.data(), &length, nullptr,
                                         nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_SUCCESS) {
      class_name->assign(text.data(), length);
    } else if (result == ERROR_MORE_DATA ||
               result == ERROR_INSUFFICIENT_BUFFER) {
      // Windows says ERROR_MORE_DATA, and a length without the terminating
      // null; Wine says ERROR_INSUFFICIENT_BUFFER. Should the length be no
      // more than was offered, more is offered all the same.
      text.resize(std::max<std::size_t>(length + 1, text.size() * 2));
      continue;
    }
    return result;
  }
}

LONG ReadClass(REGSAM view, const std::wstring& path,
               std::wstring* class_name) {
  Key key;
  const LONG result = OpenExisting(view, path, KEY_QUERY_VALUE, key.out());
  return result == ERROR_SUCCESS ? KeyClass(key.get(), class_name) : result;
}

// A key's class is given only as the key is made: a saved key that a run
// deleted and made anew, of another class, is made again, and the values
// and keys below it are then put back from the snapshot.
LONG PutKeyBack(const Reach& reach, REGSAM view, const std::wstring& path,
                const std::wstring& class_name) {
  std::wstring now;
  if (ReadClass(view, path, &now) == ERROR_SUCCESS && now != class_name) {
    const LONG result = DeleteTree(reach, view, path);
    if (result != ERROR_SUCCESS) return result;
  }
  return CreateKey(view, path, 0, class_name);
}

// One key of a saved tree, as the registry lists it.
LONG ReadKeyContent(REGSAM view, const std::wstring& path,
                    registry_snapshot::KeyContent* content) {
  Key key;
  LONG result = OpenExisting(view, path, KEY_READ | ACCESS_SYSTEM_SECURITY,
                             key.out());
  if (result != ERROR_SUCCESS) return result;
  result = KeyClass(key.get(), &content->class_name);
  if (result != ERROR_SUCCESS) return result;
  std::vector<std::wstring> names;
  result = ValueNames(key.get(), &names);
  if (result != ERROR_SUCCESS) return result;
  for (const std::wstring& name : names) {
    registry_snapshot::Value value{name, REG_NONE, {}};
    result = ReadValue(key.get(), name, &value.type, &value.data);
    if (result != ERROR_SUCCESS) return result;
    content->values.push_back(value);
  }
  result = SubkeyNames(key.get(), &content->subkeys);
  if (result == ERROR_SUCCESS) {
    result = GetSecurityText(key.get(), kSavedParts, &content->security);
  }
  if (result == ERROR_SUCCESS) result = GetSecurityText(key.get(), kSacl, &content->sacl);
  if (result == ERROR_SUCCESS) {
    result = GetSecurityText(key.get(), kLabel, &content->label);
  }
  return result;
}

LONG SaveValues(registry_snapshot::Writer* saved, const std::wstring& view_text,
                REGSAM view, const std::wstring& path, const Fields& names) {
  Key key;
  LONG result = OpenExisting(view, path, KEY_READ, key.out());
  if (result != ERROR_SUCCESS) return result;
  for (const std::wstring& name : names) {
    registry_snapshot::Value value{name, REG_NONE, {}};
    result = ReadValue(key.get(), name, &value.type, &value.data);
    if (result == ERROR_FILE_NOT_FOUND) {
      saved->NoValue(view_text, path, name);
      continue;
    }
    if (result != ERROR_SUCCESS) return result;
    saved->SavedValue(view_text, path, value);
  }
  std::wstring sddl;
  result = GetSecurityText(key.get(), kSavedParts, &sddl);
  if (result == ERROR_SUCCESS) saved->Security(view_text, path, sddl);
  return result;
}

int Save(const wchar_t* targets, const wchar_t* snapshot) {
  std::vector<Fields> lines;
  if (!ReadLines(targets, &lines)) return Report({L"reading the targets", 0});
  registry_snapshot::Writer saved;
  for (const Fields& line : lines) {
    REGSAM view = 0;
    LONG result = ERROR_INVALID_DATA;
    if (line.size() < 3 || !ParseView(line[1], &view)) {
      result = ERROR_INVALID_DATA;
    } else if (line[0] == L"tree" && line.size() == 3) {
      if (!Exists(view, line[2])) {
        saved.Absent(line[1], FirstMissing(view, line[2]));
        result = ERROR_SUCCESS;
      } else {
        result = saved.Tree(
            line[1], line[2],
            [view](const std::wstring& path,
                   registry_snapshot::KeyContent* content) {
              return ReadKeyContent(view, path, content);
            });
      }
    } else if (line[0] == L"values") {
      result = SaveValues(&saved, line[1], view, line[2],
                          Fields(line.begin() + 3, line.end()));
    }
    if (result != ERROR_SUCCESS) return Report({L"save " + line[0], result});
  }
  // Only a whole snapshot is left behind: one cut short must not be
  // restored from.
  const std::string text = saved.Finish();
  FILE* out = _wfopen(snapshot, L"wb");
  if (out == nullptr) return Report({L"writing the snapshot", 0});
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    _wremove(snapshot);
    return Report({L"writing the snapshot", 0});
  }
  return 0;
}

// Per saved key, by view and path, the names of its values.
using SavedKeys = std::map<std::wstring, std::set<std::wstring, NameOrder>,
                           NameOrder>;

std::wstring Where(const std::wstring& view_text, const std::wstring& path) {
  return view_text + L" " + path;
}

// Removes below and in an existing saved key whatever the snapshot does
// not hold: keys and values a run added.
LONG Prune(const Reach& reach, const SavedKeys& saved,
           const std::wstring& view_text, REGSAM view,
           const std::wstring& path) {
  std::vector<std::wstring> values;
  std::vector<std::wstring> children;
  {
    Key key;
    LONG result = OpenExisting(view, path, KEY_READ, key.out());
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    result = ValueNames(key.get(), &values);
    if (result == ERROR_SUCCESS) result = SubkeyNames(key.get(), &children);
    if (result != ERROR_SUCCESS) return result;
  }
  const auto& kept = saved.at(Where(view_text, path));
  for (const std::wstring& value : values) {
    if (kept.count(value) != 0) continue;
    const LONG result = DeleteValue(reach, view, path, value);
    if (result != ERROR_SUCCESS) return result;
  }
  for (const std::wstring& child : children) {
    const std::wstring below = path + L"\\" + child;
    const LONG result =
        saved.count(Where(view_text, below)) != 0
            ? Prune(reach, saved, view_text, view, below)
            : DeleteTree(reach, view, below);
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

int Restore(const Reach& reach, const wchar_t* snapshot) {
  std::vector<Entry> entries;
  if (!registry_snapshot::ReadSnapshot(snapshot, &entries)) {
    std::fputs("registry_fixture: not a whole snapshot of this program's: "
               "nothing was changed\n",
               stderr);
    return kNotASnapshot;
  }
  SavedKeys saved;
  for (const Entry& entry : entries) {
    if (entry.kind == L"key") saved[Where(entry.view_text, entry.path)];
    if (entry.kind == L"value") {
      saved[Where(entry.view_text, entry.path)].insert(entry.name);
    }
  }
  // Security goes on last, when nothing more is to be changed below it.
  std::vector<const Entry*> security;
  for (const Entry& entry : entries) {
    LONG result = ERROR_SUCCESS;
    if (entry.kind == L"absent") {
      result = DeleteTree(reach, entry.view, entry.path);
    } else if (entry.kind == L"tree") {
      result = Prune(reach, saved, entry.view_text, entry.view, entry.path);
    } else if (entry.kind == L"key") {
      result = PutKeyBack(reach, entry.view, entry.path, entry.name);
    } else if (entry.kind == L"value") {
      result = SetValue(reach, entry.view, entry.path, entry.name, entry.type,
                        entry.data);
    } else if (entry.kind == L"novalue") {
      result = DeleteValue(reach, entry.view, entry.path, entry.name);
    } else {
      security.push_back(&entry);
    }
    if (result != ERROR_SUCCESS) {
      return Report({L"restore " + entry.kind + L" " +
                         Where(entry.view_text, entry.path),
                     result});
    }
  }
  for (auto it = security.rbegin(); it != security.rend(); ++it) {
    const Entry& entry = **it;
    const SECURITY_INFORMATION parts = entry.kind == L"sacl"    ? kSacl
                                       : entry.kind == L"label" ? kLabel
                                                                : kSavedParts;
    std::wstring now;
    LONG result = ReadSecurity(entry.view, entry.path, parts, &now);
    if (result != ERROR_SUCCESS || now != entry.sddl) {
      result = SetSecurity(reach, entry.view, entry.path, entry.sddl, parts);
    }
    if (result != ERROR_SUCCESS) {
      return Report({L"restore " + entry.kind + L" " +
                         Where(entry.view_text, entry.path),
                     result});
    }
  }
  return 0;
}

int PrintSecurity(REGSAM view, const std::wstring& path,
                  SECURITY_INFORMATION parts) {
  std::wstring sddl;
  const LONG result = ReadSecurity(view, path, parts, &sddl);
  if (result != ERROR_SUCCESS) {
    return Report({L"reading the security of " + path, result});
  }
  const std::string bytes = registry_snapshot::ToUtf8(sddl);
  std::printf("%s\n", bytes.c_str());
  return 0;
}

int PrintClass(REGSAM view, const std::wstring& path) {
  std::wstring class_name;
  const LONG result = ReadClass(view, path, &class_name);
  if (result != ERROR_SUCCESS) {
    return Report({L"reading the class of " + path, result});
  }
  std::printf("%s\n", registry_snapshot::ToUtf8(class_name).c_str());
  return 0;
}

// The parts of a key's security that the SDDL gives; its SACL, if it has
// one, as both audit entries and label.
SECURITY_INFORMATION PartsGiven(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return 0;
  }
  SECURITY_INFORMATION parts = 0;
  PSID sid = nullptr;
  PACL acl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) && sid) {
    parts |= OWNER_SECURITY_INFORMATION;
  }
  if (GetSecurityDescriptorGroup(descriptor, &sid, &defaulted) && sid) {
    parts |= GROUP_SECURITY_INFORMATION;
  }
  if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) &&
      present) {
    parts |= DACL_SECURITY_INFORMATION;
  }
  if (GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted) &&
      present) {
    parts |= kSacl | kLabel;
  }
  LocalFree(descriptor);
  return parts;
}

int SetParts(const Reach& reach, REGSAM view, const std::wstring& path,
             const wchar_t* sddl, SECURITY_INFORMATION parts) {
  const LONG result = SetSecurity(reach, view, path, sddl, parts);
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
  HKEY key = nullptr;
  const LONG result =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, mask | view, &key);
  if (result == ERROR_ACCESS_DENIED) return 0;
  if (result != ERROR_SUCCESS) return Report({L"probe " + path, result});
  RegCloseKey(key);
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
    return PrintSecurity(view, argv[3], kSavedParts | kSacl | kLabel);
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
    return SetParts(reach, view, argv[3], argv[4], PartsGiven(argv[4]));
  }
  return Usage();
}
