// The ANSI code page on Windows: CP_ACP through the system's own conversions,
// with no flags, so an unmappable character becomes the code page's default.
#include "Ansi.h"

namespace {
// Zero means no pin. No page is lost by that, as CP_ACP is itself 0.
UINT g_pinned = 0;
UINT CodePage() { return g_pinned ? g_pinned : CP_ACP; }
}  // namespace

void PinAnsiCodePage(UINT codePage) { g_pinned = codePage; }

void AppendWideAsAnsi(WideView text, std::string& out) {
  if (text.empty()) return;
  const int inLen = static_cast<int>(text.size());
  // With no output buffer this call only measures. The explicit input length means no terminating
  // zero is counted, so n is exactly what gets appended.
  const int n = WideCharToMultiByte(CodePage(), 0, text.data(), inLen, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  // Kept as an offset because resize may move the buffer.
  const std::size_t start = out.size();
  out.resize(start + std::size_t(n));
  WideCharToMultiByte(CodePage(), 0, text.data(), inLen, out.data() + start, n, nullptr, nullptr);
}

std::string WideToAnsi(WideView text) {
  std::string out;
  AppendWideAsAnsi(text, out);
  return out;
}

// Gives the real page number, where CodePage may give the CP_ACP placeholder.
UINT AnsiCodePage() { return g_pinned ? g_pinned : GetACP(); }

bool CodePageToWide(std::string_view bytes, UINT codePage, WideString& out) {
  // An invalid page leaves the caller's out untouched; a failed conversion further down leaves it
  // empty.
  if (!IsValidCodePage(codePage)) return false;
  out.clear();
  if (bytes.empty()) return true;
  const int inLen = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(codePage, 0, bytes.data(), inLen, nullptr, 0);
  if (n <= 0) return false;
  out.resize(std::size_t(n));
  MultiByteToWideChar(codePage, 0, bytes.data(), inLen, out.data(), n);
  return true;
}

WideString AnsiToWide(std::string_view text) {
  if (text.empty()) return {};
  const int inLen = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CodePage(), 0, text.data(), inLen, nullptr, 0);
  if (n <= 0) return {};
  WideString w(std::size_t(n), L'\0');
  MultiByteToWideChar(CodePage(), 0, text.data(), inLen, w.data(), n);
  return w;
}
