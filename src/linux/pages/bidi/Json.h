// Reading Firefox's messages as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bidi {

// Parses one message, moving its strings out of the parser. Firefox writes
// JavaScript strings as they are, so a page's text can bring a lone surrogate
// ("\ud800"), which the parser refuses: such a message is read again with
// each lone one as U+FFFD, rather than lost with its answer.
bool ParseMessage(std::string_view text, nlohmann::json* out);

// Writes "\ufffd" over every escaped lone surrogate in JSON text (the same
// length); false when there was none.
bool ReplaceLoneSurrogates(std::string* text);

}  // namespace bidi
