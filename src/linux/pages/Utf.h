// UTF-8 (what the protocol's JSON carries) to and from UTF-16 (what the
// document model hands out in BSTRs).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace live {

// Malformed bytes become U+FFFD, one per byte.
std::u16string Utf8ToUtf16(std::string_view text);
// The same into out, which has room for text.size() units; the units written.
std::size_t Utf8ToUtf16(std::string_view text, char16_t* out);
// A lone surrogate becomes U+FFFD. turn, when given, is called between parts
// of kUtf16TurnUnits units, so that a window can handle its events meanwhile.
inline constexpr std::size_t kUtf16TurnUnits = std::size_t(1) << 20;
std::string Utf16ToUtf8(std::u16string_view text, const std::function<void()>& turn = {});

}  // namespace live
