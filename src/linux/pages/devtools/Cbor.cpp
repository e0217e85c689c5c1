/*
 * Converts JSON values to CBOR bytes and back, and edits message ids directly in the bytes.
 * Encoding recurses over the value and appends to one string, but an object is first built aside
 * because its length goes in front of it. Decoding moves a cursor over the caller's bytes; each
 * envelope gets a nested decoder bounded to its own content, and one false result anywhere fails
 * the whole message. The functions that look only at the front of an envelope never decode the
 * rest, and rely on the fixed 7-byte header that the encoder also writes. No state is kept between
 * calls.
 */
#include "Cbor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/posix/HugePages.h"

namespace devtools::cbor {

namespace {

using json = nlohmann::json;

constexpr uint8_t kEnvelopeTag = 24;
constexpr uint8_t kBinaryTag = 22;
// Bounds the decoder's recursion, so deeply nested input fails instead of exhausting the stack. An
// object in an envelope uses two levels, one for the tag and one for the map, so about 150 nested
// objects fit.
constexpr int kMaxDepth = 300;

// Writes an item's first byte, the major type in the top three bits, and then its argument in the
// shortest big-endian form. Major 3 with value 500 gives 0x79 0x01 0xf4: 25 in the low bits
// announces two bytes.
void Head(uint8_t major, uint64_t value, std::string* out) {
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (value < 24) {
    out->push_back(static_cast<char>(m | value));
  } else if (value <= 0xff) {
    out->push_back(static_cast<char>(m | 24));
    out->push_back(static_cast<char>(value));
  } else if (value <= 0xffff) {
    out->push_back(static_cast<char>(m | 25));
    for (int shift = 8; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
  } else if (value <= 0xffffffffu) {
    out->push_back(static_cast<char>(m | 26));
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
  } else {
    out->push_back(static_cast<char>(m | 27));
    for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
  }
}

void Double(double d, std::string* out) {
  uint64_t bits;
  // Copying the bits avoids an aliasing cast; the shifts then write them high byte first whatever
  // the host's byte order.
  std::memcpy(&bits, &d, sizeof bits);
  out->push_back(static_cast<char>(0xfb));
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(bits >> shift));
}

// Appends UTF-8 text as UTF-16LE; invalid bytes become U+FFFD.
void Utf16Le(std::string_view s, std::string* out) {
  auto unit = [out](uint32_t u) {
    out->push_back(static_cast<char>(u & 0xff));
    out->push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xfffd;
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
    // lead.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 1) {
      cp = c;
    } else if (len && i + len <= s.size()) {
      // Keeps only the payload bits of the lead byte: for a three-byte sequence the mask is 0xff
      // >> 4, or 0x0f.
      cp = c & (0xff >> (len + 1));
      for (size_t k = 1; k < len; ++k) {
        uint8_t cc = static_cast<uint8_t>(s[i + k]);
        if ((cc >> 6) != 2) {
          // Only the bytes before the bad one are consumed, so decoding resumes at it: e2 82 41
          // becomes U+FFFD and then "A".
          cp = 0xfffd, len = k;
          break;
        }
        cp = cp << 6 | (cc & 0x3f);
      }
    } else {
      // An impossible lead, or a sequence cut off by the end of the text, uses up one byte and
      // leaves cp at U+FFFD. The step must not be 0, or the loop would never end.
      len = 1;
    }
    i += len;
    if (cp >= 0x10000 && cp <= 0x10ffff) {
      // Above U+FFFF a surrogate pair is needed. U+1F600 leaves 0xf600, whose high ten bits give
      // 0xd83d and low ten bits 0xde00.
      cp -= 0x10000;
      unit(0xd800 | (cp >> 10));
      unit(0xdc00 | (cp & 0x3ff));
    } else {
      unit(cp > 0x10ffff ? 0xfffd : cp);
    }
  }
}

void String(const std::string& s, std::string* out) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    Head(3, s.size(), out);
    out->append(s);
    return;
  }
  std::string utf16;
  Utf16Le(s, &utf16);
  // The length counts bytes, not UTF-16 units: "é" is written as 42 e9 00.
  Head(2, utf16.size(), out);
  out->append(utf16);
}

void Envelope(const std::string& item, std::string* out) {
  out->push_back(static_cast<char>(0xd8));
  out->push_back(static_cast<char>(kEnvelopeTag));
  // 0x5a announces a four-byte length even when a shorter form would do. EnvelopeSize and
  // LeadingId expect exactly this form, with the content starting at offset 7.
  out->push_back(static_cast<char>(0x5a));
  uint32_t size = static_cast<uint32_t>(item.size());
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(size >> shift));
  out->append(item);
}

}  // namespace

// Succeeds only if "id" is the map's first key and its value is an unsigned integer; otherwise the
// outputs stay untouched. The minimum of 12 bytes is the 7-byte header, the map's start, three
// bytes of key and one of id.
bool LeadingId(std::string_view envelope, uint64_t* id, size_t* rest) {
  const auto* p = reinterpret_cast<const uint8_t*>(envelope.data());
  const size_t n = envelope.size();
  // Envelope head (tag 24, 4-byte byte string), an indefinite map, "id".
  if (n < 12 || p[0] != 0xd8 || p[1] != kEnvelopeTag || p[2] != 0x5a || p[7] != 0xbf || p[8] != 0x62 ||
      p[9] != 'i' || p[10] != 'd')
    return false;
  size_t at = 11;
  const uint8_t initial = p[at++];
  if (initial >> 5 != 0) return false;
  const uint8_t info = initial & 31;
  // The low five bits hold the id itself or tell how many bytes follow; 99 stands for the forms an
  // integer cannot have. An id of 300 is 19 01 2c, which puts rest at 14.
  const size_t bytes = info < 24 ? 0 : info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 99;
  if (bytes == 99 || at + bytes > n) return false;
  uint64_t value = info < 24 ? info : 0;
  for (size_t k = 0; k < bytes; ++k) value = value << 8 | p[at++];
  *id = value;
  *rest = at;
  return true;
}

// Requires a rest that LeadingId returned for this same envelope, and a view that ends where the
// envelope ends, since everything after rest is copied and counted.
std::string WithId(std::string_view envelope, size_t rest, uint64_t id) {
  std::string head("\xbf\x62id", 4);
  Head(0, id, &head);
  // The length is computed anew because ids differ in width: replacing 5 with 300 makes the
  // content two bytes longer.
  const uint64_t size = head.size() + (envelope.size() - rest);
  std::string out;
  out.reserve(6 + size);
  out.push_back(static_cast<char>(0xd8));
  out.push_back(static_cast<char>(kEnvelopeTag));
  out.push_back(static_cast<char>(0x5a));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  out += head;
  out.append(envelope.substr(rest));
  return out;
}

namespace {

// Reads items from a byte range it does not own; the bytes and the callback must outlive it. After
// a failure the cursor and the output may be left partway, so callers discard both.
class Decoder {
 public:
  Decoder(std::string_view data, const std::function<void()>* between)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), end_(p_ + data.size()), between_(between) {}

  bool Item(json* out, int depth) {
    if (depth > kMaxDepth || p_ >= end_) return false;
    uint8_t initial = *p_++;
    uint8_t major = initial >> 5, info = initial & 31;
    // Major 7 is handled before the argument is read, because its low bits select a constant or a
    // float width rather than a count.
    if (major == 7) return Simple(info, out);
    uint64_t value = 0;
    bool indefinite = info == 31;
    if (!indefinite && !Argument(info, &value)) return false;
    switch (major) {
      case 0:
        *out = value;
        return true;
      case 1:
        // A negative number is stored as -1 - n, so 0x20 is -1. The largest n accepted here gives
        // exactly INT64_MIN.
        if (value > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = -1 - static_cast<int64_t>(value);
        return true;
      case 2: {
        const uint8_t* bytes;
        if (indefinite || !Take(value, &bytes)) return false;
        return Utf16ToUtf8(bytes, value, out);
      }
      case 3: {
        const uint8_t* bytes;
        if (indefinite || !Take(value, &bytes)) return false;
        *out = std::string(reinterpret_cast<const char*>(bytes), value);
        return true;
      }
      case 4: {
        *out = json::array();
        auto& array = out->get_ref<json::array_t&>();
        // Elements are added as they are read and nothing is reserved from the declared count, so
        // a huge count in a short message fails at the end of the bytes instead of allocating for
        // it.
        for (uint64_t i = 0; indefinite || i < value; ++i) {
          if (indefinite && Break()) return true;
          array.emplace_back();
          if (!Item(&array.back(), depth + 1)) return false;
        }
        return true;
      }
      case 5: {
        *out = json::object();
        for (uint64_t i = 0; indefinite || i < value; ++i) {
          if (indefinite && Break()) return true;
          json key;
          if (!Item(&key, depth + 1) || !key.is_string()) return false;
          // A repeated key finds its existing slot, so the last value wins.
          if (!Item(&(*out)[key.get_ref<const std::string&>()], depth + 1)) return false;
        }
        return true;
      }
      case 6:
        if (indefinite) return false;
        if (value == kEnvelopeTag) return EnvelopeItem(out, depth);
        if (value == kBinaryTag) return Binary(out);
        return Item(out, depth + 1);  // other tags: the value as it is
    }
    return false;
  }

  bool AtEnd() const { return p_ == end_; }

 private:
  bool Argument(uint8_t info, uint64_t* value) {
    if (info < 24) {
      *value = info;
      return true;
    }
    if (info > 27) return false;
    // 24 to 27 mean 1, 2, 4 or 8 bytes.
    size_t n = size_t{1} << (info - 24);
    if (static_cast<size_t>(end_ - p_) < n) return false;
    *value = 0;
    for (size_t i = 0; i < n; ++i) *value = *value << 8 | *p_++;
    return true;
  }
  bool Take(uint64_t n, const uint8_t** bytes) {
    // Compares with the bytes left instead of adding n to the pointer, which a huge length could
    // push out of range.
    if (static_cast<uint64_t>(end_ - p_) < n) return false;
    *bytes = p_;
    p_ += n;
    return true;
  }
  bool Break() {
    if (p_ < end_ && *p_ == 0xff) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Simple(uint8_t info, json* out) {
    uint64_t bits = 0;
    switch (info) {
      case 20:
        *out = false;
        return true;
      case 21:
        *out = true;
        return true;
      case 22:
      // 23 is CBOR's undefined; JSON has no such value, so it becomes null too.
      case 23:
        *out = nullptr;
        return true;
      case 25: {
        if (!Argument(info, &bits)) return false;
        int exponent = (bits >> 10) & 0x1f;
        double mantissa = static_cast<double>(bits & 0x3ff);
        // Half precision: exponent 0 is a subnormal and 31 is infinity or NaN. For 0x3c00 the
        // exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1.
        double v = exponent == 0    ? std::ldexp(mantissa, -24)
                   : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                    : std::ldexp(mantissa + 1024, exponent - 25);
        Number(bits & 0x8000 ? -v : v, out);
        return true;
      }
      case 26: {
        if (!Argument(info, &bits)) return false;
        uint32_t b = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b, sizeof f);
        Number(static_cast<double>(f), out);
        return true;
      }
      case 27: {
        if (!Argument(info, &bits)) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        Number(d, out);
        return true;
      }
    }
    return false;
  }
  // The browser sends every JavaScript number as a double; over JSON a whole
  // one arrives as an integer, and clients should not see the difference.
  static void Number(double d, json* out) {
    // Up to 2^53 the conversion to an integer is exact. 3.0 becomes 3, while 3.5, 1e300 and
    // infinities stay doubles.
    if (std::isfinite(d) && std::fabs(d) <= 9007199254740992.0 && d == std::trunc(d))
      *out = static_cast<int64_t>(d);
    else
      *out = d;
  }
  // Tag 24 holds a byte string whose content is exactly one item.
  bool EnvelopeItem(json* out, int depth) {
    if (p_ >= end_ || (*p_ >> 5) != 2) return false;
    uint8_t info = *p_++ & 31;
    uint64_t size;
    const uint8_t* inner;
    if (!Argument(info, &size) || !Take(size, &inner)) return false;
    // The nested decoder ends where the envelope ends, so a wrong inner length cannot read into
    // the bytes that follow. It continues the depth count, which keeps the recursion limit valid
    // across envelopes.
    Decoder nested(std::string_view(reinterpret_cast<const char*>(inner), size), between_);
    return nested.Item(out, depth + 1) && nested.AtEnd();
  }
  bool Binary(json* out) {
    if (p_ >= end_ || (*p_ >> 5) != 2) return false;
    uint8_t info = *p_++ & 31;
    uint64_t size;
    const uint8_t* bytes;
    if (!Argument(info, &size) || !Take(size, &bytes)) return false;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    // Three bytes become four characters; missing bytes at the end count as zero bits and are
    // shown by "=". The two bytes 4d 61 give "TWE=".
    for (uint64_t i = 0; i < size; i += 3) {
      uint32_t chunk =
          bytes[i] << 16 | (i + 1 < size ? bytes[i + 1] << 8 : 0) | (i + 2 < size ? bytes[i + 2] : 0);
      text.push_back(kAlphabet[chunk >> 18 & 63]);
      text.push_back(kAlphabet[chunk >> 12 & 63]);
      text.push_back(i + 1 < size ? kAlphabet[chunk >> 6 & 63] : '=');
      text.push_back(i + 2 < size ? kAlphabet[chunk & 63] : '=');
    }
    *out = std::move(text);
    return true;
  }
  bool Utf16ToUtf8(const uint8_t* bytes, uint64_t size, json* out) {
    if (size % 2) return false;
    // Measured first, then written in place: a string of tens of megabytes is
    // neither grown step by step nor made three times too large.
    size_t length = 0;
    // This pass must count exactly what the second one writes, since that one stores through a
    // bare pointer. A lone surrogate counts three bytes, the size of U+FFFD in UTF-8.
    for (uint64_t i = 0; i < size; i += 2) {
      const uint32_t unit = bytes[i] | bytes[i + 1] << 8;
      if (unit < 0x80) {
        length += 1;
      } else if (unit < 0x800) {
        length += 2;
      } else if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < size &&
                 (bytes[i + 3] & 0xfc) == 0xdc) {  // a pair: four bytes for two units
        length += 4;
        i += 2;
      } else {
        length += 3;
      }
    }
    std::string text;
    hugepages::Reserve(text, length);
    text.resize(length);
    char* o = text.data();
    for (uint64_t i = 0, turn = kTurnBytes; i < size; i += 2) {
      // The callback runs only between whole characters. A 10 MiB string gives it two turns, near
      // 4 and 8 MiB; one of 4 MiB or less gives none. The test is >= because a surrogate pair can
      // step over the exact mark.
      if (i >= turn && *between_) {
        (*between_)();
        turn = i + kTurnBytes;
      }
      uint32_t cp = bytes[i] | bytes[i + 1] << 8;
      if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
        continue;
      }
      if (cp >= 0xd800 && cp < 0xdc00 && i + 3 < size) {
        uint32_t low = bytes[i + 2] | bytes[i + 3] << 8;
        if (low >= 0xdc00 && low < 0xe000) {
          // Joins the pair: d83d de00 gives 0x10000 + 0xf400 + 0x200 = U+1F600. The extra step in
          // i skips the low half.
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          i += 2;
        }
      }
      if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // a lone surrogate
      if (cp < 0x800) {
        *o++ = static_cast<char>(0xc0 | cp >> 6);
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xe0 | cp >> 12);
        *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        *o++ = static_cast<char>(0xf0 | cp >> 18);
        *o++ = static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    text.resize(static_cast<size_t>(o - text.data()));
    *out = std::move(text);
    return true;
  }

  // A long string is converted in parts of this many bytes, the caller's
  // turn between them.
  static constexpr uint64_t kTurnBytes = uint64_t{4} << 20;

  const uint8_t* p_;
  const uint8_t* end_;
  const std::function<void()>* between_;
};

}  // namespace

size_t EnvelopeSize(std::string_view data) {
  static const char kHead[] = {static_cast<char>(0xd8), static_cast<char>(kEnvelopeTag),
                               static_cast<char>(0x5a)};
  // Compares as many header bytes as have arrived, so a wrong first byte is rejected at once while
  // an empty or partial header asks for more.
  size_t known = std::min<size_t>(data.size(), sizeof kHead);
  if (data.substr(0, known) != std::string_view(kHead, known)) return SIZE_MAX;
  if (data.size() < 7) return 0;
  auto* b = reinterpret_cast<const uint8_t*>(data.data());
  size_t size = size_t{b[3]} << 24 | size_t{b[4]} << 16 | size_t{b[5]} << 8 | b[6];
  // The result may exceed data.size(); the caller must compare the two before treating the
  // envelope as complete.
  return 7 + size;
}

void Encode(const json& value, std::string* out) {
  switch (value.type()) {
    case json::value_t::object: {
      // The map is built apart so that its size is known before the header is written. Arrays need
      // no length and go straight to out.
      std::string map(1, static_cast<char>(0xbf));
      for (const auto& [key, item] : value.items()) {
        String(key, &map);
        Encode(item, &map);
      }
      map.push_back(static_cast<char>(0xff));
      Envelope(map, out);
      return;
    }
    case json::value_t::array:
      out->push_back(static_cast<char>(0x9f));
      for (const auto& item : value) Encode(item, out);
      out->push_back(static_cast<char>(0xff));
      return;
    case json::value_t::string:
      String(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::boolean:
      out->push_back(static_cast<char>(value.get<bool>() ? 0xf5 : 0xf4));
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // The browser takes 32-bit integers; anything wider travels as a double.
      if (value.is_number_unsigned() && value.get<uint64_t>() > INT32_MAX)
        return Double(value.get<double>(), out);
      // Unsigned values that get here fit in 32 bits, so reading them as signed changes nothing.
      // Negative ones are written as -1 - n: -5 becomes 0x24.
      int64_t n = value.get<int64_t>();
      if (n > INT32_MAX || n < INT32_MIN) return Double(static_cast<double>(n), out);
      if (n >= 0)
        Head(0, static_cast<uint64_t>(n), out);
      else
        Head(1, static_cast<uint64_t>(-1 - n), out);
      return;
    }
    case json::value_t::number_float:
      Double(value.get<double>(), out);
      return;
    default:
      out->push_back(static_cast<char>(0xf6));  // null, and anything without a CBOR form
      return;
  }
}

// A message that is not an object is sent as an empty map, so the result is an envelope in either
// case.
std::string EncodeMessage(const json& message) {
  std::string out;
  Encode(message.is_object() ? message : json::object(), &out);
  return out;
}

// Decodes into a local value, so out changes only on success. Bytes left after the item count as
// failure, and so does an exception, whether from allocation or from between.
bool Decode(std::string_view data, json* out, const std::function<void()>& between) {
  try {
    Decoder decoder(data, &between);
    json value;
    if (!decoder.Item(&value, 0) || !decoder.AtEnd()) return false;
    *out = std::move(value);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace devtools::cbor
