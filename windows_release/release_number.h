#pragma once

namespace torvane {

// Reads a release text the way std::stoi reads it in base 10: leading white
// space, an optional sign, then decimal digits; whatever follows the digits
// is ignored. Returns 0 and stores the number, or returns 1 when the text
// holds no such number or it does not fit an int. Never throws.
int ParseReleaseNumber(const wchar_t* text, int* number);

}  // namespace torvane
