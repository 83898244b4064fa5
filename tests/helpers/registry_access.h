#pragma once

// How the registry fixture reaches keys of HKEY_LOCAL_MACHINE whatever
// their DACL and owner, and changes them.
//
// The caller first enables SeBackupPrivilege, SeRestorePrivilege and
// SeSecurityPrivilege (for SACLs), so that a key whose DACL shuts out
// administrators, or one owned by TrustedInstaller, can still be read and
// put back. Each step opens a key for no more than it needs, first as its
// DACL allows, then through REG_OPTION_BACKUP_RESTORE, which Windows gives
// read, write and delete access but not WRITE_DAC or WRITE_OWNER. Only
// where both are refused is the key's DACL opened to Administrators and
// SYSTEM, for that step alone, and given back after it. Security is set
// through the backup open where that is granted (Reach says whether to try
// it), else as the DACL or the owner allows, else after taking ownership;
// an owner taken is given back with the rest. A SACL is set through an open
// for ACCESS_SYSTEM_SECURITY, and a label through one for WRITE_OWNER,
// which the backup open does not give either.
//
// VIEW is KEY_WOW64_64KEY or KEY_WOW64_32KEY; a path is a sub-key of
// HKEY_LOCAL_MACHINE. Every status is Windows' own.

#include <windows.h>

#include <string>
#include <vector>

namespace registry_access {

constexpr SECURITY_INFORMATION kSavedParts = OWNER_SECURITY_INFORMATION |
                                             GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION;
// The rest of a key's security, which a tree's snapshot also keeps: a key
// deleted and made anew would otherwise come back without them.
constexpr SECURITY_INFORMATION kSacl = SACL_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kLabel = LABEL_SECURITY_INFORMATION;

// How the keys may be reached. Under Wine a backup open is checked against
// the DACL like any other, and so may carry WRITE_DAC; on Windows it never
// does, and the owner path is the one that runs.
struct Reach {
  bool security_through_backup = true;
};

bool EnableBackupPrivileges();

bool Exists(REGSAM view, const std::wstring& path);

// The status of an open for `access` that neither a privilege nor the
// backup open helps: the key's DACL decides, as it does for torvane.exe.
LONG OpenAsDaclAllows(REGSAM view, const std::wstring& path, REGSAM access);

// Opens an existing key for `access`: as its DACL allows, else through
// REG_OPTION_BACKUP_RESTORE, which on Windows grants read, write and delete
// access whatever the DACL, and ignores the access asked for.
LONG OpenExisting(REGSAM view, const std::wstring& path, REGSAM access,
                  HKEY* key);

// A key's security as text: SDDL, but for its SACL and its label, each
// asked for on its own, which are the descriptor's bytes in hex.
LONG GetSecurityText(HKEY key, SECURITY_INFORMATION parts,
                     std::wstring* text);
LONG ReadSecurity(REGSAM view, const std::wstring& path,
                  SECURITY_INFORMATION parts, std::wstring* text);
// Sets the parts of the key's security that the text gives, whatever the
// key's DACL and owner.
LONG SetSecurity(const Reach& reach, REGSAM view, const std::wstring& path,
                 const std::wstring& text, SECURITY_INFORMATION parts);
// The parts of a key's security that the SDDL gives; its SACL, if it has
// one, as both audit entries and label.
SECURITY_INFORMATION PartsGiven(const wchar_t* sddl);

LONG KeyClass(HKEY key, std::wstring* class_name);
LONG ReadClass(REGSAM view, const std::wstring& path,
               std::wstring* class_name);
LONG SubkeyNames(HKEY key, std::vector<std::wstring>* names);
LONG ValueNames(HKEY key, std::vector<std::wstring>* names);
// The value's type and data, or ERROR_FILE_NOT_FOUND.
LONG ReadValue(HKEY key, const std::wstring& name, DWORD* type,
               std::vector<BYTE>* data);

// Makes the key where it is missing, its parents too, the key itself of
// the class given; an existing key is left as it is.
LONG CreateKey(REGSAM view, const std::wstring& path, DWORD options = 0,
               std::wstring class_name = L"");
LONG SetValue(const Reach& reach, REGSAM view, const std::wstring& path,
              const std::wstring& name, DWORD type,
              const std::vector<BYTE>& data);
LONG DeleteValue(const Reach& reach, REGSAM view, const std::wstring& path,
                 const std::wstring& name);
// Deletes the key and every key below it.
LONG DeleteTree(const Reach& reach, REGSAM view, const std::wstring& path);

}  // namespace registry_access
