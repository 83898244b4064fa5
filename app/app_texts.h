#pragma once

namespace torvane {

inline constexpr wchar_t kUsage[] =
    L"\nError: Incorrect input parameters.\n\nUsage:\n\nd - Disable Frame Server\ne - Enable Frame Server\n";
// Spelled as it has always been shown; scripts may match on it.
inline constexpr wchar_t kRunAsAdministrator[] =
    L"\nError: Run this utility as administrtor\n";
inline constexpr wchar_t kTurnedOn[] = L"\nFrame Server is turned on!\n";
inline constexpr wchar_t kTurnedOff[] = L"\nFrame Server is turned off!\n";
inline constexpr wchar_t kRestartWindows[] = L"\nRestart Windows!!!\n";

}  // namespace torvane
