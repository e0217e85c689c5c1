// Stands in for "IExplore.EXE" when Tarnwick starts: writes how it was
// launched (its parameters and show command) to launch.txt beside itself.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring record(path);
  record.resize(record.find_last_of(L"\\/") + 1);
  record += L"launch.txt";

  // The parameters are what follows the program's own name.
  const char* line = GetCommandLineA();
  if (*line == '"') {
    line = std::strchr(line + 1, '"');
    line = line ? line + 1 : "";
  } else {
    while (*line && *line != ' ') ++line;
  }
  while (*line == ' ') ++line;

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  FILE* f = _wfopen(record.c_str(), L"wb");
  if (!f) return 1;
  std::fprintf(f, "parameters=%s\nshow=%d\n", line,
               (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1);
  std::fclose(f);
  return 0;
}
