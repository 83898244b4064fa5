// Test-only: sets, saves and restores the registry state that the
// end-to-end cases work on, and takes rights away from a key, through Win32,
// which reg.exe cannot do. It runs the same under Wine and on Windows.
//
//   registry_fixture [--as-if-windows-backup-open] COMMAND ...
//   registry_fixture apply SCRIPT         run a script of changes (below)
//   registry_fixture save TARGETS SNAPSHOT  save what TARGETS names
//   registry_fixture restore SNAPSHOT     put it back as it was
//   registry_fixture get-dacl VIEW PATH   print the key's DACL as SDDL
//   registry_fixture get-security VIEW PATH  print owner, group and DACL
//   registry_fixture set-dacl VIEW PATH SDDL
//   registry_fixture set-security VIEW PATH SDDL  owner, group and DACL
//   registry_fixture probe VIEW PATH read|write
//       exit 0 when an open for that access is refused as access denied,
//       1 when it is allowed; it enables no privilege, so the key's DACL
//       decides, as it does for torvane.exe
//
// VIEW is 64 or 32; PATH is a sub-key of HKEY_LOCAL_MACHINE. Files are UTF-8
// lines of tab-separated fields:
//   script:   delete-tree VIEW PATH | create VIEW PATH |
//             create-volatile VIEW PATH |
//             set VIEW PATH NAME TYPE HEX | delete-value VIEW PATH NAME
//   targets:  tree VIEW PATH | values VIEW PATH NAME...
// A snapshot is this program's own; names and data in it are hex UTF-16.
// It begins with a line of its own and ends with its count of lines, so a
// file cut short or written by something else is refused before anything
// is changed. A tree that does not exist is saved as its first missing
// ancestor, so that the restore also removes the parents a run created.
//
// Everything but probe enables SeBackupPrivilege and SeRestorePrivilege, so
// that a key whose DACL shuts out administrators, or one owned by
// TrustedInstaller, can still be read and put back. Each step opens a key
// for no more than it needs, first as its DACL allows, then through
// REG_OPTION_BACKUP_RESTORE, which Windows gives read, write and delete
// access but not WRITE_DAC or WRITE_OWNER. Only where both are refused is
// the key's DACL opened to Administrators and SYSTEM, for that step alone,
// and given back after it. Security is set through the backup open where
// that is granted (--as-if-windows-backup-open never tries it, as on
// Windows), else as the DACL or the owner allows, else after taking
// ownership; an owner taken is given back with the rest.
// A restore changes only what differs from the snapshot, so a key that a
// run left in place stays the machine's own.
//
// Console control events are ignored: Ctrl+C and Ctrl+Break reach every
// process on a Windows console, and a step cut short could leave a key
// deleted with its values and DACL not yet put back. For the checks that
// show it, --wait-for-console-event FILE, given first, makes the command
// wait before it starts until such an event has come (console_event_wait.h).
//
// Exit status 0: done; 1: probe found access allowed; 2: failure (stderr);
// 3: restore refused a file that is not a whole snapshot, nothing changed.

#include <windows.h>
#include <sddl.h>

#include "console_event_wait.h"

#include <cstdio>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::wstring>;

// Administrators and SYSTEM may do everything: what a key gets for one
// step that its own DACL refuses even through backup and restore.
constexpr wchar_t kOpenDacl[] = L"D:(A;;KA;;;BA)(A;;KA;;;SY)";
constexpr SECURITY_INFORMATION kSavedParts = OWNER_SECURITY_INFORMATION |
                                             GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION;
constexpr wchar_t kSnapshotHeader[] = L"torvane registry snapshot 1";
constexpr wchar_t kSnapshotEnd[] = L"end";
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

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size);
  return out;
}

std::wstring Hex(const BYTE* data, std::size_t size) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::wstring HexText(const std::wstring& text) {
  return Hex(reinterpret_cast<const BYTE*>(text.data()),
             text.size() * sizeof(wchar_t));
}

bool Unhex(const std::wstring& hex, std::vector<BYTE>* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    wchar_t* end = nullptr;
    const std::wstring pair = hex.substr(i, 2);
    const unsigned long byte = std::wcstoul(pair.c_str(), &end, 16);
    if (*end != L'\0') return false;
    out->push_back(static_cast<BYTE>(byte));
  }
  return true;
}

bool UnhexText(const std::wstring& hex, std::wstring* out) {
  std::vector<BYTE> bytes;
  if (!Unhex(hex, &bytes) || bytes.size() % 2 != 0) return false;
  out->assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  return true;
}

bool ReadLines(const wchar_t* path, std::vector<Fields>* lines) {
  FILE* file = _wfopen(path, L"rb");
  if (file == nullptr) return false;
  std::string bytes;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.append(chunk, got);
  }
  std::fclose(file);
  const std::wstring text = FromUtf8(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    Fields fields;
    std::size_t from = 0;
    for (;;) {
      const std::size_t tab = line.find(L'\t', from);
      fields.push_back(line.substr(from, tab - from));
      if (tab == std::wstring::npos) break;
      from = tab + 1;
    }
    lines->push_back(fields);
  }
  return true;
}

bool ParseView(const std::wstring& text, REGSAM* view) {
  if (text == L"64") {
    *view = KEY_WOW64_64KEY;
  } else if (text == L"32") {
    *view = KEY_WOW64_32KEY;
  } else {
    return false;
  }
  return true;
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

LONG SetSddl(HKEY key, const std::wstring& sddl, SECURITY_INFORMATION parts) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  const LONG result = RegSetKeySecurity(key, parts, descriptor);
  LocalFree(descriptor);
  return result;
}

LONG GetSddl(HKEY key, SECURITY_INFORMATION parts, std::wstring* sddl) {
  DWORD size = 0;
  LONG result = RegGetKeySecurity(key, parts, nullptr, &size);
  if (result != ERROR_INSUFFICIENT_BUFFER) return result;
  std::vector<BYTE> descriptor(size);
  result = RegGetKeySecurity(key, parts, descriptor.data(), &size);
  if (result != ERROR_SUCCESS) return result;
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, parts, &text, nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  *sddl = text;
  LocalFree(text);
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

LONG ReadSecurity(REGSAM view, const std::wstring& path,
                  SECURITY_INFORMATION parts, std::wstring* sddl) {
  Key key;
  const LONG result = OpenExisting(view, path, READ_CONTROL, key.out());
  if (result != ERROR_SUCCESS) return result;
  return GetSddl(key.get(), parts, sddl);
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
  return SetSddl(key.get(), L"O:BA", OWNER_SECURITY_INFORMATION);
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
  return SetSddl(key.get(), sddl, parts);
}

// Sets the parts of the key's security that the SDDL gives, whatever the
// key's DACL and owner: through the backup open where that grants it, else
// as the DACL or the owner allows, else after taking ownership, and then
// with the owner it had put back too. The owner put back may be any
// account, as SeRestorePrivilege allows.
LONG SetSecurity(const Reach& reach, REGSAM view, const std::wstring& path,
                 const std::wstring& sddl, SECURITY_INFORMATION parts) {
  if (!Exists(view, path)) return ERROR_FILE_NOT_FOUND;
  const REGSAM access =
      WRITE_DAC | ((parts & (OWNER_SECURITY_INFORMATION |
                             GROUP_SECURITY_INFORMATION))
                       ? WRITE_OWNER
                       : 0);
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
  return SetThroughOpen(view, path, 0, WRITE_DAC | WRITE_OWNER,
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

// Makes the key where it is missing, its parents too; an existing key is
// left as it is.
LONG CreateKey(REGSAM view, const std::wstring& path, DWORD options = 0) {
  if (Exists(view, path)) return ERROR_SUCCESS;
  // Wine, asked in the 32-bit view for a path through WOW6432Node whose
  // parents are missing, reports an existing key and creates none; in the
  // 64-bit view that path names the same key, on Windows as under Wine.
  static constexpr wchar_t kWow[] = L"SOFTWARE\\WOW6432Node\\";
  if (view == KEY_WOW64_32KEY &&
      _wcsnicmp(path.c_str(), kWow, std::wcslen(kWow)) == 0) {
    view = KEY_WOW64_64KEY;
  }
  Key key;
  LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                options, KEY_QUERY_VALUE | view, nullptr,
                                key.out(), nullptr);
  if (result != ERROR_ACCESS_DENIED) return result;
  Key made;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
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

class Snapshot {
 public:
  explicit Snapshot(FILE* out) : out_(out) { Line({kSnapshotHeader}); }

  LONG SaveTree(const std::wstring& view_text, REGSAM view,
                const std::wstring& path) {
    if (!Exists(view, path)) {
      Line({L"absent", view_text, FirstMissing(view, path)});
      return ERROR_SUCCESS;
    }
    Line({L"tree", view_text, path});
    return SaveKey(view_text, view, path);
  }

  LONG SaveValues(const std::wstring& view_text, REGSAM view,
                  const std::wstring& path, const Fields& names) {
    Key key;
    LONG result = OpenExisting(view, path, KEY_READ, key.out());
    if (result != ERROR_SUCCESS) return result;
    for (const std::wstring& name : names) {
      DWORD type = 0;
      std::vector<BYTE> data;
      result = ReadValue(key.get(), name, &type, &data);
      if (result == ERROR_FILE_NOT_FOUND) {
        Line({L"novalue", view_text, path, HexText(name)});
        continue;
      }
      if (result != ERROR_SUCCESS) return result;
      Line({L"value", view_text, path, HexText(name), std::to_wstring(type),
            Hex(data.data(), data.size())});
    }
    return Security(view_text, path, key.get());
  }

  void End() { Line({kSnapshotEnd, std::to_wstring(lines_)}); }

 private:
  LONG SaveKey(const std::wstring& view_text, REGSAM view,
               const std::wstring& path) {
    Key key;
    LONG result = OpenExisting(view, path, KEY_READ, key.out());
    if (result != ERROR_SUCCESS) return result;
    Line({L"key", view_text, path});
    std::vector<std::wstring> names;
    result = ValueNames(key.get(), &names);
    if (result != ERROR_SUCCESS) return result;
    for (const std::wstring& name : names) {
      DWORD type = 0;
      std::vector<BYTE> data;
      result = ReadValue(key.get(), name, &type, &data);
      if (result != ERROR_SUCCESS) return result;
      Line({L"value", view_text, path, HexText(name), std::to_wstring(type),
            Hex(data.data(), data.size())});
    }
    std::vector<std::wstring> children;
    result = SubkeyNames(key.get(), &children);
    if (result != ERROR_SUCCESS) return result;
    for (const std::wstring& child : children) {
      result = SaveKey(view_text, view, path + L"\\" + child);
      if (result != ERROR_SUCCESS) return result;
    }
    return Security(view_text, path, key.get());
  }

  LONG Security(const std::wstring& view_text, const std::wstring& path,
                HKEY key) {
    std::wstring sddl;
    const LONG result = GetSddl(key, kSavedParts, &sddl);
    if (result != ERROR_SUCCESS) return result;
    Line({L"security", view_text, path, sddl});
    return ERROR_SUCCESS;
  }

  void Line(const Fields& fields) {
    std::wstring line;
    for (const std::wstring& field : fields) {
      line += (line.empty() ? L"" : L"\t") + field;
    }
    const std::string bytes = ToUtf8(line + L"\n");
    std::fwrite(bytes.data(), 1, bytes.size(), out_);
    ++lines_;
  }

  FILE* out_;
  int lines_ = 0;
};

int Usage() {
  std::fputs(
      "usage: registry_fixture [--as-if-windows-backup-open] apply SCRIPT | "
      "save TARGETS SNAPSHOT | restore SNAPSHOT | get-dacl VIEW PATH | "
      "get-security VIEW PATH | set-dacl VIEW PATH SDDL | "
      "set-security VIEW PATH SDDL | "
      "probe VIEW PATH read|write\n",
      stderr);
  return 2;
}

int EnableBackupPrivileges() {
  if (!EnablePrivilege(L"SeBackupPrivilege") ||
      !EnablePrivilege(L"SeRestorePrivilege")) {
    return Report({L"enabling SeBackupPrivilege and SeRestorePrivilege",
                   static_cast<LONG>(GetLastError())});
  }
  return 0;
}

int Apply(const Reach& reach, const wchar_t* script) {
  std::vector<Fields> lines;
  if (!ReadLines(script, &lines)) return Report({L"reading the script", 0});
  for (const Fields& line : lines) {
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
    } else if (line[0] == L"create-volatile" && line.size() == 3) {
      result = CreateKey(view, path, REG_OPTION_VOLATILE);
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

int Save(const wchar_t* targets, const wchar_t* snapshot) {
  std::vector<Fields> lines;
  if (!ReadLines(targets, &lines)) return Report({L"reading the targets", 0});
  FILE* out = _wfopen(snapshot, L"wb");
  if (out == nullptr) return Report({L"writing the snapshot", 0});
  Snapshot saved(out);
  LONG result = ERROR_SUCCESS;
  std::wstring what;
  for (const Fields& line : lines) {
    REGSAM view = 0;
    what = L"save " + line[0];
    if (line.size() < 3 || !ParseView(line[1], &view)) {
      result = ERROR_INVALID_DATA;
    } else if (line[0] == L"tree" && line.size() == 3) {
      result = saved.SaveTree(line[1], view, line[2]);
    } else if (line[0] == L"values") {
      result = saved.SaveValues(line[1], view, line[2],
                                Fields(line.begin() + 3, line.end()));
    } else {
      result = ERROR_INVALID_DATA;
    }
    if (result != ERROR_SUCCESS) break;
    what.clear();
  }
  if (result == ERROR_SUCCESS) saved.End();
  // A snapshot that could not be written whole must not be restored from.
  const bool written = std::ferror(out) == 0;
  const bool closed = std::fclose(out) == 0;
  if (result != ERROR_SUCCESS || !written || !closed) {
    _wremove(snapshot);
    return Report({what.empty() ? L"writing the snapshot" : what, result});
  }
  return 0;
}

// A line of a snapshot, each field checked before anything is changed.
struct Entry {
  std::wstring kind;
  std::wstring view_text;
  REGSAM view = 0;
  std::wstring path;
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
  std::wstring sddl;
};

bool ParseEntry(const Fields& line, Entry* entry) {
  if (line.size() < 3 || !ParseView(line[1], &entry->view)) return false;
  entry->kind = line[0];
  entry->view_text = line[1];
  entry->path = line[2];
  if (entry->kind == L"absent" || entry->kind == L"tree" ||
      entry->kind == L"key") {
    return line.size() == 3;
  }
  if (entry->kind == L"value") {
    if (line.size() != 6) return false;
    wchar_t* end = nullptr;
    entry->type = static_cast<DWORD>(std::wcstoul(line[4].c_str(), &end, 10));
    return !line[4].empty() && *end == L'\0' &&
           UnhexText(line[3], &entry->name) && Unhex(line[5], &entry->data);
  }
  if (entry->kind == L"novalue") {
    return line.size() == 4 && UnhexText(line[3], &entry->name);
  }
  if (entry->kind == L"security") {
    entry->sddl = line.size() == 4 ? line[3] : L"";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (entry->sddl.empty() ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(
            entry->sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return false;
    }
    LocalFree(descriptor);
    return true;
  }
  return false;
}

bool ReadSnapshot(const wchar_t* snapshot, std::vector<Entry>* entries) {
  std::vector<Fields> lines;
  if (!ReadLines(snapshot, &lines) || lines.size() < 2 ||
      lines.front() != Fields{kSnapshotHeader} ||
      lines.back() != Fields{kSnapshotEnd, std::to_wstring(lines.size() - 1)}) {
    return false;
  }
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    Entry entry;
    if (!ParseEntry(lines[i], &entry)) return false;
    entries->push_back(entry);
  }
  return true;
}

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};
// Per saved key, by view and path, the names of its values.
using SavedKeys = std::map<std::wstring, std::set<std::wstring, NoCase>, NoCase>;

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
  if (!ReadSnapshot(snapshot, &entries)) {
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
      result = CreateKey(entry.view, entry.path);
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
    std::wstring now;
    LONG result = ReadSecurity(entry.view, entry.path, kSavedParts, &now);
    if (result != ERROR_SUCCESS || now != entry.sddl) {
      result = SetSecurity(reach, entry.view, entry.path, entry.sddl,
                           kSavedParts);
    }
    if (result != ERROR_SUCCESS) {
      return Report(
          {L"restore security " + Where(entry.view_text, entry.path), result});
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
  const std::string bytes = ToUtf8(sddl);
  std::printf("%s\n", bytes.c_str());
  return 0;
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

BOOL WINAPI IgnoreInterrupts(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  SetConsoleCtrlHandler(IgnoreInterrupts, TRUE);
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
      !console_event_wait::WaitForConsoleEvent(announce, "registry_fixture")) {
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
    return PrintSecurity(view, argv[3], kSavedParts);
  }
  if (command == L"set-dacl" && argc == 5 && ParseView(argv[2], &view)) {
    return SetParts(reach, view, argv[3], argv[4], DACL_SECURITY_INFORMATION);
  }
  if (command == L"set-security" && argc == 5 && ParseView(argv[2], &view)) {
    return SetParts(reach, view, argv[3], argv[4], kSavedParts);
  }
  return Usage();
}
