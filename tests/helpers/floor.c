/* The least a program that loads torvane.exe's DLLs can be: it touches the
   registry, a kernel handle and the C runtime's wide print, and nothing
   else. torvane.exe is measured against it, in bytes and in start-up time. */
#include <stdio.h>
#include <windows.h>

int wmain(void) {
  const LONG closed_key = RegCloseKey(NULL);
  const BOOL closed_handle = CloseHandle(NULL);
  wprintf(L"%i\n", (int)closed_key + (int)closed_handle);
  return 0;
}
