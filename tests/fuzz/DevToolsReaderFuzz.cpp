// Fuzzes the DevTools message readers as bytes arrive from the pipe: JSON
// framed at NUL bytes across arbitrary read boundaries, then parsed;
// Chromium's CBOR envelopes, measured and decoded; or both mixed, as a host
// sends them to a client that takes CBOR, with reply ids swapped on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "linux/pages/devtools/Cbor.h"
#include "linux/pages/devtools/Framing.h"

namespace {
// A CBOR stream: envelopes one after another, as the binary pipe carries them.
void ReadCbor(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = devtools::cbor::EnvelopeSize(bytes);
    if (n == 0 || n == SIZE_MAX || n > bytes.size()) return;
    nlohmann::json message;
    if (devtools::cbor::Decode(bytes.substr(0, n), &message) && message.is_object()) {
      // Whatever decodes can be sent back the way requests go.
      nlohmann::json back;
      (void)devtools::cbor::Decode(devtools::cbor::EncodeMessage(message), &back);
    }
    bytes.remove_prefix(n);
  }
}
// JSON texts and envelopes in one stream, arriving in pieces.
void ReadMixed(std::string_view bytes, std::size_t piece) {
  devtools::MessageReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
    std::string_view message;
    bool binary = false, broken = false;
    while (reader.NextAny(&message, &binary, &broken)) {
      nlohmann::json parsed;
      if (!binary) {
        (void)devtools::ParseJson(message, &parsed);
        continue;
      }
      if (devtools::cbor::EnvelopeSize(message) != message.size()) std::abort();
      const bool decoded = devtools::cbor::Decode(message, &parsed);
      std::uint64_t id = 0;
      std::size_t rest = 0;
      if (!devtools::cbor::LeadingId(message, &id, &rest)) continue;
      // A swapped id changes nothing else.
      const std::string swapped = devtools::cbor::WithId(message, rest, id + 1);
      if (devtools::cbor::EnvelopeSize(swapped) != swapped.size()) std::abort();
      nlohmann::json back;
      if (devtools::cbor::Decode(swapped, &back) != decoded) std::abort();
      if (decoded && parsed.is_object() && back.is_object()) {
        back["id"] = parsed["id"];
        if (back != parsed) std::abort();
      }
    }
    if (broken) return;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xCC && size > 1) {
    ReadMixed(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), 1 + data[1] % 64);
    return 0;
  }
  if (data[0] == 0xCB) {
    ReadCbor(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  // The first byte sets the size of the pieces the bytes arrive in.
  const std::size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  devtools::MessageReader reader;
  std::string joined;
  for (std::size_t at = 0; at < length; at += piece) {
    reader.Append(bytes + at, std::min(piece, length - at));
    std::string_view message;
    while (reader.Next(&message)) {
      if (message.find('\0') != std::string_view::npos) std::abort();
      joined.append(message).push_back('\0');
      nlohmann::json parsed;
      if (devtools::ParseJson(message, &parsed)) {
        std::string out;
        devtools::AppendMessage(parsed, &out);
        if (out.empty() || out.back() != '\0') std::abort();
      }
    }
  }
  // Every complete message came out once, in order: what is left is the unfinished tail.
  std::string expected;
  std::string_view rest(bytes, length);
  const std::size_t lastNul = rest.rfind('\0');
  if (lastNul != std::string_view::npos) {
    for (std::size_t start = 0, nul;
         (nul = rest.find('\0', start)) != std::string_view::npos && nul <= lastNul; start = nul + 1)
      if (nul > start) expected.append(rest.substr(start, nul - start)).push_back('\0');
  }
  if (joined != expected) std::abort();
  return 0;
}
