#include "app/check_elevation.h"

#include <windows.h>

#include "app/app_texts.h"
#include "system/console.h"
#include "system/token.h"

namespace torvane {

int CheckElevation() {
  bool elevated = false;
  HANDLE token = nullptr;
  if (os::OpenProcessToken(os::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION elevation = {};
    DWORD returned_length = sizeof elevation;
    if (os::GetTokenInformation(token, TokenElevation, &elevation,
                                sizeof elevation, &returned_length) &&
        elevation.TokenIsElevated != 0) {
      elevated = true;
    }
  }
  if (token != nullptr) {
    os::CloseHandle(token);
  }
  if (!elevated) {
    os::PrintMessage(kRunAsAdministrator);
    return 1;
  }
  return 0;
}

}  // namespace torvane
