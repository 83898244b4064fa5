#pragma once

// An in-memory twin of system/: a registry with both views, a scripted
// process token, a console that keeps what was printed, failure on demand,
// and a record of every call with its arguments and the handles still open.
//
// The twin's functions are free functions, like the real ones, so they reach
// the one FakeOs that a test has alive at the time.

#include <windows.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::fake {

enum class View { k64, k32 };

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool operator==(const Value&) const = default;
};

struct Key {
  // A key that only admits reads, as for a user without rights to it.
  bool read_only = false;
  std::map<std::wstring, Value> values;  // names lower-cased
  bool operator==(const Key&) const = default;
};

struct Location {
  View view;
  std::wstring path;  // lower-cased, without the view's redirection prefix
  auto operator<=>(const Location&) const = default;
};

using Registry = std::map<Location, Key>;

struct Call {
  // The function and its arguments as text, e.g.
  // RegOpenKeyExW(HKLM, SOFTWARE\..., 0, 0xF013F) for a readable sequence.
  std::wstring text;
  bool can_fail = true;
  bool failed = false;           // the failure was injected
  bool changed_registry = false;
  bool bad_handle = false;       // used a handle that was not open
  std::size_t open_handles = 0;  // after the call returned
  // RegQueryValueExW only: every byte of the buffer was 0 on entry.
  bool buffer_zeroed = false;
};

class FakeOs {
 public:
  FakeOs();
  ~FakeOs();
  FakeOs(const FakeOs&) = delete;
  FakeOs& operator=(const FakeOs&) = delete;

  // Registry set-up and inspection. Paths are as a 64-bit program writes
  // them: "SOFTWARE\WOW6432Node\..." is the same key as "SOFTWARE\..." in
  // the 32-bit view.
  void CreateKey(View view, const std::wstring& path, bool read_only = false);
  void DeleteKey(View view, const std::wstring& path);
  void SetValue(View view, const std::wstring& path, const std::wstring& name,
                Value value);
  void SetString(View view, const std::wstring& path, const std::wstring& name,
                 const std::wstring& text);
  void RemoveValue(View view, const std::wstring& path,
                   const std::wstring& name);
  void SetDword(View view, const std::wstring& path, const std::wstring& name,
                DWORD number);
  bool HasKey(View view, const std::wstring& path) const;
  std::optional<Value> GetValue(View view, const std::wstring& path,
                                const std::wstring& name) const;
  const Registry& registry() const { return registry_; }

  // Token script.
  void SetElevated(bool elevated) { elevated_ = elevated; }

  // Fails the call with this index in calls(), counting from 0. A call that
  // cannot fail on Windows (GetCurrentProcess) ignores it.
  void FailCall(std::size_t index) { fail_index_ = index; }
  // Fails every call of this function, by its Windows name.
  void FailFunction(const std::wstring& name) { fail_function_ = name; }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::wstring> CallTexts() const;
  const std::vector<std::wstring>& messages() const { return messages_; }
  std::wstring Output() const;
  std::size_t OpenHandles() const { return keys_.size() + tokens_.size(); }

  // The twin's side of system/; only the functions there call these.
  LONG OpenKey(HKEY root, const wchar_t* sub_key, DWORD options, REGSAM access,
               HKEY* key);
  LONG QueryValue(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type,
                  BYTE* data, DWORD* byte_count);
  LONG SetValueData(HKEY key, const wchar_t* name, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD size);
  LONG DeleteValue(HKEY key, const wchar_t* name);
  LONG CloseKey(HKEY key);
  HANDLE CurrentProcess();
  BOOL OpenToken(HANDLE process, DWORD access, HANDLE* token);
  BOOL QueryToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                  void* information, DWORD length, DWORD* returned_length);
  BOOL CloseToken(HANDLE handle);
  void Print(const std::wstring& text) { messages_.push_back(text); }

  static FakeOs& Current();

 private:
  struct OpenKeyRecord {
    Location location;
    REGSAM access;
  };

  // Starts a call record; returns true when this call is to fail.
  bool Begin(const std::wstring& function, std::wstring text,
             bool can_fail = true);
  void End(bool changed = false);
  // The key a handle stands for; null, and the call marked, when the handle
  // is not open.
  const OpenKeyRecord* Opened(HKEY key);
  Key* Find(const Location& location);

  Registry registry_;
  bool elevated_ = true;
  std::optional<std::size_t> fail_index_;
  std::wstring fail_function_;
  std::vector<Call> calls_;
  std::vector<std::wstring> messages_;
  std::map<HKEY, OpenKeyRecord> keys_;
  std::map<HANDLE, bool> tokens_;
  std::size_t next_handle_ = 0x100;
};

// Locates a path as a 32-bit process opening it with this access mask sees
// it: KEY_WOW64_64KEY or KEY_WOW64_32KEY choose the view, otherwise the
// process's own 32-bit view.
Location Locate(const std::wstring& path, REGSAM access);
Location At(View view, const std::wstring& path);

// A machine as the switch expects it: Windows 10 Pro release 2009 in the
// 32-bit view's version key (the 64-bit one says the same), both platform
// keys present without the value, and an elevated token.
void SetUpStockMachine(FakeOs& os);

inline constexpr wchar_t kVersionKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr wchar_t kPlatformKey[] =
    L"SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform";
inline constexpr wchar_t kValueName[] = L"EnableFrameServerMode";

}  // namespace torvane::fake
