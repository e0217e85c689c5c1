// RemoteValue to plain JSON and back, as BiDi serialises values.
#include "Values.h"

#include <cmath>
#include <limits>

namespace bidi {

namespace {

using json = nlohmann::json;

// JSON has no literal for these four numbers, so they arrive as strings and become doubles here;
// other text gives null.
json Number(const json& value) {
  if (value.is_number()) return value;
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "-0") return -0.0;
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return nullptr;
}

// Object and map members come as [key, value] pairs; a map's key may itself
// be a RemoteValue, which becomes its text.
json Pairs(const json& list) {
  // Starting from an empty object makes a missing or malformed list come out as {}, not null. A
  // malformed pair is skipped and the rest are kept.
  json out = json::object();
  if (!list.is_array()) return out;
  for (const json& pair : list) {
    if (!pair.is_array() || pair.size() != 2) continue;
    const json& key = pair[0];
    std::string name;
    if (key.is_string()) {
      name = key.get<std::string>();
    } else {
      // A map key {"type": "number", "value": 1} becomes the name "1" through dump. A string key
      // "1" gives the same name, and the later pair then overwrites the earlier.
      json plain = Plain(key);
      name = plain.is_string() ? plain.get<std::string>() : plain.dump();
    }
    out[name] = Plain(pair[1]);
  }
  return out;
}

json List(const json& list) {
  json out = json::array();
  if (!list.is_array()) return out;
  for (const json& item : list) out.push_back(Plain(item));
  return out;
}

}  // namespace

// Recurses through List and Pairs for nested values, so the depth of the stack follows the depth
// of the value.
json Plain(const json& remote) {
  if (!remote.is_object()) return nullptr;
  auto type = remote.find("type");
  if (type == remote.end() || !type->is_string()) return nullptr;
  const std::string& name = type->get_ref<const std::string&>();
  auto found = remote.find("value");
  // Stands in for a missing "value", so that the branches below need no test of their own: an
  // array without one becomes [], a number null.
  const json none;
  const json& value = found == remote.end() ? none : *found;
  if (name == "string" || name == "boolean") return value;
  if (name == "number") return Number(value);
  if (name == "array" || name == "set") return List(value);
  if (name == "object" || name == "map") return Pairs(value);
  if (name == "window") {
    // contains must come first, because operator[] on a const object requires the key to exist.
    if (value.is_object() && value.contains("context") && value["context"].is_string())
      return json{{"context", value["context"]}};
    return nullptr;
  }
  if (name == "bigint" || name == "date") return value.is_string() ? value : json(nullptr);
  // Pattern "a+" with flags "gi" becomes "/a+/gi"; missing flags leave nothing after the last
  // slash.
  if (name == "regexp" && value.is_object())
    return "/" + value.value("pattern", std::string()) + "/" + value.value("flags", std::string());
  return nullptr;
}

// Wraps each value in its type, recursively: {"a": 1} becomes type "object" with the value [["a",
// {"type": "number", "value": 1}]].
json Local(const json& plain) {
  switch (plain.type()) {
    case json::value_t::null:
      return {{"type", "null"}};
    case json::value_t::boolean:
      return {{"type", "boolean"}, {"value", plain}};
    case json::value_t::string:
      return {{"type", "string"}, {"value", plain}};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return {{"type", "number"}, {"value", plain}};
    case json::value_t::number_float: {
      const double d = plain.get<double>();
      // These doubles must go as strings, since dump would write NaN and the infinities as null.
      if (std::isnan(d)) return {{"type", "number"}, {"value", "NaN"}};
      if (std::isinf(d)) return {{"type", "number"}, {"value", d > 0 ? "Infinity" : "-Infinity"}};
      // -0.0 compares equal to 0, so only the sign bit tells it from plain zero.
      if (d == 0 && std::signbit(d)) return {{"type", "number"}, {"value", "-0"}};
      return {{"type", "number"}, {"value", plain}};
    }
    case json::value_t::array: {
      json items = json::array();
      for (const json& item : plain) items.push_back(Local(item));
      return {{"type", "array"}, {"value", std::move(items)}};
    }
    case json::value_t::object: {
      json pairs = json::array();
      for (auto& [key, item] : plain.items()) pairs.push_back(json::array({key, Local(item)}));
      return {{"type", "object"}, {"value", std::move(pairs)}};
    }
    default:
      return {{"type", "undefined"}};
  }
}

// Goes by shape alone: exactly one member, "context", holding a string.
std::string ContextOfWindow(const json& plain) {
  if (!plain.is_object() || plain.size() != 1) return {};
  auto found = plain.find("context");
  return found != plain.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace bidi
