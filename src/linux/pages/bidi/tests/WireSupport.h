// Frames as the server side writes and reads them, for tests that play the
// server byte by byte.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "WebSocket.h"

namespace bidi::test {

// An unmasked frame as a server sends it. lengthBytes forces the 16-bit (2)
// or 64-bit (8) length form; 0 picks the shortest.
inline std::string ServerFrame(ws::Opcode opcode, const std::string& payload, bool fin = true,
                               int lengthBytes = 0) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t size = payload.size();
  if (lengthBytes == 0) lengthBytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
  out.push_back(static_cast<char>(lengthBytes == 0 ? size : lengthBytes == 2 ? 126 : 127));
  for (int i = lengthBytes - 1; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
  return out + payload;
}

// A masked frame, as a client sends it.
inline std::string ClientFrame(ws::Opcode opcode, const std::string& payload, uint32_t mask) {
  std::string out;
  ws::AppendFrame(opcode, payload, mask, &out);
  return out;
}

// One frame from the client, unmasked, as the server sees it.
struct ReadFrame {
  bool ok = false;  // a whole frame came within the time limit
  std::string why;  // when not ok
  bool fin = false;
  bool masked = false;
  unsigned opcode = 0;
  uint32_t mask = 0;
  std::string payload;
};

// Reads exactly size bytes, each read waiting at most limitMs.
inline bool ReadExactly(int fd, size_t size, std::string* out, int limitMs) {
  out->clear();
  while (out->size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) return false;
    char chunk[65536];
    size_t want = std::min(sizeof chunk, size - out->size());
    ssize_t n = read(fd, chunk, want);
    if (n <= 0) return false;
    out->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

inline ReadFrame ReadClientFrame(int fd, int limitMs = 10000) {
  ReadFrame frame;
  std::string head;
  if (!ReadExactly(fd, 2, &head, limitMs)) {
    frame.why = "no frame from the client in " + std::to_string(limitMs) + " ms";
    return frame;
  }
  const auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
  frame.fin = b0 & 0x80;
  frame.opcode = b0 & 0x0F;
  frame.masked = b1 & 0x80;
  uint64_t size = b1 & 0x7F;
  std::string more;
  if (size >= 126) {
    if (!ReadExactly(fd, size == 126 ? 2 : 8, &more, limitMs)) {
      frame.why = "the frame's length did not come";
      return frame;
    }
    size = 0;
    for (char c : more) size = size << 8 | static_cast<unsigned char>(c);
  }
  if (frame.masked) {
    if (!ReadExactly(fd, 4, &more, limitMs)) {
      frame.why = "the frame's mask did not come";
      return frame;
    }
    for (char c : more) frame.mask = frame.mask << 8 | static_cast<unsigned char>(c);
  }
  if (!ReadExactly(fd, size, &frame.payload, limitMs)) {
    frame.why = "the frame's payload did not come";
    return frame;
  }
  for (size_t i = 0; frame.masked && i < frame.payload.size(); ++i)
    frame.payload[i] = static_cast<char>(frame.payload[i] ^ (frame.mask >> (8 * (3 - i % 4))));
  frame.ok = true;
  return frame;
}

}  // namespace bidi::test
