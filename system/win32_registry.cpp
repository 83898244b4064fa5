#include "system/registry.h"

namespace torvane::os {

LONG RegOpenKeyExW(HKEY root, const wchar_t* sub_key, DWORD options,
                   REGSAM access, HKEY* key) {
  return ::RegOpenKeyExW(root, sub_key, options, access, key);
}

LONG RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* byte_count) {
  return ::RegQueryValueExW(key, value_name, reserved, type, data, byte_count);
}

LONG RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved,
                    DWORD type, const BYTE* data, DWORD size) {
  return ::RegSetValueExW(key, value_name, reserved, type, data, size);
}

LONG RegDeleteValueW(HKEY key, const wchar_t* value_name) {
  return ::RegDeleteValueW(key, value_name);
}

LONG RegCloseKey(HKEY key) { return ::RegCloseKey(key); }

}  // namespace torvane::os
