#pragma once

// What users see, written out here on their own rather than taken from the
// program's constants, so that a slip in a constant shows up as a
// difference. Both "Cannot create" texts are shown here alone: no
// end-to-end case can make a write fail once the key is open.

namespace torvane::expected {

inline constexpr wchar_t kUsage[] =
    L"\nError: Incorrect input parameters.\n"
    L"\n"
    L"Usage:\n"
    L"\n"
    L"d - Disable Frame Server\n"
    L"e - Enable Frame Server\n";
inline constexpr wchar_t kRunAsAdministrator[] =
    L"\nError: Run this utility as administrtor\n";
inline constexpr wchar_t kTurnedOn[] = L"\nFrame Server is turned on!\n";
inline constexpr wchar_t kTurnedOff[] = L"\nFrame Server is turned off!\n";
inline constexpr wchar_t kRestartWindows[] = L"\nRestart Windows!!!\n";

inline constexpr wchar_t kCannotOpenVersionKey[] =
    L"\nError: Cannot open  Registry key: "
    L"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n";
inline constexpr wchar_t kCannotReadProductName[] =
    L"\nError: Cannot read Product Name value\n";
inline constexpr wchar_t kProductNameIsEmpty[] =
    L"\nError: Cannot read Product Name value (Null)\n";
inline constexpr wchar_t kNotWindows10[] =
    L"\nError: This utility works only under Windows 10\n";
inline constexpr wchar_t kCannotReadReleaseId[] =
    L"\nError: Cannot define the current version of  Windows 10\n";
inline constexpr wchar_t kNoVersionNumber[] = L"\nError: No version number\n";
// Followed by the number and a line feed.
inline constexpr wchar_t kReleaseTooOldPrefix[] =
    L"\nError: Version number must be more than 1607: ";

inline constexpr wchar_t kCannotOpenPlatformKey64[] =
    L"\nError: Cannot open Registry key: "
    L"HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n";
inline constexpr wchar_t kCannotDeleteValue64[] =
    L"\nError: Cannot delete EnableFrameServerMode from  "
    L"HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n";
inline constexpr wchar_t kCannotCreateValue64[] =
    L"\nError: Cannot create EnableFrameServerMode from  "
    L"HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n";

inline constexpr wchar_t kCannotOpenPlatformKey32[] =
    L"\nError: Cannot open Registry key: "
    L"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n";
inline constexpr wchar_t kCannotDeleteValue32[] =
    L"\nError: Cannot delete EnableFrameServerMode from  "
    L"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n";
// With a blank before the line feed, unlike its 64-bit twin.
inline constexpr wchar_t kCannotCreateValue32[] =
    L"\nError: Cannot create EnableFrameServerMode from  "
    L"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform \n";

}  // namespace torvane::expected
