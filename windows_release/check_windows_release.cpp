#include "windows_release/check_windows_release.h"

#include <wchar.h>
#include <windows.h>

#include <algorithm>
#include <iterator>

#include "windows_release/release_number.h"
#include "windows_release/release_texts.h"
#include "system/console.h"
#include "system/registry.h"

namespace torvane {
namespace {

constexpr wchar_t kVersionKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kProductMarker[] = L"Windows 10";
constexpr int kLowestRelease = 1607;

constexpr DWORD kBufferUnits = 260;
using ReadBuffer = wchar_t[kBufferUnits];

// The value's type is not asked for: whatever bytes come back are read as
// text. A value that fills all 260 units leaves no terminator, and is refused
// like a value too large for the buffer rather than read past its end.
// cppcheck 2.17 misses the writes through std::fill and RegQueryValueExW
// and would have the buffer const.
// cppcheck-suppress constParameterReference
int ReadTextValue(HKEY key, const wchar_t* value_name, ReadBuffer& buffer) {
  std::fill(std::begin(buffer), std::end(buffer), L'\0');
  DWORD byte_count = sizeof buffer;
  if (os::RegQueryValueExW(key, value_name, nullptr, nullptr,
                           reinterpret_cast<BYTE*>(buffer),
                           &byte_count) != ERROR_SUCCESS) {
    return 1;
  }
  const bool terminated =
      std::find(std::begin(buffer), std::end(buffer), L'\0') != std::end(buffer);
  return terminated ? 0 : 1;
}

int CheckVersionValues(HKEY key) {
  ReadBuffer buffer;
  if (ReadTextValue(key, L"ProductName", buffer) != 0) {
    os::PrintMessage(kCannotReadProductName);
    return 1;
  }
  if (buffer[0] == L'\0') {
    os::PrintMessage(kProductNameIsEmpty);
    return 1;
  }
  if (wcsstr(buffer, kProductMarker) == nullptr) {
    os::PrintMessage(kNotWindows10);
    return 1;
  }
  if (ReadTextValue(key, L"ReleaseId", buffer) != 0) {
    os::PrintMessage(kCannotReadReleaseId);
    return 1;
  }
  int release = 0;
  // An empty text and one that does not start with a number in range both
  // leave no release number to compare.
  if (buffer[0] == L'\0' || ParseReleaseNumber(buffer, &release) != 0) {
    os::PrintMessage(kNoVersionNumber);
    return 1;
  }
  if (release < kLowestRelease) {
    os::PrintMessage(kReleaseTooOld, release);
    return 1;
  }
  return 0;
}

}  // namespace

int CheckWindowsRelease() {
  HKEY key = nullptr;
  if (os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    os::PrintMessage(kCannotOpenVersionKey);
    return 1;
  }
  const int status = CheckVersionValues(key);
  os::RegCloseKey(key);
  return status;
}

}  // namespace torvane
