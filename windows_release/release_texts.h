#pragma once

namespace torvane {

inline constexpr wchar_t kCannotOpenVersionKey[] =
    L"\nError: Cannot open  Registry key: HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n";
inline constexpr wchar_t kCannotReadProductName[] =
    L"\nError: Cannot read Product Name value\n";
inline constexpr wchar_t kProductNameIsEmpty[] =
    L"\nError: Cannot read Product Name value (Null)\n";
inline constexpr wchar_t kNotWindows10[] =
    L"\nError: This utility works only under Windows 10\n";
inline constexpr wchar_t kCannotReadReleaseId[] =
    L"\nError: Cannot define the current version of  Windows 10\n";
inline constexpr wchar_t kNoVersionNumber[] = L"\nError: No version number\n";
// A format: %i takes the release number that was refused.
inline constexpr wchar_t kReleaseTooOld[] =
    L"\nError: Version number must be more than 1607: %i\n";

}  // namespace torvane
