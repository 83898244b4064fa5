#include "tests/unit/fake_os.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

#include "system/console.h"
#include "system/registry.h"
#include "system/token.h"

namespace torvane::fake {
namespace {

FakeOs* current = nullptr;

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(-1);

std::wstring Lower(std::wstring text) {
  for (wchar_t& unit : text) {
    unit = static_cast<wchar_t>(std::towlower(unit));
  }
  return text;
}

std::wstring Hex(unsigned long number) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%lX", number);
  return text;
}

std::wstring HandleName(const void* handle) {
  return L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
}

std::wstring Text(const wchar_t* text) {
  return text == nullptr ? L"null" : std::wstring(text);
}

std::wstring Pointer(const void* pointer) {
  return pointer == nullptr ? L"null" : L"ptr";
}

// A failing close still lets go of the handle: nothing is left to retry.
// Returns whether the handle was open.
template <typename Handles, typename Handle>
bool LetGo(Handles& open, Handle handle, Call& call) {
  if (open.erase(handle) == 0) {
    call.bad_handle = true;
    return false;
  }
  return true;
}

}  // namespace

Location At(View view, const std::wstring& path) {
  return Locate(path, view == View::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
}

Location Locate(const std::wstring& path, REGSAM access) {
  static const std::wstring kRedirected = L"software\\wow6432node\\";
  std::wstring lower = Lower(path);
  View view = (access & KEY_WOW64_64KEY) != 0 ? View::k64 : View::k32;
  if (lower.rfind(kRedirected, 0) == 0) {
    lower = L"software\\" + lower.substr(kRedirected.size());
    view = View::k32;
  }
  return {view, lower};
}

FakeOs::FakeOs() {
  if (current != nullptr) {
    std::fputs("only one FakeOs may be alive at a time\n", stderr);
    std::abort();
  }
  current = this;
}

FakeOs::~FakeOs() { current = nullptr; }

FakeOs& FakeOs::Current() {
  if (current == nullptr) {
    std::fputs("a system call was made with no FakeOs alive\n", stderr);
    std::abort();
  }
  return *current;
}

void FakeOs::CreateKey(View view, const std::wstring& path, bool read_only) {
  Key& key = registry_[At(view, path)];
  key.read_only = read_only;
}

void FakeOs::DeleteKey(View view, const std::wstring& path) {
  registry_.erase(
      At(view, path));
}

void FakeOs::SetValue(View view, const std::wstring& path,
                      const std::wstring& name, Value value) {
  registry_[At(view, path)]
      .values[Lower(name)] = std::move(value);
}

void FakeOs::SetString(View view, const std::wstring& path,
                       const std::wstring& name, const std::wstring& text) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
  SetValue(view, path, name,
           {REG_SZ, std::vector<BYTE>(
                        bytes, bytes + (text.size() + 1) * sizeof(wchar_t))});
}

void FakeOs::RemoveValue(View view, const std::wstring& path,
                         const std::wstring& name) {
  registry_[At(view, path)]
      .values.erase(Lower(name));
}

void FakeOs::SetDword(View view, const std::wstring& path,
                      const std::wstring& name, DWORD number) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&number);
  SetValue(view, path, name,
           {REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof number)});
}

bool FakeOs::HasKey(View view, const std::wstring& path) const {
  return registry_.count(At(view, path)) != 0;
}

std::optional<Value> FakeOs::GetValue(View view, const std::wstring& path,
                                      const std::wstring& name) const {
  const auto key = registry_.find(
      At(view, path));
  if (key == registry_.end()) {
    return std::nullopt;
  }
  const auto value = key->second.values.find(Lower(name));
  if (value == key->second.values.end()) {
    return std::nullopt;
  }
  return value->second;
}

std::vector<std::wstring> FakeOs::CallTexts() const {
  std::vector<std::wstring> texts;
  for (const Call& call : calls_) {
    texts.push_back(call.text);
  }
  return texts;
}

std::wstring FakeOs::Output() const {
  std::wstring output;
  for (const std::wstring& message : messages_) {
    output += message;
  }
  return output;
}

bool FakeOs::Begin(const std::wstring& function, std::wstring text,
                   bool can_fail) {
  Call call;
  call.text = function + L"(" + text + L")";
  call.can_fail = can_fail;
  call.failed = can_fail && ((fail_index_ && *fail_index_ == calls_.size()) ||
                             fail_function_ == function);
  calls_.push_back(call);
  return call.failed;
}

void FakeOs::End(bool changed) {
  calls_.back().changed_registry = changed;
  calls_.back().open_handles = OpenHandles();
}

const FakeOs::OpenKeyRecord* FakeOs::Opened(HKEY key) {
  const auto open = keys_.find(key);
  if (open == keys_.end()) {
    calls_.back().bad_handle = true;
    return nullptr;
  }
  return &open->second;
}

Key* FakeOs::Find(const Location& location) {
  const auto key = registry_.find(location);
  return key == registry_.end() ? nullptr : &key->second;
}

LONG FakeOs::OpenKey(HKEY root, const wchar_t* sub_key, DWORD options,
                     REGSAM access, HKEY* key) {
  const std::wstring root_name =
      root == HKEY_LOCAL_MACHINE ? L"HKLM" : HandleName(root);
  const bool fail = Begin(L"RegOpenKeyExW", root_name + L", " + Text(sub_key) +
                                                L", " + std::to_wstring(options) +
                                                L", " + Hex(access));
  LONG result = ERROR_SUCCESS;
  Key* found = nullptr;
  if (fail) {
    result = ERROR_ACCESS_DENIED;
  } else if (root != HKEY_LOCAL_MACHINE || sub_key == nullptr || key == nullptr) {
    result = ERROR_INVALID_PARAMETER;
  } else if ((found = Find(Locate(sub_key, access))) == nullptr) {
    result = ERROR_FILE_NOT_FOUND;
  } else if (found->read_only && (access & KEY_SET_VALUE) != 0) {
    result = ERROR_ACCESS_DENIED;
  } else {
    HKEY handle = reinterpret_cast<HKEY>(next_handle_++);
    keys_[handle] = {Locate(sub_key, access), access};
    *key = handle;
  }
  End();
  return result;
}

LONG FakeOs::QueryValue(HKEY key, const wchar_t* name, DWORD* reserved,
                        DWORD* type, BYTE* data, DWORD* byte_count) {
  std::wstring count =
      byte_count == nullptr ? L"null" : std::to_wstring(*byte_count);
  const bool fail =
      Begin(L"RegQueryValueExW", HandleName(key) + L", " + Text(name) + L", " +
                                     Pointer(reserved) + L", " + Pointer(type) +
                                     L", " + Pointer(data) + L", " + count);
  bool zeroed = data != nullptr && byte_count != nullptr;
  for (DWORD i = 0; zeroed && i < *byte_count; ++i) {
    zeroed = data[i] == 0;
  }
  calls_.back().buffer_zeroed = zeroed;

  LONG result = ERROR_SUCCESS;
  const OpenKeyRecord* open = Opened(key);
  if (open == nullptr) {
    result = ERROR_INVALID_HANDLE;
  } else if (fail) {
    result = ERROR_ACCESS_DENIED;
  } else if ((open->access & KEY_QUERY_VALUE) == 0) {
    result = ERROR_ACCESS_DENIED;
  } else if (name == nullptr || byte_count == nullptr) {
    result = ERROR_INVALID_PARAMETER;
  } else if (Key* found = Find(open->location);
             found == nullptr || found->values.count(Lower(name)) == 0) {
    result = ERROR_FILE_NOT_FOUND;
  } else {
    const Value& value = found->values.at(Lower(name));
    if (type != nullptr) {
      *type = value.type;
    }
    if (data != nullptr && value.data.size() > *byte_count) {
      result = ERROR_MORE_DATA;
    } else if (data != nullptr) {
      std::copy(value.data.begin(), value.data.end(), data);
    }
    *byte_count = static_cast<DWORD>(value.data.size());
  }
  End();
  return result;
}

LONG FakeOs::SetValueData(HKEY key, const wchar_t* name, DWORD reserved,
                          DWORD type, const BYTE* data, DWORD size) {
  std::wstring bytes;
  for (DWORD i = 0; data != nullptr && i < size; ++i) {
    wchar_t byte[4];
    std::swprintf(byte, 4, L"%02X", data[i]);
    bytes += (i == 0 ? L"" : L" ") + std::wstring(byte);
  }
  const bool fail = Begin(
      L"RegSetValueExW", HandleName(key) + L", " + Text(name) + L", " +
                             std::to_wstring(reserved) + L", " +
                             std::to_wstring(type) + L", [" + bytes + L"], " +
                             std::to_wstring(size));
  LONG result = ERROR_SUCCESS;
  bool changed = false;
  const OpenKeyRecord* open = Opened(key);
  if (open == nullptr) {
    result = ERROR_INVALID_HANDLE;
  } else if (fail || (open->access & KEY_SET_VALUE) == 0) {
    result = ERROR_ACCESS_DENIED;
  } else if (name == nullptr || data == nullptr || reserved != 0) {
    result = ERROR_INVALID_PARAMETER;
  } else if (Key* found = Find(open->location); found == nullptr) {
    result = ERROR_KEY_DELETED;
  } else {
    found->values[Lower(name)] = {type, std::vector<BYTE>(data, data + size)};
    changed = true;
  }
  End(changed);
  return result;
}

LONG FakeOs::DeleteValue(HKEY key, const wchar_t* name) {
  const bool fail =
      Begin(L"RegDeleteValueW", HandleName(key) + L", " + Text(name));
  LONG result = ERROR_SUCCESS;
  bool changed = false;
  const OpenKeyRecord* open = Opened(key);
  if (open == nullptr) {
    result = ERROR_INVALID_HANDLE;
  } else if (fail || (open->access & KEY_SET_VALUE) == 0) {
    result = ERROR_ACCESS_DENIED;
  } else if (Key* found = Find(open->location);
             found == nullptr || name == nullptr ||
             found->values.erase(Lower(name)) == 0) {
    result = ERROR_FILE_NOT_FOUND;
  } else {
    changed = true;
  }
  End(changed);
  return result;
}

LONG FakeOs::CloseKey(HKEY key) {
  const bool fail = Begin(L"RegCloseKey", HandleName(key));
  const bool was_open = LetGo(keys_, key, calls_.back());
  End();
  return was_open && !fail ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

HANDLE FakeOs::CurrentProcess() {
  Begin(L"GetCurrentProcess", L"", /*can_fail=*/false);
  End();
  return kCurrentProcess;
}

BOOL FakeOs::OpenToken(HANDLE process, DWORD access, HANDLE* token) {
  const std::wstring process_name =
      process == kCurrentProcess ? L"current process" : HandleName(process);
  const bool fail = Begin(L"OpenProcessToken",
                          process_name + L", " + std::to_wstring(access));
  BOOL result = TRUE;
  if (fail || process != kCurrentProcess || token == nullptr) {
    result = FALSE;
  } else {
    HANDLE handle = reinterpret_cast<HANDLE>(next_handle_++);
    tokens_[handle] = (access & TOKEN_QUERY) != 0;
    *token = handle;
  }
  End();
  return result;
}

BOOL FakeOs::QueryToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                        void* information, DWORD length,
                        DWORD* returned_length) {
  std::wstring returned = returned_length == nullptr
                              ? L"null"
                              : std::to_wstring(*returned_length);
  const bool fail = Begin(
      L"GetTokenInformation",
      HandleName(token) + L", " + std::to_wstring(information_class) + L", " +
          Pointer(information) + L", " + std::to_wstring(length) + L", " +
          returned);
  BOOL result = TRUE;
  const auto open = tokens_.find(token);
  if (open == tokens_.end()) {
    calls_.back().bad_handle = true;
    result = FALSE;
  } else if (fail || !open->second || information_class != TokenElevation ||
             information == nullptr || length < sizeof(TOKEN_ELEVATION) ||
             returned_length == nullptr) {
    result = FALSE;
  } else {
    static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated =
        elevated_ ? 1 : 0;
    *returned_length = sizeof(TOKEN_ELEVATION);
  }
  End();
  return result;
}

BOOL FakeOs::CloseToken(HANDLE handle) {
  const bool fail = Begin(L"CloseHandle", HandleName(handle));
  const bool was_open = LetGo(tokens_, handle, calls_.back());
  End();
  return was_open && !fail ? TRUE : FALSE;
}

void SetUpStockMachine(FakeOs& os) {
  for (const View view : {View::k64, View::k32}) {
    os.CreateKey(view, kVersionKey);
    os.SetString(view, kVersionKey, L"ProductName", L"Windows 10 Pro");
    os.SetString(view, kVersionKey, L"ReleaseId", L"2009");
    os.CreateKey(view, kPlatformKey);
  }
  os.SetElevated(true);
}

}  // namespace torvane::fake

namespace torvane::os {

using fake::FakeOs;

LONG RegOpenKeyExW(HKEY root, const wchar_t* sub_key, DWORD options,
                   REGSAM access, HKEY* key) {
  return FakeOs::Current().OpenKey(root, sub_key, options, access, key);
}

LONG RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* byte_count) {
  return FakeOs::Current().QueryValue(key, value_name, reserved, type, data,
                                      byte_count);
}

LONG RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved,
                    DWORD type, const BYTE* data, DWORD size) {
  return FakeOs::Current().SetValueData(key, value_name, reserved, type, data,
                                        size);
}

LONG RegDeleteValueW(HKEY key, const wchar_t* value_name) {
  return FakeOs::Current().DeleteValue(key, value_name);
}

LONG RegCloseKey(HKEY key) { return FakeOs::Current().CloseKey(key); }

HANDLE GetCurrentProcess() { return FakeOs::Current().CurrentProcess(); }

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) {
  return FakeOs::Current().OpenToken(process, desired_access, token);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                         void* information, DWORD length, DWORD* returned_length) {
  return FakeOs::Current().QueryToken(token, information_class, information,
                                      length, returned_length);
}

BOOL CloseHandle(HANDLE handle) { return FakeOs::Current().CloseToken(handle); }

void PrintMessage(const wchar_t* text) { FakeOs::Current().Print(text); }

void PrintMessage(const wchar_t* format, int number) {
  wchar_t text[512];
  std::swprintf(text, 512, format, number);
  FakeOs::Current().Print(text);
}

}  // namespace torvane::os
