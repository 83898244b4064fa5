#pragma once

namespace torvane {

// Each runs the elevation gate, the release gate and the switch, stopping at
// the first that fails, and confirms the change when all passed.
// Returns 0 on success, 1 after the failing step has printed its text.
int EnableFrameServer();
int DisableFrameServer();

}  // namespace torvane
