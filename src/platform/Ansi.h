// Conversion between UTF-16 and 8-bit text in the ANSI code page.
#pragma once

#include <string>
#include <string_view>

#include "WinApi.h"

using WideString = std::basic_string<WCHAR>;
using WideView = std::basic_string_view<WCHAR>;

// UTF-16 to the ANSI code page; a character the code page cannot hold (a lone
// surrogate included) becomes one '?'.
std::string WideToAnsi(WideView text);
// Appends the conversion to out, sparing a copy of large texts.
void AppendWideAsAnsi(WideView text, std::string& out);
WideString AnsiToWide(std::string_view text);

// Pins the code page (936, 1252, CP_UTF8, ...) in place of the system's own;
// 0 returns to the system's. Tests use it; the program never does.
void PinAnsiCodePage(UINT codePage);
