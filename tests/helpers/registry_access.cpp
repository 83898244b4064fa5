#include "registry_access.h"

#include <sddl.h>

#include "win32.h"

#include <algorithm>
#include <cwchar>

namespace registry_access {
namespace {

// Administrators and SYSTEM may do everything: what a key gets for one
// step that its own DACL refuses even through backup and restore.
constexpr wchar_t kOpenDacl[] = L"D:(A;;KA;;;BA)(A;;KA;;;SY)";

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
    if (!win32::Unhex(text, &descriptor) || descriptor.empty()) {
      return ERROR_INVALID_DATA;
    }
    return RegSetKeySecurity(key, parts, descriptor.data());
  }
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  return RegSetKeySecurity(key, parts, descriptor.get());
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

// Makes Administrators the key's owner, which SeTakeOwnershipPrivilege
// allows whatever the DACL; an owner may always set the DACL.
LONG TakeOwnership(REGSAM view, const std::wstring& path) {
  if (!win32::EnablePrivilege(L"SeTakeOwnershipPrivilege")) {
    return static_cast<LONG>(GetLastError());
  }
  win32::UniqueKey key;
  const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                    WRITE_OWNER | view, key.put());
  if (result != ERROR_SUCCESS) return result;
  return SetSecurityText(key.get(), L"O:BA", OWNER_SECURITY_INFORMATION);
}

LONG SetThroughOpen(REGSAM view, const std::wstring& path, DWORD options,
                    REGSAM access, const std::wstring& sddl,
                    SECURITY_INFORMATION parts) {
  win32::UniqueKey key;
  const LONG result =
      options == 0
          ? RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                          key.put())
          : RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                            options, access | view, nullptr, key.put(),
                            nullptr);
  if (result != ERROR_SUCCESS) return result;
  return SetSecurityText(key.get(), sddl, parts);
}

// Runs `change` on the existing key opened for `access`. Where even the
// backup open is refused, the key's DACL is opened for that one change and
// given back after it, whether the change worked or not.
template <typename Change>
LONG ChangeKey(const Reach& reach, REGSAM view, const std::wstring& path,
               REGSAM access, Change change) {
  {
    win32::UniqueKey key;
    const LONG result = OpenExisting(view, path, access, key.put());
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
    win32::UniqueKey key;
    result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                           key.put());
    if (result == ERROR_SUCCESS) result = change(key.get());
  }
  const LONG given_back =
      SetSecurity(reach, view, path, dacl, DACL_SECURITY_INFORMATION);
  return result != ERROR_SUCCESS ? result : given_back;
}

// The names RegEnumKeyExW or RegEnumValueW gives, index by index, each of
// at most kLongest units with its terminating null, as the registry allows
// for its kind.
template <DWORD kLongest, typename Enumerate>
LONG Names(HKEY key, Enumerate enumerate, std::vector<std::wstring>* names) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[kLongest];
    DWORD length = kLongest;
    const LONG result = enumerate(key, index, name, &length, nullptr, nullptr,
                                  nullptr, nullptr);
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

}  // namespace

bool EnableBackupPrivileges() {
  return win32::EnablePrivilege(L"SeBackupPrivilege") &&
         win32::EnablePrivilege(L"SeRestorePrivilege") &&
         win32::EnablePrivilege(L"SeSecurityPrivilege");
}

bool Exists(REGSAM view, const std::wstring& path) {
  return OpenAsDaclAllows(view, path, KEY_QUERY_VALUE) != ERROR_FILE_NOT_FOUND;
}

LONG OpenAsDaclAllows(REGSAM view, const std::wstring& path, REGSAM access) {
  win32::UniqueKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view,
                       key.put());
}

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

LONG GetSecurityText(HKEY key, SECURITY_INFORMATION parts,
                     std::wstring* text) {
  DWORD size = 0;
  LONG result = RegGetKeySecurity(key, parts, nullptr, &size);
  if (result != ERROR_INSUFFICIENT_BUFFER) return result;
  std::vector<BYTE> descriptor(size);
  result = RegGetKeySecurity(key, parts, descriptor.data(), &size);
  if (result != ERROR_SUCCESS) return result;
  if (AsBytes(parts)) {
    *text = win32::Hex(descriptor.data(), size);
    return ERROR_SUCCESS;
  }
  win32::UniqueLocal<wchar_t*> sddl;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, parts, sddl.put(), nullptr)) {
    return static_cast<LONG>(GetLastError());
  }
  *text = sddl.get();
  return ERROR_SUCCESS;
}

LONG ReadSecurity(REGSAM view, const std::wstring& path,
                  SECURITY_INFORMATION parts, std::wstring* text) {
  win32::UniqueKey key;
  const LONG result = OpenExisting(view, path, ReadAccess(parts), key.put());
  if (result != ERROR_SUCCESS) return result;
  return GetSecurityText(key.get(), parts, text);
}

// Through the backup open where that grants it, else as the DACL or the
// owner allows, else after taking ownership, and then with the owner it had
// put back too. The owner put back may be any account, as
// SeRestorePrivilege allows.
LONG SetSecurity(const Reach& reach, REGSAM view, const std::wstring& path,
                 const std::wstring& text, SECURITY_INFORMATION parts) {
  if (!Exists(view, path)) return ERROR_FILE_NOT_FOUND;
  const REGSAM access = WriteAccess(parts);
  if (AsBytes(parts)) {
    // SeSecurityPrivilege grants ACCESS_SYSTEM_SECURITY, and
    // SeTakeOwnershipPrivilege WRITE_OWNER, whatever the DACL: no
    // ownership need be taken. The SACL gets WRITE_OWNER too, in case the
    // label's entry comes with it.
    if (!win32::EnablePrivilege(L"SeTakeOwnershipPrivilege")) {
      return static_cast<LONG>(GetLastError());
    }
    return SetThroughOpen(view, path, 0, access | WRITE_OWNER, text, parts);
  }
  LONG result = ERROR_ACCESS_DENIED;
  if (reach.security_through_backup) {
    result = SetThroughOpen(view, path, REG_OPTION_BACKUP_RESTORE, access,
                            text, parts);
  }
  if (result != ERROR_ACCESS_DENIED) return result;
  result = SetThroughOpen(view, path, 0, access, text, parts);
  if (result != ERROR_ACCESS_DENIED) return result;
  // Never take a key's ownership without knowing whose it was.
  std::wstring owner;
  result = ReadSecurity(view, path, OWNER_SECURITY_INFORMATION, &owner);
  if (result != ERROR_SUCCESS) return result;
  result = TakeOwnership(view, path);
  if (result != ERROR_SUCCESS) return result;
  const bool owner_given = (parts & OWNER_SECURITY_INFORMATION) != 0;
  return SetThroughOpen(view, path, 0, access | WRITE_OWNER,
                        owner_given ? text : owner + text,
                        parts | OWNER_SECURITY_INFORMATION);
}

SECURITY_INFORMATION PartsGiven(const wchar_t* sddl) {
  win32::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, descriptor.put(), nullptr)) {
    return 0;
  }
  SECURITY_INFORMATION parts = 0;
  PSID sid = nullptr;
  PACL acl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor.get(), &sid, &defaulted) && sid) {
    parts |= OWNER_SECURITY_INFORMATION;
  }
  if (GetSecurityDescriptorGroup(descriptor.get(), &sid, &defaulted) && sid) {
    parts |= GROUP_SECURITY_INFORMATION;
  }
  if (GetSecurityDescriptorDacl(descriptor.get(), &present, &acl,
                                &defaulted) &&
      present) {
    parts |= DACL_SECURITY_INFORMATION;
  }
  if (GetSecurityDescriptorSacl(descriptor.get(), &present, &acl,
                                &defaulted) &&
      present) {
    parts |= kSacl | kLabel;
  }
  return parts;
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
  win32::UniqueKey key;
  const LONG result = OpenExisting(view, path, KEY_QUERY_VALUE, key.put());
  return result == ERROR_SUCCESS ? KeyClass(key.get(), class_name) : result;
}

LONG SubkeyNames(HKEY key, std::vector<std::wstring>* names) {
  return Names<256>(key, RegEnumKeyExW, names);
}

LONG ValueNames(HKEY key, std::vector<std::wstring>* names) {
  return Names<16384>(key, RegEnumValueW, names);
}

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

LONG CreateKey(REGSAM view, const std::wstring& path, DWORD options,
               std::wstring class_name) {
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
  win32::UniqueKey key;
  LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                given_class, options, KEY_QUERY_VALUE | view,
                                nullptr, key.put(), nullptr);
  if (result != ERROR_ACCESS_DENIED) return result;
  win32::UniqueKey made;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, given_class,
                         options | REG_OPTION_BACKUP_RESTORE,
                         KEY_QUERY_VALUE | view, nullptr, made.put(), nullptr);
}

// A value that is already so is left alone, so that a key whose DACL
// refuses the change is not opened for nothing.
LONG SetValue(const Reach& reach, REGSAM view, const std::wstring& path,
              const std::wstring& name, DWORD type,
              const std::vector<BYTE>& data) {
  LONG result = CreateKey(view, path);
  if (result != ERROR_SUCCESS) return result;
  {
    win32::UniqueKey key;
    DWORD now_type = 0;
    std::vector<BYTE> now;
    if (OpenExisting(view, path, KEY_QUERY_VALUE, key.put()) ==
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
    win32::UniqueKey key;
    DWORD type = 0;
    std::vector<BYTE> data;
    const LONG result = OpenExisting(view, path, KEY_QUERY_VALUE, key.put());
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

// Only a key whose DACL refuses its deletion is given the open DACL first,
// and its own again should the deletion fail all the same.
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

}  // namespace registry_access
