#include <gtest/gtest.h>

#include "Cbor.h"
#include "Framing.h"

namespace devtools::cbor {
namespace {

using json = nlohmann::json;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Wrap(const std::string& item) {
  uint32_t n = static_cast<uint32_t>(item.size());
  return Bytes({0xd8, 0x18, 0x5a, int(n >> 24 & 0xff), int(n >> 16 & 0xff), int(n >> 8 & 0xff),
                int(n & 0xff)}) +
         item;
}

TEST(Cbor, DecodesTheBrowsersHabits) {
  // {"id":1,"result":{"value":"é中😀","n":-2,"big":2^32,"f":1.0,"bin":<tag 22>,"list":[true,null]}}
  // with the result in an envelope, indefinite maps, the string as UTF-16LE,
  // a half-precision float, and one definite-length array.
  std::string result =
      Bytes({0xbf, 0x65}) + "value" + Bytes({0x48, 0xe9, 0x00, 0x2d, 0x4e, 0x3d, 0xd8, 0x00, 0xde}) +
      Bytes({0x61}) + "n" + Bytes({0x21}) + Bytes({0x63}) + "big" + Bytes({0x1b, 0, 0, 0, 1, 0, 0, 0, 0}) +
      Bytes({0x61}) + "f" + Bytes({0xf9, 0x3c, 0x00}) + Bytes({0x63}) + "bin" +
      Bytes({0xd6, 0x43, 'a', 'b', 'c'}) + Bytes({0x64}) + "list" + Bytes({0x82, 0xf5, 0xf6}) + Bytes({0xff});
  std::string message =
      Wrap(Bytes({0xbf, 0x62}) + "id" + Bytes({0x01, 0x66}) + "result" + Wrap(result) + Bytes({0xff}));
  EXPECT_EQ(EnvelopeSize(message), message.size());
  json got;
  ASSERT_TRUE(Decode(message, &got));
  EXPECT_EQ(got, json::parse(R"({"id":1,"result":{"value":"é中😀","n":-2,"big":4294967296,"f":1.0,
                                 "bin":"YWJj","list":[true,null]}})"));
}

TEST(Cbor, EncodedValuesComeBackUnchanged) {
  for (
      const char* text : {
          R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true}})",
          R"({"s":"","ascii":"plain","latin":"é","cjk":"中文","astral":"😀 x","nested":[[],{},[{"a":[1,2]}]]})",
          R"({"ints":[0,23,24,255,256,65535,65536,2147483647,-1,-24,-25,-2147483648],"f":[0.5,-1e300],"b":[true,false,null]})",
      }) {
    json value = json::parse(text);
    json back;
    ASSERT_TRUE(Decode(EncodeMessage(value), &back)) << text;
    EXPECT_EQ(back, value) << text;
  }
  // Wider integers travel as doubles, since the browser reads 32-bit ones, and
  // whole doubles come back as integers, as they would over JSON.
  json back;
  ASSERT_TRUE(Decode(EncodeMessage({{"n", 4294967296LL}, {"w", 2.0}, {"h", 2.5}, {"e", 1e300}}), &back));
  EXPECT_EQ(back["n"].get<int64_t>(), 4294967296LL);
  EXPECT_TRUE(back["w"].is_number_integer());
  EXPECT_TRUE(back["h"].is_number_float());
  EXPECT_TRUE(back["e"].is_number_float());
}

// A string of megabytes is converted in parts, the caller's turn between
// them, and comes out whole: no pair is cut where a part ends.
TEST(Cbor, ALongStringGivesItsCallerTurnsAndComesOutWhole) {
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += "\xc3\xa9\xf0\x9f\x98\x80x";  // é😀x: four UTF-16 units
  const std::string message = EncodeMessage({{"value", text}});
  int turns = 0;
  json back;
  ASSERT_TRUE(Decode(message, &back, [&turns] { ++turns; }));
  EXPECT_GE(turns, 1);
  EXPECT_TRUE(back["value"] == text);
}

// A reply as the browser writes it ("id" first, in an indefinite map) keeps
// everything but its id when the id is swapped, whatever the ids' widths.
TEST(Cbor, SwapsTheIdOfAReplyWithoutDecodingIt) {
  const std::string result =
      "\xd8\x18\x5a" + std::string("\x00\x00\x00\x0c", 4) + "\xbf\x65value\x63" + "abc" + "\xff";
  for (uint64_t from : {0ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull, 2147483647ull}) {
    for (uint64_t to : {0ull, 23ull, 24ull, 70000ull, 4294967296ull}) {
      std::string head("\xbf\x62id", 4);
      json number = from;
      std::string encoded;
      Encode(number, &encoded);
      const std::string reply = Wrap(head + encoded + "\x66result" + result + "\xff");
      uint64_t id = 99;
      size_t rest = 0;
      ASSERT_TRUE(LeadingId(reply, &id, &rest)) << from;
      EXPECT_EQ(id, from);
      const std::string swapped = WithId(reply, rest, to);
      EXPECT_EQ(EnvelopeSize(swapped), swapped.size());
      json back;
      ASSERT_TRUE(Decode(swapped, &back)) << from << " " << to;
      EXPECT_EQ(back, json({{"id", to}, {"result", {{"value", "abc"}}}}));
    }
  }
  // Anything else goes the general way.
  uint64_t id = 0;
  size_t rest = 0;
  for (const std::string& other :
       {EncodeMessage({{"error", {{"code", 1}}}, {"id", 1}}), std::string("\xd8\x18"),
        Wrap("\xbf\x62id\x20\xff"), Wrap("\xbf\x62id\x19\x01"), std::string()})
    EXPECT_FALSE(LeadingId(other, &id, &rest)) << other.size();
}

TEST(Cbor, EncodesTheWayTheBrowserExpects) {
  std::string out = EncodeMessage({{"id", 1}, {"method", "M"}, {"params", {{"s", "é"}}}});
  // An envelope around an indefinite map ...
  ASSERT_EQ(out.substr(0, 3), Bytes({0xd8, 0x18, 0x5a}));
  EXPECT_EQ(EnvelopeSize(out), out.size());
  EXPECT_EQ(static_cast<uint8_t>(out[7]), 0xbf);
  EXPECT_EQ(static_cast<uint8_t>(out.back()), 0xff);
  // ... params in an envelope of its own, and non-ASCII text as UTF-16LE.
  std::string params = Wrap(Bytes({0xbf, 0x61, 's', 0x42, 0xe9, 0x00, 0xff}));
  EXPECT_NE(out.find(params), std::string::npos);
}

TEST(Cbor, RefusesDamagedInputWithoutCrashing) {
  std::string good = EncodeMessage(json::parse(R"({"id":1,"result":{"value":"é","list":[1,2,3]}})"));
  json got;
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Decode(good.substr(0, n), &got)) << "cut at " << n;
  EXPECT_FALSE(Decode(good + Bytes({0x01}), &got));  // trailing bytes
  for (const std::string& bad : {
           Bytes({0xd8, 0x18, 0x5a, 0, 0, 0, 9, 0xbf, 0xff}),  // envelope longer than its content
           Wrap(Bytes({0xbf, 0xff, 0x01})),                    // envelope holding two items
           Bytes({0x43, 0xe9, 0x00, 0x00}),                    // UTF-16 of odd length
           Bytes({0xbf, 0x01, 0x02, 0xff}),                    // a key that is not a string
           Bytes({0xff}),                                      // a break with nothing to end
           Bytes({0x5f, 0xff}),                                // indefinite byte string
           Bytes({0x1c}),                                      // reserved argument size
           std::string(5000, static_cast<char>(0x9f)),         // nesting without end
       })
    EXPECT_FALSE(Decode(bad, &got)) << testing::PrintToString(bad);
}

TEST(Cbor, EnvelopeSizeWaitsForTheHeader) {
  std::string message = EncodeMessage({{"id", 1}});
  for (size_t n = 0; n < 7; ++n) EXPECT_EQ(EnvelopeSize(message.substr(0, n)), 0u) << n;
  EXPECT_EQ(EnvelopeSize(message.substr(0, 7)), message.size());
  EXPECT_EQ(EnvelopeSize("{\"id\":1}"), SIZE_MAX);
  EXPECT_EQ(EnvelopeSize(Bytes({0xd8, 0x19})), SIZE_MAX);
}

// A host's replies to a client that takes CBOR: envelopes (which hold NUL
// bytes) between NUL-ended JSON texts, empty messages included, cut anywhere.
TEST(Cbor, ReaderCutsMixedStreamsHoweverTheyArrive) {
  const std::string envelope = EncodeMessage({{"id", 2}, {"result", {{"s", std::string("a\0b", 3)}}}});
  ASSERT_NE(envelope.find('\0'), std::string::npos);
  const std::string stream =
      std::string("{\"id\":1}") + '\0' + envelope + '\0' + '\0' + envelope + "{\"method\":\"E\"}" + '\0';
  for (size_t split = 0; split <= stream.size(); ++split) {
    MessageReader reader;
    std::vector<std::pair<bool, json>> got;
    std::string_view text;
    bool binary = false, broken = false;
    for (std::string_view part :
         {std::string_view(stream).substr(0, split), std::string_view(stream).substr(split)}) {
      reader.Append(part.data(), part.size());
      while (reader.NextAny(&text, &binary, &broken)) {
        json m;
        ASSERT_TRUE(binary ? Decode(text, &m) : ParseJson(text, &m)) << split;
        got.emplace_back(binary, m);
      }
      EXPECT_FALSE(broken) << split;
    }
    ASSERT_EQ(got.size(), 4u) << split;
    EXPECT_EQ(got[0], std::make_pair(false, json({{"id", 1}})));
    EXPECT_EQ(got[1], std::make_pair(true, json({{"id", 2}, {"result", {{"s", std::string("a\0b", 3)}}}})));
    EXPECT_EQ(got[2], got[1]);
    EXPECT_EQ(got[3], std::make_pair(false, json({{"method", "E"}})));
  }
}

TEST(Cbor, ReaderCutsEnvelopesHoweverTheyArrive) {
  std::string stream =
      EncodeMessage({{"id", 1}}) + EncodeMessage({{"method", "E"}, {"params", {{"s", "中"}}}});
  for (size_t split = 0; split <= stream.size(); ++split) {
    MessageReader reader;
    std::vector<json> got;
    std::string_view text;
    bool broken = false;
    for (std::string_view part :
         {std::string_view(stream).substr(0, split), std::string_view(stream).substr(split)}) {
      reader.Append(part.data(), part.size());
      while (reader.NextEnvelope(&text, &broken)) {
        json m;
        ASSERT_TRUE(Decode(text, &m));
        got.push_back(m);
      }
      EXPECT_FALSE(broken) << split;
    }
    ASSERT_EQ(got.size(), 2u) << split;
    EXPECT_EQ(got[1]["params"]["s"], "中");
  }
  MessageReader reader;
  reader.Append("{}", 2);
  std::string_view text;
  bool broken = false;
  EXPECT_FALSE(reader.NextEnvelope(&text, &broken));
  EXPECT_TRUE(broken);
}

}  // namespace
}  // namespace devtools::cbor
