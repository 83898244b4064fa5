// Test-only: sets, saves and restores the registry state that the
// end-to-end cases work on, and takes rights away from a key, through Win32,
// which reg.exe cannot do. It runs the same under Wine and on Windows.
//
//   registry_fixture apply SCRIPT         run a script of changes (below)
//   registry_fixture save TARGETS SNAPSHOT  save what TARGETS names
//   registry_fixture restore SNAPSHOT     put it back as it was
//   registry_fixture get-dacl VIEW PATH   print the key's DACL as SDDL
//   registry_fixture set-dacl VIEW PATH SDDL
//   registry_fixture probe VIEW PATH read|write
//       exit 0 when an open for that access is refused as access denied,
//       1 when it is allowed; it enables no privilege, so the key's DACL
//       decides, as it does for torvane.exe
//
// VIEW is 64 or 32; PATH is a sub-key of HKEY_LOCAL_MACHINE. Files are UTF-8
// lines of tab-separated fields:
//   script:   delete-tree VIEW PATH | create VIEW PATH |
//             set VIEW PATH NAME TYPE HEX | delete-value VIEW PATH NAME
//   targets:  tree VIEW PATH | values VIEW PATH NAME...
// A snapshot is this program's own; names and data in it are hex UTF-16.
//
// Everything but probe enables SeBackupPrivilege and SeRestorePrivilege, so
// that a key whose DACL shuts out administrators, or one owned by
// TrustedInstaller, can still be read and put back: keys are read through
// REG_OPTION_BACKUP_RESTORE, and security is set through it where Windows
// grants that, else as the key's owner, taking ownership first if need be.
// A key that may not be changed is given a DACL that lets Administrators
// and SYSTEM do everything, until its saved security is put back.
//
// Exit status 0: done; 1: probe found access allowed; 2: failure (stderr).

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::wstring>;

// Administrators and SYSTEM may do everything: a key being put back gets
// this before it is changed or deleted.
constexpr wchar_t kOpenDacl[] = L"D:(A;;KA;;;BA)(A;;KA;;;SY)";
constexpr SECURITY_INFORMATION kSavedParts = OWNER_SECURITY_INFORMATION |
                                             GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION;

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

LONG SetSddl(HKEY key, const wchar_t* sddl, SECURITY_INFORMATION parts) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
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

// Opens an existing key to read it, values and security, whatever its
// DACL where backup may; otherwise as its DACL or its owner allows.
LONG OpenForRead(REGSAM view, const std::wstring& path, HKEY* key,
                 REGSAM access = KEY_READ) {
  if (!Exists(view, path)) return ERROR_FILE_NOT_FOUND;
  const LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                      nullptr, REG_OPTION_BACKUP_RESTORE,
                                      access | view, nullptr, key, nullptr);
  if (result != ERROR_ACCESS_DENIED) return result;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                       key);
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

// Sets the parts of the key's security that the SDDL gives, whatever the
// key's DACL and owner: as restore may where Windows grants it, else as the
// DACL or the owner allows, else after taking ownership. The owner put back
// may be any account, as SeRestorePrivilege allows.
LONG SetSecurity(REGSAM view, const std::wstring& path, const wchar_t* sddl,
                 SECURITY_INFORMATION parts) {
  if (!Exists(view, path)) return ERROR_FILE_NOT_FOUND;
  const REGSAM access =
      WRITE_DAC | ((parts & OWNER_SECURITY_INFORMATION) ? WRITE_OWNER : 0);
  LONG result = ERROR_ACCESS_DENIED;
  {
    Key key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                        REG_OPTION_BACKUP_RESTORE, access | view, nullptr,
                        key.out(), nullptr) == ERROR_SUCCESS) {
      result = SetSddl(key.get(), sddl, parts);
    }
  }
  for (int attempt = 0; attempt < 2 && result == ERROR_ACCESS_DENIED;
       ++attempt) {
    if (attempt == 1) {
      result = TakeOwnership(view, path);
      if (result != ERROR_SUCCESS) return result;
    }
    Key key;
    result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                           key.out());
    if (result == ERROR_SUCCESS) result = SetSddl(key.get(), sddl, parts);
  }
  return result;
}

// Opens, or with create makes, the key for every access; a key whose DACL
// does not allow that is given the open DACL first.
LONG OpenForChange(REGSAM view, const std::wstring& path, bool create,
                   Key* key) {
  if (!Exists(view, path)) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                           KEY_ALL_ACCESS | view, nullptr, key->out(),
                           nullptr);
  }
  const auto open = [&] {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                         KEY_ALL_ACCESS | view, key->out());
  };
  LONG result = open();
  if (result != ERROR_ACCESS_DENIED) return result;
  result = SetSecurity(view, path, kOpenDacl, DACL_SECURITY_INFORMATION);
  if (result != ERROR_SUCCESS) return result;
  return open();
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

// Gives the key and every key below it the open DACL, then deletes them.
LONG DeleteTree(REGSAM view, const std::wstring& path) {
  if (!Exists(view, path)) return ERROR_SUCCESS;
  std::vector<std::wstring> children;
  {
    LONG result =
        SetSecurity(view, path, kOpenDacl, DACL_SECURITY_INFORMATION);
    if (result != ERROR_SUCCESS) return result;
    Key key;
    result = OpenForChange(view, path, false, &key);
    if (result != ERROR_SUCCESS) return result;
    result = SubkeyNames(key.get(), &children);
    if (result != ERROR_SUCCESS) return result;
  }
  for (const std::wstring& child : children) {
    const LONG result = DeleteTree(view, path + L"\\" + child);
    if (result != ERROR_SUCCESS) return result;
  }
  return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
}

LONG SetValue(REGSAM view, const std::wstring& path, const std::wstring& name,
              DWORD type, const std::vector<BYTE>& data) {
  Key key;
  const LONG result = OpenForChange(view, path, true, &key);
  if (result != ERROR_SUCCESS) return result;
  return RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(),
                        static_cast<DWORD>(data.size()));
}

LONG DeleteValue(REGSAM view, const std::wstring& path,
                 const std::wstring& name) {
  Key key;
  LONG result = OpenForChange(view, path, false, &key);
  if (result != ERROR_SUCCESS) return result;
  result = RegDeleteValueW(key.get(), name.c_str());
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

class Snapshot {
 public:
  explicit Snapshot(FILE* out) : out_(out) {}

  LONG SaveTree(const std::wstring& view_text, REGSAM view,
                const std::wstring& path) {
    if (!Exists(view, path)) {
      Line({L"absent", view_text, path});
      return ERROR_SUCCESS;
    }
    Line({L"tree", view_text, path});
    return SaveKey(view_text, view, path);
  }

  LONG SaveValues(const std::wstring& view_text, REGSAM view,
                  const std::wstring& path, const Fields& names) {
    Key key;
    LONG result = OpenForRead(view, path, key.out());
    if (result != ERROR_SUCCESS) return result;
    for (const std::wstring& name : names) {
      DWORD type = 0;
      DWORD size = 0;
      result = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type,
                                nullptr, &size);
      if (result == ERROR_FILE_NOT_FOUND) {
        Line({L"novalue", view_text, path, HexText(name)});
        continue;
      }
      if (result != ERROR_SUCCESS) return result;
      std::vector<BYTE> data(size);
      result = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type,
                                data.data(), &size);
      if (result != ERROR_SUCCESS) return result;
      Line({L"value", view_text, path, HexText(name), std::to_wstring(type),
            Hex(data.data(), size)});
    }
    return Security(view_text, path, key.get());
  }

 private:
  LONG SaveKey(const std::wstring& view_text, REGSAM view,
               const std::wstring& path) {
    Key key;
    LONG result = OpenForRead(view, path, key.out());
    if (result != ERROR_SUCCESS) return result;
    Line({L"key", view_text, path});
    for (DWORD index = 0;; ++index) {
      wchar_t name[16384];
      DWORD name_length = 16384;
      DWORD type = 0;
      DWORD size = 0;
      result = RegEnumValueW(key.get(), index, name, &name_length, nullptr,
                             &type, nullptr, &size);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result != ERROR_SUCCESS) return result;
      std::vector<BYTE> data(size);
      name_length = 16384;
      result = RegEnumValueW(key.get(), index, name, &name_length, nullptr,
                             &type, data.data(), &size);
      if (result != ERROR_SUCCESS) return result;
      Line({L"value", view_text, path,
            HexText(std::wstring(name, name_length)), std::to_wstring(type),
            Hex(data.data(), size)});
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
  }

  FILE* out_;
};

int Usage() {
  std::fputs(
      "usage: registry_fixture apply SCRIPT | save TARGETS SNAPSHOT | "
      "restore SNAPSHOT | get-dacl VIEW PATH | set-dacl VIEW PATH SDDL | "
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

int Apply(const wchar_t* script) {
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
      result = DeleteTree(view, path);
    } else if (line[0] == L"create" && line.size() == 3) {
      Key key;
      result = OpenForChange(view, path, true, &key);
    } else if (line[0] == L"set" && line.size() == 6 && Unhex(line[5], &data)) {
      result = SetValue(view, path, line[3],
                        static_cast<DWORD>(std::wcstoul(line[4].c_str(),
                                                        nullptr, 10)),
                        data);
    } else if (line[0] == L"delete-value" && line.size() == 4) {
      result = DeleteValue(view, path, line[3]);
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
  // A snapshot that could not be written whole must not be restored from.
  const bool closed = std::fclose(out) == 0;
  if (result != ERROR_SUCCESS || !closed) {
    _wremove(snapshot);
    return Report({what.empty() ? L"writing the snapshot" : what, result});
  }
  return 0;
}

int Restore(const wchar_t* snapshot) {
  std::vector<Fields> lines;
  if (!ReadLines(snapshot, &lines)) return Report({L"reading the snapshot", 0});
  // Security goes on last, when nothing more is to be changed below it.
  std::vector<const Fields*> security;
  for (const Fields& line : lines) {
    REGSAM view = 0;
    if (line.size() < 3 || !ParseView(line[1], &view)) {
      return Report({L"snapshot line " + line[0], ERROR_INVALID_DATA});
    }
    const std::wstring& path = line[2];
    LONG result = ERROR_INVALID_DATA;
    std::wstring name;
    std::vector<BYTE> data;
    if ((line[0] == L"absent" || line[0] == L"tree") && line.size() == 3) {
      result = DeleteTree(view, path);
    } else if (line[0] == L"key" && line.size() == 3) {
      Key key;
      result = OpenForChange(view, path, true, &key);
    } else if (line[0] == L"value" && line.size() == 6 &&
               UnhexText(line[3], &name) && Unhex(line[5], &data)) {
      result = SetValue(view, path, name,
                        static_cast<DWORD>(std::wcstoul(line[4].c_str(),
                                                        nullptr, 10)),
                        data);
    } else if (line[0] == L"novalue" && line.size() == 4 &&
               UnhexText(line[3], &name)) {
      result = DeleteValue(view, path, name);
    } else if (line[0] == L"security" && line.size() == 4) {
      security.push_back(&line);
      result = ERROR_SUCCESS;
    }
    if (result != ERROR_SUCCESS) {
      return Report({L"restore " + line[0] + L" " + line[1] + L" " + path,
                     result});
    }
  }
  for (auto it = security.rbegin(); it != security.rend(); ++it) {
    const Fields& line = **it;
    REGSAM view = 0;
    ParseView(line[1], &view);
    const LONG result =
        SetSecurity(view, line[2], line[3].c_str(), kSavedParts);
    if (result != ERROR_SUCCESS) {
      return Report({L"restore security " + line[1] + L" " + line[2], result});
    }
  }
  return 0;
}

int GetDacl(REGSAM view, const std::wstring& path) {
  Key key;
  LONG result = OpenForRead(view, path, key.out(), READ_CONTROL);
  std::wstring sddl;
  if (result == ERROR_SUCCESS) {
    result = GetSddl(key.get(), DACL_SECURITY_INFORMATION, &sddl);
  }
  if (result != ERROR_SUCCESS) return Report({L"get-dacl " + path, result});
  const std::string bytes = ToUtf8(sddl);
  std::printf("%s\n", bytes.c_str());
  return 0;
}

int SetDacl(REGSAM view, const std::wstring& path, const wchar_t* sddl) {
  const LONG result =
      SetSecurity(view, path, sddl, DACL_SECURITY_INFORMATION);
  if (result != ERROR_SUCCESS) return Report({L"set-dacl " + path, result});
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
  if (argc < 2) return Usage();
  const std::wstring command = argv[1];
  REGSAM view = 0;
  if (command == L"probe" && argc == 5 && ParseView(argv[2], &view)) {
    return Probe(view, argv[3], argv[4]);
  }
  if (const int failed = EnableBackupPrivileges()) return failed;
  if (command == L"apply" && argc == 3) return Apply(argv[2]);
  if (command == L"save" && argc == 4) return Save(argv[2], argv[3]);
  if (command == L"restore" && argc == 3) return Restore(argv[2]);
  if (command == L"get-dacl" && argc == 4 && ParseView(argv[2], &view)) {
    return GetDacl(view, argv[3]);
  }
  if (command == L"set-dacl" && argc == 5 && ParseView(argv[2], &view)) {
    return SetDacl(view, argv[3], argv[4]);
  }
  return Usage();
}
