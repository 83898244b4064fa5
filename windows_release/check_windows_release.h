#pragma once

namespace torvane {

// Lets the switch go on only on Windows 10 of release 1607 or later, as the
// version key of the process's own registry view reports it. Returns 0, or
// prints the reason for refusing and returns 1.
int CheckWindowsRelease();

}  // namespace torvane
