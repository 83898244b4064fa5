#pragma once

namespace torvane {

inline constexpr wchar_t kCannotOpenPlatformKey64[] =
    L"\nError: Cannot open Registry key: HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n";
inline constexpr wchar_t kCannotDeleteValue64[] =
    L"\nError: Cannot delete EnableFrameServerMode from  HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n";
inline constexpr wchar_t kCannotCreateValue64[] =
    L"\nError: Cannot create EnableFrameServerMode from  HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n";

inline constexpr wchar_t kCannotOpenPlatformKey32[] =
    L"\nError: Cannot open Registry key: HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n";
inline constexpr wchar_t kCannotDeleteValue32[] =
    L"\nError: Cannot delete EnableFrameServerMode from  HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n";
// The blank before the line feed is part of the text users have always seen.
inline constexpr wchar_t kCannotCreateValue32[] =
    L"\nError: Cannot create EnableFrameServerMode from  HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform \n";

}  // namespace torvane
