#pragma once

// The registry operations the utility takes from Windows. The product links
// win32_registry.cpp; unit tests link an in-memory twin with the same names.
// Every call site writes os::, so a stray unqualified call would reach the
// real registry and show up as a missing entry in a test's call record.

#include <windows.h>

namespace torvane::os {

LONG RegOpenKeyExW(HKEY root, const wchar_t* sub_key, DWORD options,
                   REGSAM access, HKEY* key);
LONG RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* byte_count);
LONG RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved,
                    DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, const wchar_t* value_name);
LONG RegCloseKey(HKEY key);

}  // namespace torvane::os
