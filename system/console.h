#pragma once

// Standard output. The product links crt_console.cpp; unit tests link a twin
// that keeps every message. The result of a print is never looked at.

namespace torvane::os {

// The text is the format, so it must be one of the utility's constants.
void PrintMessage(const wchar_t* text);
void PrintMessage(const wchar_t* format, int number);

}  // namespace torvane::os
