// Values as our page functions hand them over and take them: BiDi's typed
// RemoteValue and LocalValue on the wire, plain JSON on our side.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace bidi {

// A RemoteValue as plain JSON: strings, numbers (NaN, Infinity, -Infinity and
// -0 as the doubles they name), booleans, null for null and undefined, arrays,
// sets as arrays, objects and maps as objects, a window as {"context": id},
// dates, regular expressions and bigints as their text. What has no plain
// form (a function, a node, a promise...) is null.
nlohmann::json Plain(const nlohmann::json& remote);

// Plain JSON as a LocalValue argument (discarded values as undefined).
nlohmann::json Local(const nlohmann::json& plain);

// The browsing context a window value names, as Plain gives it; empty when
// the value is no window.
std::string ContextOfWindow(const nlohmann::json& plain);

}  // namespace bidi
