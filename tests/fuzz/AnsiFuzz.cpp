// Fuzzes the UTF-16 <-> ANSI conversion. The first byte picks the code page,
// the rest is UTF-16 text (and, read as bytes, ANSI text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/Ansi.h"

namespace {
// Characters as the conversion counts them: a surrogate pair is one.
std::size_t Characters(WideView w) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < w.size(); ++i, ++n)
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) ++i;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const UINT kCodePages[] = {CP_UTF8, 936, 1252, 0};
  const UINT codePage = kCodePages[data[0] % 4];
  PinAnsiCodePage(codePage);
  ++data;
  --size;

  WideString wide(size / 2, WCHAR(0));
  if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
  const std::string ansi = WideToAnsi(wide);

  // A single-byte code page gives one byte per character, mapped or '?'.
  if (codePage == 1252 && ansi.size() != Characters(wide)) std::abort();
  // Whatever came out converts back and forth unchanged.
  if (codePage != 0 && WideToAnsi(AnsiToWide(ansi)) != ansi) std::abort();
  // Appending equals converting alone.
  std::string appended = "prefix";
  AppendWideAsAnsi(wide, appended);
  if (appended != "prefix" + ansi) std::abort();

  // Arbitrary bytes as ANSI text never break the widening.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)AnsiToWide(bytes);

  // Nor as text of a document's charset: each byte gives at most one unit.
  static const UINT kCharsets[] = {CP_UTF8, 936, 54936, 950, 932, 1252, 50220};
  WideString decoded;
  if (CodePageToWide(bytes, kCharsets[size % std::size(kCharsets)], decoded) && decoded.size() > size)
    std::abort();
  PinAnsiCodePage(0);
  return 0;
}
