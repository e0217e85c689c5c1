// UTF-8 (what the protocol's JSON carries) to and from UTF-16 (what the
// document model hands out in BSTRs).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace live {

// Malformed bytes become U+FFFD, one per byte; into out, which has room
// for text.size() units. The units written.
std::size_t Utf8ToUtf16(std::string_view text, char16_t* out);
// The same as a string (a kept text's, or a plain one).
template <class String = std::u16string>
String Utf8ToUtf16(std::string_view text) {
  // Never more units than bytes: sized once, written in place, cut at the end.
  String out(text.size(), u'\0');
  out.resize(Utf8ToUtf16(text, out.data()));
  return out;
}
// A lone surrogate becomes U+FFFD. turn, when given, is called between parts
// of kUtf16TurnUnits units, so that a window can handle its events meanwhile.
inline constexpr std::size_t kUtf16TurnUnits = std::size_t(1) << 20;
std::string Utf16ToUtf8(std::u16string_view text, const std::function<void()>& turn = {});

}  // namespace live
