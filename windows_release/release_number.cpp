#include "windows_release/release_number.h"

#include <errno.h>
#include <limits.h>
#include <wchar.h>

namespace torvane {

int ParseReleaseNumber(const wchar_t* text, int* number) {
  // std::stoi is wcstol plus exceptions; calling wcstol directly keeps its
  // exact white space, sign and range rules without anything to throw.
  // A long is an int's size on Windows, so wcstol's ERANGE is exactly
  // "does not fit an int".
  static_assert(LONG_MIN == INT_MIN && LONG_MAX == INT_MAX);
  wchar_t* end = nullptr;
  errno = 0;
  const long value = wcstol(text, &end, 10);
  if (end == text || errno == ERANGE) {
    return 1;
  }
  *number = static_cast<int>(value);
  return 0;
}

}  // namespace torvane
