#pragma once

namespace torvane {

// Turns the Frame Server on (enable: the value is deleted) or off (the value
// is written as a DWORD 0), in the 64-bit view and then the 32-bit view.
// Returns 0 when both views were changed; otherwise prints the failing
// step's text and returns 1. A change already made in the 64-bit view stays.
int SetFrameServerMode(bool enable);

}  // namespace torvane
