// The WebSocket pieces on their own: the digest and encoding the handshake
// needs, the checks on the server's answer, and the frame reader fed bytes
// chosen here, whole and one at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WebSocket.h"
#include "WireSupport.h"

namespace bidi::ws {
namespace {

using test::ClientFrame;
using test::ServerFrame;

// Checks the WebSocket handshake functions against fixed strings and drives the frame reader with
// wire bytes built here. Frames from the ServerFrame and ClientFrame helpers are appended to a
// reader, which is then asked for the next item until it has none or reports the stream broken. A
// reader expects unmasked frames unless it is told that they come from a client. The closing tests
// join the two ends: the client's request is answered by the server code and that answer checked
// by the client code, and the server's frames are compared with the helper's.
std::string Hex(const std::array<unsigned char, 20>& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The byte has to be unsigned, or a high one would shift to a negative index. 0xa9 gives
    // digits 10 and 9, the "a9" that starts the digest of "abc".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Repeat(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

TEST(Sha1Test, KnownDigests) {
  struct Row {
    std::string input, digest;
  };
  // Padding takes at least one byte and the length eight, in blocks of 64. So 55 bytes just fit
  // one block (55 + 1 + 8 = 64), 56 spill into a second, and 64 fill one block and leave the
  // padding a block of its own. The repeated row is 640 bytes, exactly ten blocks before padding.
  const Row rows[] = {
      // RFC 3174's four test vectors.
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      // Where the padding and the length need a second block, or just do not.
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
  };
  // A failure names the input by its length, since one input is a million characters long.
  for (const auto& row : rows) EXPECT_EQ(Hex(Sha1(row.input)), row.digest) << row.input.size() << " bytes";
}

TEST(Base64Test, KnownEncodings) {
  // The rows pass through each remainder of a division by three, hence two, one or no "=" at the
  // end. The last has an explicit length because it holds a zero byte: ff fe 00 splits into 63,
  // 63, 56 and 0, which are "//4A".
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Base64(in), out);
}

TEST(HandshakeTest, AcceptIsTheOneFromTheRfcExample) {
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeTest, KeysAreFreshSixteenBytes) {
  std::string a = NewKey(), b = NewKey();
  // Sixteen bytes are five groups of three and one byte over: 5 * 4 + 4 = 24 characters, the last
  // two of them padding.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

TEST(HandshakeTest, RequestHasNoOrigin) {
  std::string request = HandshakeRequest("127.0.0.1:4444", "/session", "KEY");
  // The whole request is compared, so any header added to it fails here, not only an Origin.
  // AnswerHandshake refuses a request that has one.
  EXPECT_EQ(request,
            "GET /session HTTP/1.1\r\nHost: 127.0.0.1:4444\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

struct AnswerRow {
  const char* name;
  std::string head;
  std::string error;  // empty: accepted
};

class HandshakeAnswerTest : public ::testing::TestWithParam<AnswerRow> {};

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// This is what AcceptFor gives for kKey, as tested above, so the two constants can only change
// together.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST_P(HandshakeAnswerTest, Checked) {
  // The key is the one the client sent, and an empty result means that the answer was accepted.
  EXPECT_EQ(CheckHandshakeAnswer(GetParam().head, kKey), GetParam().error);
}

// Header names and the two tokens match in any case, "upgrade" may be one item of a list, and the
// space after a colon may be absent. The status must be 101 as a whole number, which 1010 is not
// although it starts with those digits. NoUpgrade and NoConnection carry the right accept value,
// so the absent header alone decides them.
INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeAnswerTest,
    ::testing::Values(
        AnswerRow{"Good",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                      kAccept + "\r\n\r\n",
                  ""},
        AnswerRow{"OtherCaseAndListedToken",
                  "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                  "sec-websocket-accept:" +
                      kAccept + "\r\n\r\n",
                  ""},
        AnswerRow{"WrongAccept",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
                  "wrong Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        AnswerRow{"NoAccept",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                  "no Sec-WebSocket-Accept in the answer"},
        AnswerRow{"BadRequest", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
                  "refused: HTTP/1.1 400 Bad Request"},
        AnswerRow{"A1010Status", "HTTP/1.1 1010 Odd\r\n\r\n", "refused: HTTP/1.1 1010 Odd"},
        AnswerRow{"NoUpgrade",
                  "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                      kAccept + "\r\n\r\n",
                  "no \"Upgrade: websocket\" in the answer"},
        AnswerRow{"NoConnection",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                      kAccept + "\r\n\r\n",
                  "no \"Connection: Upgrade\" in the answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the reader hands out, in order; payloads as strings.
struct Out {
  FrameReader::Kind kind;
  std::string payload;
  bool operator==(const Out& o) const { return kind == o.kind && payload == o.payload; }
};

// Only the size is printed, because payloads here run to 65536 bytes.
void PrintTo(const Out& out, std::ostream* os) {
  *os << "kind " << static_cast<int>(out.kind) << " of " << out.payload.size() << " bytes";
}

struct FrameRow {
  const char* name;
  std::string bytes;
  std::vector<Out> out;
  std::string error;  // after the last one, when it is kBroken
  // A row without a limit gets the reader's default, which is the 1073741824 in TerabyteHeader's
  // message.
  size_t limit = FrameReader::kDefaultLimit;
};

void PrintTo(const FrameRow& row, std::ostream* os) { *os << row.name; }

// The reader is passed by reference so that the caller can ask it for error() afterwards.
std::vector<Out> ReadAll(FrameReader& reader, std::vector<std::string> pieces) {
  std::vector<Out> got;
  for (const auto& piece : pieces) {
    reader.Append(piece.data(), piece.size());
    std::string_view payload;
    // One piece may complete several frames, so the reader is emptied before the next piece goes
    // in. In the byte-by-byte run most pieces complete nothing and the loop ends at once.
    for (FrameReader::Kind kind; (kind = reader.Next(&payload)) != FrameReader::Kind::kNone;) {
      // The payload is copied because the view points into the reader's buffer. For kBroken the
      // view is not looked at, and the rows expect an empty string there.
      got.push_back({kind, kind == FrameReader::Kind::kBroken ? "" : std::string(payload)});
      if (kind == FrameReader::Kind::kBroken) return got;
    }
  }
  return got;
}

class FrameReaderTest : public ::testing::TestWithParam<FrameRow> {};

TEST_P(FrameReaderTest, WholeAndByteByByte) {
  const FrameRow& row = GetParam();
  // Each way of feeding gets a reader of its own, since a reader keeps its partial message and its
  // error.
  FrameReader whole;
  whole.SetLimit(row.limit);
  EXPECT_EQ(ReadAll(whole, {row.bytes}), row.out);
  EXPECT_EQ(whole.error(), row.error);

  FrameReader bytewise;
  bytewise.SetLimit(row.limit);
  std::vector<std::string> pieces;
  // Single bytes put a cut at every place in a header, a length and a payload. The result must be
  // the same as for the whole input.
  for (char c : row.bytes) pieces.emplace_back(1, c);
  EXPECT_EQ(ReadAll(bytewise, pieces), row.out);
  EXPECT_EQ(bytewise.error(), row.error);
}

using K = FrameReader::Kind;

// Lengths up to 125 sit in the header's second byte, 126 to 65535 take two more bytes and larger
// ones eight, and a longer form than needed is accepted. Control frames come out as they arrive,
// so the ping precedes the text it interrupted. The limit counts a whole message and is inclusive:
// 100 passes, while 60 kept bytes and a header announcing 41 make 101 and fail. TerabyteHeader's
// length is a 1 followed by five zero bytes, 2^40. Raw strings holding zero bytes need their
// explicit length.
INSTANTIATE_TEST_SUITE_P(
    Rows, FrameReaderTest,
    ::testing::Values(
        FrameRow{"OneText", ServerFrame(kText, "{}"), {{K::kText, "{}"}}, ""},
        FrameRow{"EmptyText", ServerFrame(kText, ""), {{K::kText, ""}}, ""},
        FrameRow{"SixteenBitLength",
                 ServerFrame(kText, std::string(126, 'x')) + ServerFrame(kText, std::string(65535, 'y')),
                 {{K::kText, std::string(126, 'x')}, {K::kText, std::string(65535, 'y')}},
                 ""},
        FrameRow{"SixtyFourBitLength",
                 ServerFrame(kText, std::string(65536, 'z')),
                 {{K::kText, std::string(65536, 'z')}},
                 ""},
        FrameRow{"LengthLongerThanNeeded", ServerFrame(kText, "ab", true, 8), {{K::kText, "ab"}}, ""},
        FrameRow{"Fragments",
                 ServerFrame(kText, "ab", false) + ServerFrame(kContinuation, "", false) +
                     ServerFrame(kContinuation, std::string(300, 'c'), false) +
                     ServerFrame(kContinuation, "d"),
                 {{K::kText, "ab" + std::string(300, 'c') + "d"}},
                 ""},
        FrameRow{"ControlFramesBetweenFragments",
                 ServerFrame(kText, "one ", false) + ServerFrame(kPing, "p1") +
                     ServerFrame(kContinuation, "two ", false) + ServerFrame(kPong, "") +
                     ServerFrame(kContinuation, "three") + ServerFrame(kBinary, "\x01"),
                 {{K::kPing, "p1"}, {K::kPong, ""}, {K::kText, "one two three"}, {K::kBinary, "\x01"}},
                 ""},
        FrameRow{"Close",
                 ServerFrame(kClose,
                             "\x03\xe8"
                             "bye"),
                 {{K::kClose,
                   "\x03\xe8"
                   "bye"}},
                 ""},
        FrameRow{"MaskedFromTheServer",
                 ClientFrame(kText, "{}", 0x01020304),
                 {{K::kBroken, ""}},
                 "a masked frame from the server"},
        FrameRow{
            "ReservedBits", std::string("\xc1\x00", 2), {{K::kBroken, ""}}, "a frame with reserved bits set"},
        FrameRow{"UnknownOpcode", std::string("\x83\x00", 2), {{K::kBroken, ""}}, "unknown opcode 3"},
        FrameRow{"ContinuationFirst",
                 ServerFrame(kContinuation, "x"),
                 {{K::kBroken, ""}},
                 "a continuation frame with no message"},
        FrameRow{"MessageInsideMessage",
                 ServerFrame(kText, "a", false) + ServerFrame(kText, "b"),
                 {{K::kBroken, ""}},
                 "a new message inside a fragmented one"},
        FrameRow{"FragmentedPing",
                 ServerFrame(kPing, "a", false),
                 {{K::kBroken, ""}},
                 "a fragmented or long control frame"},
        FrameRow{"LongPing",
                 ServerFrame(kPing, std::string(126, 'p')),
                 {{K::kBroken, ""}},
                 "a fragmented or long control frame"},
        FrameRow{"TopBitLength",
                 std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10),
                 {{K::kBroken, ""}},
                 "a frame length with its top bit set"},
        // The limit is checked on the header, before any of the bytes are kept.
        FrameRow{"OverTheLimitInOneFrame",
                 ServerFrame(kText, std::string(101, 'x')).substr(0, 4),
                 {{K::kBroken, ""}},
                 "a message of at least 101 bytes, above the limit of 100",
                 100},
        FrameRow{"OverTheLimitInFragments",
                 ServerFrame(kText, std::string(60, 'x'), false) +
                     ServerFrame(kContinuation, std::string(41, 'y')).substr(0, 2),
                 {{K::kBroken, ""}},
                 "a message of at least 101 bytes, above the limit of 100",
                 100},
        FrameRow{"AtTheLimit",
                 ServerFrame(kText, std::string(100, 'x')),
                 {{K::kText, std::string(100, 'x')}},
                 "",
                 100},
        FrameRow{"TerabyteHeader",
                 std::string("\x81\x7f\0\0\x01\0\0\0\0\0", 10),
                 {{K::kBroken, ""}},
                 "a message of at least 1099511627776 bytes, above the limit of 1073741824"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReaderTest, AMessageInOneFrameIsHandedOutWhereItWasRead) {
  // Each view points into the reader's buffer, right after its header.
  FrameReader reader;
  // 100000 is above 65535, so the header is two bytes and an eight-byte length, ten in all.
  std::string frame = ServerFrame(kText, std::string(100000, 'q'));
  std::string two = frame + frame;
  // Both frames go in with one Append, so nothing is added to the buffer between the two views.
  reader.Append(two.data(), two.size());
  std::string_view a, b;
  ASSERT_EQ(reader.Next(&a), K::kText);
  ASSERT_EQ(reader.Next(&b), K::kText);
  // The second payload must start one header after the end of the first. A payload copied
  // elsewhere would not keep that distance.
  EXPECT_EQ(b.data(), a.data() + a.size() + 10);
}

}  // namespace
}  // namespace bidi::ws

namespace bidi::ws {
namespace {

// Our own server's side: the request our client writes is accepted with the
// answer our client checks; anything else gets a 400 and why.
TEST(ServerHandshakeTest, AnswersOurClientAndRefusesTheRest) {
  const std::string key = NewKey();
  std::string answer;
  // Both calls need the same key, because the accept value in the answer is derived from it.
  EXPECT_EQ(AnswerHandshake(HandshakeRequest("127.0.0.1:0", "/session", key), &answer), "");
  EXPECT_EQ(CheckHandshakeAnswer(answer, key), "");

  // The text stops after the key's line, without the blank line that ends a head, so that a case
  // can still add a header. The Origin case is thus complete in all else and refused for that
  // header alone.
  const std::string good =
      "GET /session HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      key + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string why;
  };
  // The cases also fix the order of the checks. The POST has no upgrade either but is refused for
  // its method, and the old version has no key but is refused for its version.
  const std::vector<Case> refused = {
      {"from a web page", good + "Origin: http://evil.example\r\n\r\n", "a request with an Origin"},
      {"not a GET", "POST /session HTTP/1.1\r\n\r\n", "not a GET request: POST /session HTTP/1.1"},
      {"no upgrade", "GET /session HTTP/1.1\r\nHost: x\r\n\r\n", "not a WebSocket upgrade"},
      {"an old version",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "not WebSocket version 13"},
      {"no key",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "no Sec-WebSocket-Key"},
  };
  for (const Case& c : refused) {
    // The same string is used throughout and still holds the accepted answer before the first
    // case, so the next check also shows that a refusal replaces it.
    EXPECT_EQ(AnswerHandshake(c.head, &answer), c.why) << c.what;
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // answer begins with the 400 status.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.what;
  }
}

// A server's reader takes masked frames of every length form, fragmented too,
// byte by byte, and refuses an unmasked one; the frames it writes our client reads.
TEST(ServerFrameTest, ClientFramesUnmaskedAndServerFramesRead) {
  const std::string big(70000, 'b');
  // Five bytes fit the short length and 70000 need the eight-byte one. The first mask has four
  // different bytes, so applying them in the wrong order would garble "hello"; the second, with
  // equal bytes, would not show that.
  std::string wire = ClientFrame(kText, "hello", 0x11223344) + ClientFrame(kText, big, 0xA5A5A5A5);
  // "fragments" in two frames, a ping between them.
  std::string first = ClientFrame(kText, "frag", 0x01020304);
  // The first byte holds the final-fragment bit above the opcode. Writing the bare opcode clears
  // that bit and leaves the length, mask and payload as they were.
  first[0] = static_cast<char>(kText);  // not the last fragment
  wire += first + ClientFrame(kPing, "p", 7) + ClientFrame(kContinuation, "ments", 0x0A0B0C0D);
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    FrameReader reader;
    // This turns the masking rule round: the reader now requires the mask that it refuses from a
    // server.
    reader.SetFromClient(true);
    std::vector<std::pair<FrameReader::Kind, std::string>> seen;
    auto drain = [&] {
      std::string_view payload;
      for (FrameReader::Kind kind; (kind = reader.Next(&payload)) != FrameReader::Kind::kNone;) {
        seen.emplace_back(kind, std::string(payload));
        // A broken stream is recorded as an entry and then left, so it shows up in the comparison
        // below and cannot keep this loop running.
        if (kind == FrameReader::Kind::kBroken) break;
      }
    };
    if (bytewise) {
      // The comma makes both calls the loop's body, so the reader is drained after each byte.
      for (char c : wire) reader.Append(&c, 1), drain();
    } else {
      reader.Append(wire.data(), wire.size());
      drain();
    }
    // Five frames give four entries, since the two fragments are joined and the ping comes out
    // before them. The check has to stop the test on failure because the lines below index up to
    // 3.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].second, "hello");
    EXPECT_EQ(seen[1].second, big);
    EXPECT_EQ(seen[2].first, FrameReader::Kind::kPing);
    EXPECT_EQ(seen[3].second, "fragments");
  }
  FrameReader strict;
  strict.SetFromClient(true);
  // Server frames carry no mask, so one of them serves as the bad client frame.
  std::string unmasked = ServerFrame(kText, "x");
  strict.Append(unmasked.data(), unmasked.size());
  std::string_view payload;
  EXPECT_EQ(strict.Next(&payload), FrameReader::Kind::kBroken);
  EXPECT_EQ(strict.error(), "an unmasked frame from the client");

  // What the server writes is what the test's own server frames are.
  for (const std::string& text : {std::string("hi"), std::string(300, 'm'), big}) {
    std::string out;
    // A fresh string for each text keeps the earlier frame out of the comparison. Equal bytes mean
    // that the client's reader takes the real server's frames as it takes the helper's in the
    // tests above.
    AppendServerFrame(kText, text, &out);
    EXPECT_EQ(out, ServerFrame(kText, text)) << text.size();
  }
}

}  // namespace
}  // namespace bidi::ws
