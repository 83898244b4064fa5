#include "switch/set_frame_server_mode.h"

#include <windows.h>

#include "switch/switch_texts.h"
#include "system/console.h"
#include "system/registry.h"

namespace torvane {
namespace {

constexpr wchar_t kValueName[] = L"EnableFrameServerMode";

struct Target {
  const wchar_t* sub_key;
  REGSAM access;
  const wchar_t* open_failed;
  const wchar_t* delete_failed;
  const wchar_t* write_failed;
};

static_assert((KEY_ALL_ACCESS | KEY_WOW64_64KEY) == 0xF013F);
static_assert((KEY_ALL_ACCESS | KEY_WOW64_32KEY) == 0xF023F);

constexpr Target kTargets[] = {
    {L"SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform",
     KEY_ALL_ACCESS | KEY_WOW64_64KEY, kCannotOpenPlatformKey64,
     kCannotDeleteValue64, kCannotCreateValue64},
    {L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform",
     KEY_ALL_ACCESS | KEY_WOW64_32KEY, kCannotOpenPlatformKey32,
     kCannotDeleteValue32, kCannotCreateValue32},
};

LONG ChangeValue(HKEY key, bool enable) {
  if (enable) {
    return os::RegDeleteValueW(key, kValueName);
  }
  const DWORD disabled = 0;
  return os::RegSetValueExW(key, kValueName, 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&disabled),
                            sizeof disabled);
}

int ChangeTarget(const Target& target, bool enable) {
  HKEY key = nullptr;
  // Opened, never created: a missing platform key means this is not a
  // system the switch knows how to change.
  if (os::RegOpenKeyExW(HKEY_LOCAL_MACHINE, target.sub_key, 0, target.access,
                        &key) != ERROR_SUCCESS) {
    os::PrintMessage(target.open_failed);
    return 1;
  }
  int status = 0;
  if (ChangeValue(key, enable) != ERROR_SUCCESS) {
    os::PrintMessage(enable ? target.delete_failed : target.write_failed);
    status = 1;
  }
  os::RegCloseKey(key);
  return status;
}

}  // namespace

int SetFrameServerMode(bool enable) {
  for (const Target& target : kTargets) {
    // A plain loop: the targets are changed in order and the first failure
    // stops the rest, which an algorithm's predicate would leave implicit.
    // cppcheck-suppress useStlAlgorithm
    if (ChangeTarget(target, enable) != 0) {
      return 1;
    }
  }
  return 0;
}

}  // namespace torvane
