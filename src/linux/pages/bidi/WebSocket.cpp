/*
 * Builds and checks both sides of the WebSocket opening handshake, writes frames, and cuts
 * incoming bytes back into messages. A client sends HandshakeRequest with a key from NewKey and
 * gives the same key to CheckHandshakeAnswer; a server replies with what AnswerHandshake wrote.
 * Both sides derive the accept value through AcceptFor. After that FrameReader is fed by ReadFrom
 * or Append, and Next is to be called until it returns kNone, as one read can bring several
 * frames. The payloads it hands out are views into the reader's own buffer, so they must be used
 * before more bytes are fed in.
 */
#include "WebSocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "platform/posix/HugePages.h"

namespace bidi::ws {

namespace {

// The least room ReadFrom makes before a read; a new buffer gets at least twice this, 128 KiB.
constexpr size_t kMinRead = 64 * 1024;
// A drained buffer larger than this is freed at the next ReadFrom; one of exactly 1 MiB is kept.
constexpr size_t kIdleCapacity = 1024 * 1024;
// The fixed string RFC 6455 has both sides append to the key before hashing; any change breaks
// every handshake.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// n must lie between 1 and 31, as a shift by 32 would be undefined.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block into h. The result depends on what h held before, so blocks must be
// passed in order, starting from Sha1's initial values.
void Sha1Block(const unsigned char* block, uint32_t h[5]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from where it
// stopped. On false the buffer may be partly filled.
bool RandomBytes(void* out, size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists token (any case).
bool ListsToken(std::string_view value, std::string_view token) {
  // In "keep-alive, Upgrade" the first comma is at 10, so the second item starts at 11 and is
  // trimmed to "Upgrade". When no comma is left, start becomes size + 1 and ends the loop.
  for (size_t start = 0; start <= value.size();) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (SameText(Trim(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

// Calls each(name, value), both trimmed, for the header lines after the
// first line (which ends at lineEnd); stops once each returns false.
template <class Each>
void EachHeader(std::string_view head, size_t lineEnd, Each each) {
  // at stands on the line break before the next header, hence the + 2. Without a first line break,
  // at is npos and no header is visited.
  for (size_t at = lineEnd; at != std::string_view::npos && at + 2 < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    at = next;
    const size_t colon = line.find(':');
    // This also passes over the empty line that closes the head.
    if (colon == std::string_view::npos) continue;
    if (!each(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)))) return;
  }
}

}  // namespace

// Linux does not keep quick acknowledgement on for good, so one call does not cover the whole life
// of the socket. The result is ignored: failure costs only speed.
void AckAtOnce(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

std::array<unsigned char, 20> Sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t whole = data.size() / 64 * 64;
  for (size_t i = 0; i < whole; i += 64) Sha1Block(bytes + i, h);
  // The tail, the 0x80 marker and the length in bits fill one or two blocks.
  unsigned char tail[128] = {};
  size_t rest = data.size() - whole;
  if (rest) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // The marker takes 1 byte and the length 8. A rest of 55 still fits one block, 55 + 9 = 64,
  // while 56 needs a second.
  size_t blocks = rest + 9 <= 64 ? 1 : 2;
  uint64_t bits = uint64_t{data.size()} * 8;
  // Written backwards from the end of the last block, which puts the length in big-endian order as
  // SHA-1 demands.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < blocks; ++i) Sha1Block(tail + 64 * i, h);
  std::array<unsigned char, 20> digest;
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// Each 3 bytes become 4 characters, and a short last group is padded with '='. The single byte
// 0x4D gives n = 0x4D0000, so the indexes 19 and 16 and the text "TQ==".
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) n |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Hashes the key's Base64 text as it stands, not the 16 bytes it encodes. The 20-byte digest
// becomes 28 characters.
std::string AcceptFor(std::string_view key) {
  auto digest = Sha1(std::string(key) + kGuid);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string NewKey() {
  char nonce[16];
  // Should the kernel call fail, all 16 bytes are drawn again from random_device, so a partly
  // filled nonce does not matter.
  if (!RandomBytes(nonce, sizeof nonce)) {
    std::random_device device;
    for (char& c : nonce) c = static_cast<char>(device());
  }
  return Base64(std::string_view(nonce, sizeof nonce));
}

// host, path and key are inserted as they are and must hold no line breaks, which would end their
// line early. The caller keeps key for checking the answer.
std::string HandshakeRequest(std::string_view host, std::string_view path, std::string_view key) {
  std::string request;
  request.append("GET ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(host).append("\r\n");
  request.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  request.append("Sec-WebSocket-Version: 13\r\n\r\n");
  return request;
}

// Returns an empty string when the answer is good, else the reason. Status comes first, so a
// refusal is reported with its own status line rather than as a missing header.
std::string CheckHandshakeAnswer(std::string_view head, std::string_view key) {
  size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.1 101 Switching Protocols": the code is the second word.
  size_t space = status.find(' ');
  // The character after the three digits must be a space or the end, so "1010" does not pass for
  // 101.
  if (space == std::string_view::npos || status.substr(space + 1, 3) != "101" ||
      (status.size() > space + 4 && status[space + 4] != ' '))
    return "refused: " + std::string(status);
  bool upgrade = false, connection = false;
  // A view into head, valid as long as the caller's text is.
  std::string_view accept;
  bool haveAccept = false;
  EachHeader(head, lineEnd, [&](std::string_view name, std::string_view value) {
    if (SameText(name, "Upgrade")) upgrade = SameText(value, "websocket");
    if (SameText(name, "Connection")) connection = ListsToken(value, "upgrade");
    if (SameText(name, "Sec-WebSocket-Accept")) {
      accept = value;
      haveAccept = true;
    }
    return true;
  });
  if (!upgrade) return "no \"Upgrade: websocket\" in the answer";
  if (!connection) return "no \"Connection: Upgrade\" in the answer";
  if (!haveAccept) return "no Sec-WebSocket-Accept in the answer";
  // Compared exactly, unlike the header names, because case carries meaning in Base64.
  if (accept != AcceptFor(key)) return "wrong Sec-WebSocket-Accept: " + std::string(accept);
  return {};
}

// The answer starts as a 400 and is replaced only after every test has passed, so each early
// return leaves a refusal ready to send.
std::string AnswerHandshake(std::string_view head, std::string* answer) {
  *answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  size_t lineEnd = head.find("\r\n");
  std::string_view request = head.substr(0, lineEnd);
  // 13 is the length of "GET " plus " HTTP/1.1"; anything shorter would let the two tests overlap.
  if (request.substr(0, 4) != "GET " || request.size() < 13 ||
      request.substr(request.size() - 9) != " HTTP/1.1")
    return "not a GET request: " + std::string(request.substr(0, 80));
  bool upgrade = false, connection = false, version = false;
  std::string_view key;
  bool origin = false;
  EachHeader(head, lineEnd, [&](std::string_view name, std::string_view value) {
    if (SameText(name, "Upgrade")) upgrade = SameText(value, "websocket");
    if (SameText(name, "Connection")) connection = ListsToken(value, "upgrade");
    if (SameText(name, "Sec-WebSocket-Version")) version = value == "13";
    if (SameText(name, "Sec-WebSocket-Key")) key = value;
    // Overwritten for each header, but the walk stops at the first Origin, so a true value
    // survives. Browsers send this header with WebSocket requests, so their connections are turned
    // down here.
    origin = SameText(name, "Origin");
    return !origin;
  });
  if (origin) return "a request with an Origin";
  if (!upgrade || !connection) return "not a WebSocket upgrade";
  if (!version) return "not WebSocket version 13";
  if (key.empty()) return "no Sec-WebSocket-Key";
  *answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptFor(key) + "\r\n\r\n";
  return {};
}

// Writes a client frame, masked as the protocol requires of clients. The payload must not point
// into out, since growing out may move its bytes.
void AppendFrame(Opcode opcode, std::string_view payload, uint32_t mask, std::string* out) {
  size_t size = payload.size();
  out->push_back(static_cast<char>(0x80 | opcode));  // always whole: nothing here is sent in pieces
  // Sizes up to 125 sit in the second byte itself; 126 there announces a 2-byte length and 127 an
  // 8-byte one. A size of 300 is written as 0xFE, 0x01, 0x2C, the top bit of 0xFE saying that a
  // mask follows.
  if (size < 126) {
    out->push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out->push_back(static_cast<char>(0x80 | 126));
    out->push_back(static_cast<char>(size >> 8));
    out->push_back(static_cast<char>(size));
  } else {
    out->push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(uint64_t{size} >> (8 * i)));
  }
  // The mask goes out high byte first, and payload byte i is XORed with key byte i modulo 4. The
  // peer counts the same way, so the order must match on both sides.
  const unsigned char key[4] = {static_cast<unsigned char>(mask >> 24),
                                static_cast<unsigned char>(mask >> 16), static_cast<unsigned char>(mask >> 8),
                                static_cast<unsigned char>(mask)};
  out->append(reinterpret_cast<const char*>(key), 4);
  size_t at = out->size();
  out->append(payload);
  char* p = out->data() + at;
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

// Draws a new mask for each frame; the other overload takes a given one, which makes its output
// repeatable.
void AppendFrame(Opcode opcode, std::string_view payload, std::string* out) {
  uint32_t mask = 0;
  if (!RandomBytes(&mask, sizeof mask)) mask = std::random_device()();
  AppendFrame(opcode, payload, mask, out);
}

// The same length forms without the mask bit, as servers must not mask. With the header alone, a
// caller can send a large payload from where it lies; it must then send exactly size bytes.
void AppendServerFrameHeader(Opcode opcode, size_t size, std::string* out) {
  out->push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    out->push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out->push_back(static_cast<char>(126));
    out->push_back(static_cast<char>(size >> 8));
    out->push_back(static_cast<char>(size));
  } else {
    out->push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(uint64_t{size} >> (8 * i)));
  }
}

void AppendServerFrame(Opcode opcode, std::string_view payload, std::string* out) {
  AppendServerFrameHeader(opcode, payload.size(), out);
  out->append(payload);
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  // The code goes first, in big-endian order: 1000 becomes 0x03, 0xE8.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason.substr(0, 123));  // a control frame holds at most 125 bytes
  return payload;
}

FrameReader::FrameReader() = default;

FrameReader::~FrameReader() {
  // A nonzero mapped_ is both the length of the mapping and the sign that the buffer did not come
  // from new[]; each release must follow it.
  if (mapped_)
    munmap(data_, mapped_);
  else
    delete[] data_;
}

// Makes room for free more bytes after end_. What is no longer needed (frames
// handed out) is dropped first; a mapped buffer grows by remapping, which
// moves no bytes.
void FrameReader::Reserve(size_t free) {
  if (capacity_ - end_ >= free) return;
  // An unfinished message must survive from its first fragment on, although pos_ has already moved
  // past those bytes.
  const size_t keep = inMessage_ ? start_ : pos_;
  const size_t live = end_ - keep;
  // Moves the bytes down only when they fill at most half the buffer, so that a nearly full one
  // grows instead of being shifted again and again for little room.
  if (keep > 0 && capacity_ - live >= free && live <= capacity_ / 2) {
    std::memmove(data_, data_ + keep, live);
  } else {
    // With a capacity of 128 KiB, 100 KiB live and 1 MiB wanted, this picks 1124 KiB, the exact
    // need. For small needs doubling wins and keeps regrowth rare.
    const size_t capacity = std::max({capacity_ * 2, live + free, kMinRead * 2});
    // Remapping keeps every offset, so it is used only with nothing to drop in front, and the
    // adjustments at the end are skipped.
    if (mapped_ && keep == 0) {
      void* p = mremap(data_, mapped_, capacity, MREMAP_MAYMOVE);
      // A failed mremap leaves the old mapping and the members as they were, so the destructor can
      // still release it.
      if (p == MAP_FAILED) throw std::bad_alloc();
      hugepages::Prefer(p, capacity);
      data_ = static_cast<char*>(p);
      capacity_ = mapped_ = capacity;
      return;
    }
    char* data = nullptr;
    size_t mapped = 0;
    if (capacity >= hugepages::kLarge) {
      data = static_cast<char*>(hugepages::Map(capacity));
      if (data) mapped = capacity;
    }
    // The heap serves small buffers, and large ones too when Map gives nothing.
    if (!data) data = new char[capacity];
    if (live) std::memcpy(data, data_ + keep, live);
    if (mapped_)
      munmap(data_, mapped_);
    else
      delete[] data_;
    data_ = data;
    capacity_ = capacity;
    mapped_ = mapped;
  }
  end_ = live;
  // Offsets now count from the dropped part's end: start_ becomes 0 inside a message, pos_
  // otherwise.
  pos_ -= keep;
  if (inMessage_) start_ -= keep;
}

FrameReader::Status FrameReader::ReadFrom(int fd) {
  // A buffer that grew for one huge message goes back to its idle size.
  if (!inMessage_ && pos_ == end_ && capacity_ > kIdleCapacity) {
    if (mapped_)
      munmap(data_, mapped_);
    else
      delete[] data_;
    data_ = nullptr;
    // With all of these at zero, Reserve allocates afresh and has nothing to copy.
    capacity_ = mapped_ = end_ = pos_ = 0;
  }
  // The frame's header said how long it is: room for all of it at once.
  Reserve(std::max(kMinRead, need_));
  for (;;) {
    // Reserve has left room, so the size asked for is not zero and a result of 0 does mean the
    // peer closed.
    ssize_t n = read(fd, data_ + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      // What is still missing of the frame shrinks with each read, so the next Reserve asks only
      // for the rest.
      need_ = need_ > static_cast<size_t>(n) ? need_ - static_cast<size_t>(n) : 0;
      return Status::kData;
    }
    if (n == 0) return Status::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::kAgain;
    return Status::kError;
  }
}

// The way in for bytes that were not read from the descriptor by ReadFrom. It may move the buffer
// just the same, which ends the views given out before.
void FrameReader::Append(const char* data, size_t size) {
  if (size == 0) return;
  Reserve(size);
  std::memcpy(data_ + end_, data, size);
  end_ += size;
  need_ = need_ > size ? need_ - size : 0;
}

// Drops everything buffered and keeps the reason. Once the stream is out of step, no later frame
// boundary can be trusted, so Next goes on returning kBroken.
FrameReader::Kind FrameReader::Broken(std::string why) {
  error_ = std::move(why);
  pos_ = end_;
  inMessage_ = false;
  return Kind::kBroken;
}

// Returns the next whole message or control frame, or kNone when more bytes are needed. A frame is
// consumed only when complete; until then its header is parsed again on each call.
FrameReader::Kind FrameReader::Next(std::string_view* payload) {
  if (!error_.empty()) return Kind::kBroken;
  for (;;) {
    need_ = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data_ + pos_);
    const size_t have = end_ - pos_;
    if (have < 2) return Kind::kNone;
    const bool fin = p[0] & 0x80;
    const unsigned opcode = p[0] & 0x0F;
    if (p[0] & 0x70) return Broken("a frame with reserved bits set");
    const bool masked = p[1] & 0x80;
    // One reader serves one direction: clients must mask their frames and servers must not.
    if (masked != fromClient_)
      return Broken(fromClient_ ? "an unmasked frame from the client" : "a masked frame from the server");
    size_t header = 2;
    uint64_t length = p[1] & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    // Where the length ends and, in a masked frame, the 4 key bytes begin.
    const size_t lengthEnd = header;
    if (masked) header += 4;
    if (have < header) return Kind::kNone;
    if (lengthEnd > 2) {
      length = 0;
      for (size_t i = 2; i < lengthEnd; ++i) length = length << 8 | p[i];
      if (length >> 63) return Broken("a frame length with its top bit set");
    }
    const bool control = opcode >= kClose;
    // Control frames may come between the fragments of a message, so they must be whole and short,
    // and they leave the message's state alone.
    if (control && (!fin || length > 125)) return Broken("a fragmented or long control frame");
    if (!control) {
      if (opcode == kContinuation && !inMessage_) return Broken("a continuation frame with no message");
      if (opcode != kContinuation && inMessage_) return Broken("a new message inside a fragmented one");
      if (opcode != kContinuation && opcode != kText && opcode != kBinary)
        return Broken("unknown opcode " + std::to_string(opcode));
      // The limit covers the whole message, not one fragment. It is tested on the header, before
      // any room is made for the announced bytes.
      const uint64_t sofar = inMessage_ ? length_ : 0;
      if (length > limit_ || sofar + length > limit_) {
        overLimit_ = true;
        return Broken("a message of at least " + std::to_string(length > limit_ ? length : sofar + length) +
                      " bytes, above the limit of " + std::to_string(limit_));
      }
    }
    // Subtracting from have avoids a sum that a large length could overflow. For a 200-byte
    // unmasked frame with 100 bytes here, the header is 4 and need_ becomes 104.
    if (have - header < length) {
      need_ = header + length - have;
      return Kind::kNone;
    }
    const size_t body = pos_ + header;
    if (masked) {
      const unsigned char key[4] = {p[lengthEnd], p[lengthEnd + 1], p[lengthEnd + 2], p[lengthEnd + 3]};
      char* bytes = data_ + body;
      // Unmasked in place, and only once the frame is whole: a second pass over the same bytes
      // would mask them again.
      for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i & 3]);
    }
    pos_ = body + length;
    if (control) {
      *payload = std::string_view(data_ + body, length);
      // A control payload that came between fragments must be used before the next call, which may
      // move a later fragment over it.
      return opcode == kClose ? Kind::kClose : opcode == kPing ? Kind::kPing : Kind::kPong;
    }
    if (!inMessage_) {
      kind_ = opcode == kText ? Kind::kText : Kind::kBinary;
      start_ = body;
      length_ = length;
    } else {
      // Fragments close up behind the first; headers and control frames
      // between them are written over.
      std::memmove(data_ + start_ + length_, data_ + body, length);
      length_ += length;
    }
    // Without the final bit the message stays open, and the loop looks for its next fragment in
    // what is already buffered.
    inMessage_ = !fin;
    if (fin) {
      *payload = std::string_view(data_ + start_, length_);
      return kind_;
    }
  }
}

}  // namespace bidi::ws
