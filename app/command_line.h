#pragma once

namespace torvane {

// Takes the whole argument vector, program name included, runs the action
// its one argument names and returns the exit status, 0 or 1.
int RunCommandLine(int argc, const wchar_t* const argv[]);

}  // namespace torvane
