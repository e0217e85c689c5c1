// Chromium's binary form of the protocol, spoken on the pipe when the browser
// runs with --remote-debugging-pipe=cbor. Every message, and every params or
// result object inside it, is an envelope (tag 24, then a byte string with a
// 4-byte length); maps and arrays are indefinite-length; a string is UTF-8
// text, or a byte string of UTF-16LE; real binary data is tagged 22.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace devtools::cbor {

// The size of the envelope at the start of data (header included), 0 while
// more bytes are needed, SIZE_MAX when data does not start with an envelope.
size_t EnvelopeSize(std::string_view data);

// Encodes a request the way Chromium expects it: the message and its params
// as envelopes, ASCII strings as text, other strings as UTF-16LE.
std::string EncodeMessage(const nlohmann::json& message);
// Any value, with objects as envelopes.
void Encode(const nlohmann::json& value, std::string* out);

// A reply envelope that starts, as Chromium writes them, with its "id": the
// id and the offset just past it, so that the id can be swapped without
// decoding what may be megabytes of result.
bool LeadingId(std::string_view envelope, uint64_t* id, size_t* rest);
// The envelope with the id that LeadingId found replaced by id.
std::string WithId(std::string_view envelope, size_t rest, uint64_t id);

// Decodes one item (a message envelope, normally) into JSON values: UTF-16
// byte strings become UTF-8, tagged binary becomes base64. False when the
// bytes are not one well-formed item. between, when given, runs now and then
// while a string of megabytes is converted.
bool Decode(std::string_view data, nlohmann::json* out, const std::function<void()>& between = {});

}  // namespace devtools::cbor
