#include "app/command_line.h"

#include "app/app_texts.h"
#include "app/frame_server_procedures.h"
#include "system/console.h"

namespace torvane {

int RunCommandLine(int argc, const wchar_t* const argv[]) {
  if (argc != 2) {
    os::PrintMessage(kUsage);
    return 1;
  }
  int status = 1;
  // Only the first unit counts, so "disable" and "Enable" work as well; an
  // empty argument's first unit is its terminator and matches nothing.
  switch (argv[1][0]) {
    case L'D':
    case L'd':
      status = DisableFrameServer();
      break;
    case L'E':
    case L'e':
      status = EnableFrameServer();
      break;
    default:
      os::PrintMessage(kUsage);
      return 1;
  }
  if (status == 0) {
    os::PrintMessage(kRestartWindows);
  }
  return status;
}

}  // namespace torvane
