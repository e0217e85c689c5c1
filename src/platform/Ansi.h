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

// The ANSI code page's number (CP_UTF8 for UTF-8), or 0 when it is none that
// CodePageOfCharset knows.
UINT AnsiCodePage();
// The code page a document's charset stands for, by the names the document
// models give ("gb2312", "GBK", "utf-8", "windows-1252", ...), case aside;
// 0 for a name not known here.
UINT CodePageOfCharset(std::string_view name);
// Text in a code page of bytes (not UTF-16) to UTF-16; bytes that are no
// character become U+FFFD. False when this system cannot convert from that
// code page.
bool CodePageToWide(std::string_view bytes, UINT codePage, WideString& out);

// Pins the code page (936, 1252, CP_UTF8, ...) in place of the system's own;
// 0 returns to the system's. Tests use it; the program never does.
void PinAnsiCodePage(UINT codePage);
