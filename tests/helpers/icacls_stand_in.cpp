// Test-only: takes the place of icacls.exe in a Wine prefix, where icacls
// is a stub that changes nothing, saves nothing and exits 0. The rollout
// wrapper trusts its log folder only when the folder's DACL, as icacls
// saves it, is its own; without this, no run under Wine could show that
// check pass or refuse. It does the two things the wrapper asks of icacls,
// and refuses anything else:
//
//   icacls NAME /save FILE
//       FILE gets NAME on one line and its DACL as SDDL on the next.
//       Windows' icacls writes them as UTF-16; this writes them in ASCII,
//       the one form that Wine's type and cmd read.
//   icacls NAME /inheritance:r /grant:r *SID:(OI)(CI)F [...]
//       NAME's DACL becomes protected, with full access for each SID only.
//
// Wine takes a file's new DACL and keeps nothing of it: every folder reads
// back with the DACL that Wine makes up from its Unix mode. So a DACL given
// here is kept in a folder beside this program, icacls-stand-in.d, one file
// per NAME, and /save reads it back from there; a folder never given one
// reads back as Wine makes it up. Whoever removes a folder removes its
// file there too.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int fail(const wchar_t* what, DWORD error) {
  std::fwprintf(stderr, L"icacls stand-in: %ls: error %lu\n", what, error);
  return 1;
}

// Where NAME's DACL is kept: a file named by the hex digits of NAME's full
// path in upper case.
std::wstring kept_dacl(const wchar_t* name) {
  wchar_t full[MAX_PATH], self[MAX_PATH];
  DWORD length = GetFullPathNameW(name, MAX_PATH, full, nullptr);
  DWORD self_length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || self_length == 0 || self_length >= MAX_PATH) {
    return L"";
  }
  CharUpperBuffW(full, length);
  std::wstring folder(self, self_length);
  folder = folder.substr(0, folder.find_last_of(L'\\')) + L"\\icacls-stand-in.d";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring path = folder + L"\\";
  for (DWORD i = 0; i < length; ++i) {
    wchar_t digits[8];
    std::swprintf(digits, 8, L"%04x", static_cast<unsigned>(full[i]));
    path += digits;
  }
  return path;
}

int write_ascii(const std::wstring& file, const std::wstring& text) {
  std::string ascii(text.begin(), text.end());
  HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return fail(L"creating a file", GetLastError());
  DWORD written = 0;
  BOOL wrote = WriteFile(out, ascii.data(), static_cast<DWORD>(ascii.size()),
                         &written, nullptr);
  DWORD error = GetLastError();
  CloseHandle(out);
  return wrote && written == ascii.size() ? 0 : fail(L"writing a file", error);
}

int save(const wchar_t* name, const wchar_t* file) {
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) {
    return fail(L"reading the DACL", GetLastError());
  }
  std::wstring kept = kept_dacl(name);
  HANDLE in = CreateFileW(kept.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in != INVALID_HANDLE_VALUE) {
    char buffer[4096];
    DWORD got = 0;
    BOOL read = ReadFile(in, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(in);
    if (!read) return fail(L"reading the kept DACL", GetLastError());
    std::wstring sddl(buffer, buffer + got);
    return write_ascii(file, std::wstring(name) + L"\r\n" + sddl + L"\r\n");
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetNamedSecurityInfoW(name, SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return fail(L"reading the DACL", error);
  wchar_t* sddl = nullptr;
  BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr);
  error = GetLastError();
  LocalFree(descriptor);
  if (!converted) return fail(L"writing the DACL as SDDL", error);
  std::wstring text = std::wstring(name) + L"\r\n" + sddl + L"\r\n";
  LocalFree(sddl);
  return write_ascii(file, text);
}

int grant(const wchar_t* name, int count, wchar_t** grants) {
  const std::wstring rights = L":(OI)(CI)F";
  std::wstring sddl = L"D:P";
  for (int i = 0; i < count; ++i) {
    std::wstring item = grants[i];
    if (item.size() <= rights.size() + 1 || item[0] != L'*' ||
        item.compare(item.size() - rights.size(), rights.size(), rights) != 0) {
      std::fwprintf(stderr, L"icacls stand-in: cannot grant %ls\n", grants[i]);
      return 2;
    }
    sddl += L"(A;OICI;FA;;;" + item.substr(1, item.size() - 1 - rights.size()) + L")";
  }
  // Refused as Windows would refuse it: a name that is not there, or
  // not a SID.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(L"setting the DACL", GetLastError());
  }
  wchar_t* canonical = nullptr;
  BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &canonical, nullptr);
  LocalFree(descriptor);
  if (!converted) return fail(L"writing the DACL as SDDL", GetLastError());
  std::wstring text = canonical;
  LocalFree(canonical);
  return write_ascii(kept_dacl(name), text);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && _wcsicmp(argv[2], L"/save") == 0) return save(argv[1], argv[3]);
  if (argc >= 5 && _wcsicmp(argv[2], L"/inheritance:r") == 0 &&
      _wcsicmp(argv[3], L"/grant:r") == 0) {
    return grant(argv[1], argc - 4, argv + 4);
  }
  std::fwprintf(stderr, L"icacls stand-in: not a use it knows\n");
  return 2;
}
