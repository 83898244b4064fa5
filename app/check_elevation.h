#pragma once

namespace torvane {

// Returns 0 when the process token is elevated. Otherwise, and whenever the
// token cannot be queried, prints the refusal and returns 1.
int CheckElevation();

}  // namespace torvane
