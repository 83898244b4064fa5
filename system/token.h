#pragma once

// The process-token and handle operations the utility takes from Windows.
// The product links win32_token.cpp; unit tests link a scripted twin.

#include <windows.h>

namespace torvane::os {

HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                         void* information, DWORD length, DWORD* returned_length);
BOOL CloseHandle(HANDLE handle);

}  // namespace torvane::os
