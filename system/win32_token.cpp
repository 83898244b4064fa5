#include "system/token.h"

namespace torvane::os {

HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token) {
  return ::OpenProcessToken(process, desired_access, token);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                         void* information, DWORD length, DWORD* returned_length) {
  return ::GetTokenInformation(token, information_class, information, length,
                               returned_length);
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

}  // namespace torvane::os
