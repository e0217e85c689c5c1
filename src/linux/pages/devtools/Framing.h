// Message framing shared by the client, the host and the tests: each message
// is one JSON text ended by a NUL byte, on sockets and on the browser's pipe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace devtools {

// Collects bytes from a descriptor and cuts them into NUL-ended messages. A
// message is handed out as a view into the buffer, so a large one is never
// copied on its way to the parser; the view lasts until the next read.
class MessageReader {
 public:
  enum class Status { kData, kAgain, kEnd, kError, kTooLarge };

  MessageReader();
  ~MessageReader();

  // One read() into the buffer (the descriptor is normally non-blocking).
  Status ReadFrom(int fd);
  void Append(const char* data, size_t size);
  // The next complete message without its NUL; empty messages are skipped.
  bool Next(std::string_view* message);
  // For the browser's binary pipe, where each message is one CBOR envelope
  // with no NUL: the next complete envelope. *broken is set when the bytes do
  // not start with one (the stream cannot be followed any further).
  bool NextEnvelope(std::string_view* message, bool* broken);
  // For a stream that carries both (a host's replies to a client that takes
  // the browser's CBOR as it comes): the next message of either kind, *binary
  // telling which.
  bool NextAny(std::string_view* message, bool* binary, bool* broken);
  size_t Buffered() const { return end_ - begin_; }

  static constexpr size_t kMaxMessage = size_t{1} << 30;

 private:
  void Reserve(size_t free);

  // A buffer; one for a message of megabytes is mapped on its own, in huge
  // pages where the system allows, rather than faulted in 4 KB at a time.
  class Block {
   public:
    Block() = default;
    explicit Block(size_t size);
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    char* get() const { return data_; }
    char& operator[](size_t i) const { return data_[i]; }
    void reset() { *this = Block(); }

   private:
    char* data_ = nullptr;
    size_t mapped_ = 0;  // the mapping's length, 0 when from the heap
  };

  Block data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first byte not yet handed out
  size_t scan_ = 0;   // bytes before this hold no NUL
  size_t end_ = 0;
};

// Parses one JSON text. Strings are moved out of the parser rather than copied,
// which matters for the multi-megabyte strings a page can return.
bool ParseJson(std::string_view text, nlohmann::json* out);

// Serialises a message and appends it with its NUL. Invalid UTF-8 is replaced,
// never thrown.
void AppendMessage(const nlohmann::json& message, std::string* out);

// Messages waiting for a peer, written as far as its socket takes them now.
struct Outbox {
  std::deque<std::string> messages;
  size_t sent = 0;    // bytes of messages.front() already written
  size_t queued = 0;  // bytes waiting in messages
  void Push(std::string message) {
    queued += message.size();
    messages.push_back(std::move(message));
  }
  bool empty() const { return messages.empty(); }
  // False when the peer is gone, or has stopped reading with more than
  // limit bytes waiting: cut off before it eats all memory.
  bool Flush(int fd, size_t limit);
};

// Small descriptor helpers.
bool SetNonBlocking(int fd);
// The next connection waiting on a listener from a process of our own user,
// with a send buffer of a megabyte; another user's is closed without a word.
// -1 when none waits, errno saying why (EMFILE or ENFILE: out of descriptors).
int AcceptOwn(int listener);
// The uid (and pid) of a Unix socket's peer; false when the kernel cannot say.
bool PeerCredentials(int fd, unsigned* uid, int* pid);

}  // namespace devtools
