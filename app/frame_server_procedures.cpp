#include "app/frame_server_procedures.h"

#include "app/app_texts.h"
#include "app/check_elevation.h"
#include "windows_release/check_windows_release.h"
#include "switch/set_frame_server_mode.h"
#include "system/console.h"

namespace torvane {
namespace {

int RunSwitchProcedure(bool enable, const wchar_t* confirmation) {
  if (CheckElevation() != 0) {
    return 1;
  }
  if (CheckWindowsRelease() != 0) {
    return 1;
  }
  if (SetFrameServerMode(enable) != 0) {
    return 1;
  }
  os::PrintMessage(confirmation);
  return 0;
}

}  // namespace

int EnableFrameServer() { return RunSwitchProcedure(true, kTurnedOn); }

int DisableFrameServer() { return RunSwitchProcedure(false, kTurnedOff); }

}  // namespace torvane
