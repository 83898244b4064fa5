#pragma once

// What the suite's Windows helpers share of Win32: handles that close
// themselves, privileges, and the text their files and outputs are made of.

#include <windows.h>
#include <winsafer.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace win32 {

// Owns one handle and passes it to Close exactly once: when another is put
// in its place, or when it goes out of scope. Invalid, a handle's value as
// an integer (INVALID_HANDLE_VALUE is -1), is what holds nothing and is
// never closed; a template argument cannot be a pointer cast from one.
template <typename T, auto Close, std::intptr_t Invalid = 0>
class UniqueAny {
 public:
  UniqueAny() = default;
  explicit UniqueAny(T value) : value_(value) {}
  UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
  UniqueAny& operator=(UniqueAny&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  ~UniqueAny() { reset(); }

  static T invalid() { return reinterpret_cast<T>(Invalid); }
  T get() const { return value_; }
  explicit operator bool() const { return value_ != invalid(); }

  // For a call that hands a new handle back through a pointer: the one held
  // until then is closed first, so that none is lost.
  T* put() {
    reset();
    return &value_;
  }
  // Gives the handle up unclosed: for what a failed call may have left in
  // put()'s place, which is no handle of this process's.
  T release() {
    const T value = value_;
    value_ = invalid();
    return value;
  }
  void reset(T value = invalid()) {
    // Its own handle again would be closed and then kept.
    if (value == value_) return;
    const T old = value_;
    value_ = value;
    if (old != invalid()) static_cast<void>(Close(old));
  }

 private:
  T value_ = invalid();
};

// Tokens, events, jobs, processes and threads: null when there is none.
using UniqueHandle = UniqueAny<HANDLE, CloseHandle>;
// CreateFileW says it made none with INVALID_HANDLE_VALUE instead.
using UniqueFile = UniqueAny<HANDLE, CloseHandle, -1>;
using UniqueKey = UniqueAny<HKEY, RegCloseKey>;
// What Windows allocates for the caller to LocalFree: security descriptors
// and SDDL strings.
template <typename T>
using UniqueLocal = UniqueAny<T, LocalFree>;
// SIDs from AllocateAndInitializeSid, which only FreeSid may free.
using UniqueSid = UniqueAny<PSID, FreeSid>;
using UniqueSaferLevel = UniqueAny<SAFER_LEVEL_HANDLE, SaferCloseLevel>;
// The list lives in a buffer of its owner's; this only deletes what
// InitializeProcThreadAttributeList set up in it.
using UniqueAttributeList =
    UniqueAny<LPPROC_THREAD_ATTRIBUTE_LIST, DeleteProcThreadAttributeList>;

// AdjustTokenPrivileges succeeds even where it enables none of those asked
// for, and says so only through GetLastError.
inline bool EnablePrivilege(const wchar_t* name) {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES,
                        token.put())) {
    return false;
  }
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  return LookupPrivilegeValueW(nullptr, name,
                               &privileges.Privileges[0].Luid) &&
         AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr,
                               nullptr) &&
         GetLastError() == ERROR_SUCCESS;
}

inline std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size, nullptr, nullptr);
  return out;
}

inline std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size);
  return out;
}

// Registry data, names that may hold any UTF-16 unit, and descriptors that
// SDDL cannot spell travel in hex: no tab, line end or UTF-8 conversion on
// the way can then change them.
inline std::wstring Hex(const BYTE* data, std::size_t size) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::wstring HexText(const std::wstring& text) {
  return Hex(reinterpret_cast<const BYTE*>(text.data()),
             text.size() * sizeof(wchar_t));
}

inline bool Unhex(const std::wstring& hex, std::vector<BYTE>* out) {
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

inline bool UnhexText(const std::wstring& hex, std::wstring* out) {
  std::vector<BYTE> bytes;
  if (!Unhex(hex, &bytes) || bytes.size() % 2 != 0) return false;
  out->assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  return true;
}

}  // namespace win32
