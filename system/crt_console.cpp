// Only C headers here: any libstdc++ header would switch wprintf over to
// mingw's own printf family, which is larger than the system C runtime's.
// The build also sets __USE_MINGW_ANSI_STDIO=0 for this file.
#include <wchar.h>

#include "system/console.h"

namespace torvane::os {

void PrintMessage(const wchar_t* text) { wprintf(text); }

void PrintMessage(const wchar_t* format, int number) { wprintf(format, number); }

}  // namespace torvane::os
