// The client side of a WebSocket (RFC 6455) over a connected stream socket:
// the opening handshake, masked frames out, and a reader that cuts incoming
// frames into whole messages without copying them more than needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bidi::ws {

// Acknowledges what arrives on a TCP socket at once, until the kernel goes
// back to delaying. Firefox writes its answers without TCP_NODELAY: one
// written while the one before is unacknowledged waits for our delayed
// acknowledgement, 40 ms, on every pair of requests in flight.
void AckAtOnce(int fd);

std::array<unsigned char, 20> Sha1(std::string_view data);
std::string Base64(std::string_view bytes);

// The Sec-WebSocket-Accept a server must answer to key.
std::string AcceptFor(std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string NewKey();
// The opening request for ws://host/path. No Origin header: Firefox refuses
// any request that carries one.
std::string HandshakeRequest(std::string_view host, std::string_view path, std::string_view key);
// Checks the server's answer up to and including its blank line; empty when
// it accepts the upgrade for key, else why not.
std::string CheckHandshakeAnswer(std::string_view head, std::string_view key);

// The server's side of the handshake, for our own server on a Unix socket:
// empty with *answer the "101 Switching Protocols" when head (the request up
// to and including its blank line) asks for a WebSocket, else why not, with
// *answer a "400 Bad Request". A request with an Origin is refused, as
// Firefox refuses it: no web page may reach us through a browser.
std::string AnswerHandshake(std::string_view head, std::string* answer);

enum Opcode : unsigned char {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Appends one whole frame, masked with mask as a client must.
void AppendFrame(Opcode opcode, std::string_view payload, uint32_t mask, std::string* out);
// The same with a fresh random mask.
void AppendFrame(Opcode opcode, std::string_view payload, std::string* out);
// One whole frame unmasked, as a server sends it.
void AppendServerFrame(Opcode opcode, std::string_view payload, std::string* out);
// Its header alone, for a payload of size bytes appended in pieces after it.
void AppendServerFrameHeader(Opcode opcode, size_t size, std::string* out);
// A close frame's payload: the status code, then the reason.
std::string ClosePayload(uint16_t code, std::string_view reason = {});

// Collects bytes from a descriptor and hands out whole messages and control
// frames. A message in one frame is a view into the buffer as it was read; the
// fragments of a longer one are moved together in place once each, and the
// buffer is sized from the frame headers, so a large message is not copied on
// its way up. A view lasts until the next read.
class FrameReader {
 public:
  enum class Status { kData, kAgain, kEnd, kError };
  enum class Kind { kNone, kText, kBinary, kClose, kPing, kPong, kBroken };

  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // One read() into the buffer (the descriptor is normally non-blocking).
  Status ReadFrom(int fd);
  void Append(const char* data, size_t size);
  // The next whole message or control frame, kNone when more bytes are
  // needed. After kBroken the stream cannot be followed: error() says why.
  Kind Next(std::string_view* payload);
  const std::string& error() const { return error_; }
  // Whether it broke on a message above the limit (close status 1009, not 1002).
  bool overLimit() const { return overLimit_; }

  // On a server's side the frames come masked, and are unmasked in place.
  void SetFromClient(bool fromClient) { fromClient_ = fromClient; }

  // Messages above the limit break the stream, before their bytes are kept.
  void SetLimit(size_t bytes) { limit_ = bytes; }
  static constexpr size_t kDefaultLimit = size_t{1} << 30;

 private:
  Kind Broken(std::string why);
  void Reserve(size_t free);

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // the mapping's length, 0 when from the heap
  size_t end_ = 0;     // bytes read
  size_t pos_ = 0;     // the next frame's header
  size_t need_ = 0;    // bytes still missing from the frame at pos_, when known
  // A fragmented message so far: its bytes at [start_, start_ + length_).
  bool inMessage_ = false;
  Kind kind_ = Kind::kNone;
  size_t start_ = 0;
  size_t length_ = 0;
  size_t limit_ = kDefaultLimit;
  std::string error_;
  bool overLimit_ = false;
  bool fromClient_ = false;
};

}  // namespace bidi::ws
