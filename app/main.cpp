#include "app/command_line.h"

int wmain(int argc, wchar_t* argv[]) {
  return torvane::RunCommandLine(argc, argv);
}
