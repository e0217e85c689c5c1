/*
 * Stream bytes collect in one contiguous buffer, where begin_ <= scan_ <= end_ mark what is handed
 * out, what is searched and what is filled. ReadFrom and Append add at the end once Reserve has
 * made room; Next, NextEnvelope and NextAny cut messages off the front as views, which a later
 * ReadFrom or Append may invalidate. ParseJson turns such a view into a document, while
 * AppendMessage and Outbox carry messages the other way. The descriptor helpers at the end prepare
 * the sockets and check who is connected.
 */
#include "Framing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Cbor.h"
#include "platform/posix/HugePages.h"

namespace devtools {

namespace {

constexpr size_t kMinRead = 64 * 1024;
// ReadFrom drops an empty buffer only above four times this, 1 MiB; the next Reserve then starts
// again from at least 128 KiB.
constexpr size_t kIdleCapacity = 256 * 1024;

using json = nlohmann::json;

// Builds the document like nlohmann's own DOM parser, except that strings and
// keys are moved out of the lexer's buffer.
class MovingBuilder {
 public:
  explicit MovingBuilder(json* root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(json::number_integer_t v) { return Put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Put(v); }
  bool string(json::string_t& v) { return Put(std::move(v)); }
  bool binary(json::binary_t& v) { return Put(std::move(v)); }
  bool start_object(std::size_t) {
    stack_.push_back(Slot(json::object()));
    return true;
  }
  // One key_ is enough for any depth: the value that follows uses the slot at once, before a
  // nested object can name its own keys. A repeated key finds the existing slot, so
  // {"dup":1,"dup":2} ends with 2.
  bool key(json::string_t& k) {
    key_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(Slot(json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse report failure by its result instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  template <typename V>
  bool Put(V&& v) {
    Slot(json(std::forward<V>(v)));
    return true;
  }
  // Places a value where the parser is, returning where it went. Containers on
  // the stack stay put: an array only grows while none of its children is open.
  json* Slot(json&& v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *key_ = std::move(v);
    return key_;
  }

  json* root_;
  json* key_ = nullptr;
  std::vector<json*> stack_;
};

}  // namespace

MessageReader::MessageReader() = default;
MessageReader::~MessageReader() = default;

MessageReader::Block::Block(size_t size) {
  // When the mapping fails, control falls through to the heap and mapped_ stays 0, which is how
  // the destructor picks between munmap and delete[].
  if (size >= hugepages::kLarge)
    if (void* p = hugepages::Map(size)) {
      data_ = static_cast<char*>(p);
      mapped_ = size;
      return;
    }
  data_ = new char[size];
}

MessageReader::Block::~Block() {
  if (mapped_)
    munmap(data_, mapped_);
  else
    delete[] data_;
}

MessageReader::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

MessageReader::Block& MessageReader::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // The old memory moves into a local and is released when that goes out of scope, after this
    // block has taken over the new one.
    Block old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

// Makes at least free bytes available after end_, by sliding the live bytes to the front or by
// moving them to a larger block. With capacity 131072, begin_ 120000 and end_ 130000, a request
// for 65536 slides the 10000 live bytes. When more than half the buffer is live it grows instead,
// so big remainders are not shifted again and again.
void MessageReader::Reserve(size_t free) {
  if (capacity_ - end_ >= free) return;
  size_t live = end_ - begin_;
  if (begin_ > 0 && capacity_ - live >= free && live <= capacity_ / 2) {
    std::memmove(data_.get(), data_.get() + begin_, live);
  } else {
    size_t capacity = std::max({capacity_ * 2, live + free, kMinRead * 2});
    Block data(capacity);
    if (live) std::memcpy(data.get(), data_.get() + begin_, live);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  // Both branches put the live bytes at offset 0, so scan_ has to be rebased while begin_ still
  // holds the old start.
  scan_ -= begin_;
  end_ = live;
  begin_ = 0;
}

MessageReader::Status MessageReader::ReadFrom(int fd) {
  // This counts all bytes not yet handed out, complete messages included, so callers should drain
  // the reader between reads.
  if (end_ - begin_ > kMaxMessage) return Status::kTooLarge;
  // A buffer that grew for one huge message goes back to its idle size.
  if (begin_ == end_ && capacity_ > kIdleCapacity * 4) {
    data_.reset();
    capacity_ = begin_ = scan_ = end_ = 0;
  }
  // An envelope names its size up front: room for all of it at once, rather
  // than a buffer that doubles (and copies) its way up to it.
  size_t want = kMinRead;
  // The size is 0 while the header is incomplete and SIZE_MAX when the bytes are no envelope; both
  // keep the default room. With 65536 bytes of a 10000007-byte envelope buffered, want becomes
  // 9934471.
  const size_t envelope = cbor::EnvelopeSize(std::string_view(data_.get() + begin_, end_ - begin_));
  if (envelope != 0 && envelope != SIZE_MAX && envelope <= kMaxMessage && envelope > end_ - begin_)
    want = envelope - (end_ - begin_);  // exactly the rest: the buffer never doubles past it
  // want is at least 1, so read() is never given a length of zero, whose result of 0 would pass
  // for the end of the stream.
  Reserve(want);
  for (;;) {
    ssize_t n = read(fd, data_.get() + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return Status::kData;
    }
    if (n == 0) return Status::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::kAgain;
    return Status::kError;
  }
}

void MessageReader::Append(const char* data, size_t size) {
  if (size == 0) return;
  Reserve(size);
  std::memcpy(data_.get() + end_, data, size);
  end_ += size;
}

bool MessageReader::Next(std::string_view* message) {
  while (scan_ < end_) {
    const char* base = data_.get();
    const void* nul = std::memchr(base + scan_, 0, end_ - scan_);
    if (!nul) {
      // The unfinished message stays at begin_, but its bytes are not searched again: the next
      // call looks only at what has arrived since.
      scan_ = end_;
      return false;
    }
    size_t at = static_cast<const char*>(nul) - base;
    size_t begin = begin_;
    begin_ = scan_ = at + 1;
    if (at > begin) {
      *message = std::string_view(base + begin, at - begin);
      return true;
    }
  }
  return false;
}

bool MessageReader::NextEnvelope(std::string_view* message, bool* broken) {
  std::string_view rest(data_.get() + begin_, end_ - begin_);
  size_t size = cbor::EnvelopeSize(rest);
  *broken = size == SIZE_MAX;
  // An incomplete envelope returns false with *broken false and consumes nothing, so the call can
  // be repeated after more data.
  if (size == 0 || size == SIZE_MAX || size > rest.size()) return false;
  *message = rest.substr(0, size);
  begin_ += size;
  scan_ = begin_;
  return true;
}

bool MessageReader::NextAny(std::string_view* message, bool* binary, bool* broken) {
  *broken = false;
  // Empty messages are skipped here: Next would go on past them into what
  // may be an envelope.
  while (begin_ < end_ && data_[begin_] == 0) ++begin_;
  // Skipping NULs can carry begin_ past scan_; Next must not search bytes already dropped.
  scan_ = std::max(scan_, begin_);
  // A JSON text starts with '{', an envelope with its tag (0xd8).
  if (begin_ < end_ && static_cast<unsigned char>(data_[begin_]) == 0xd8) {
    *binary = true;
    return NextEnvelope(message, broken);
  }
  *binary = false;
  return Next(message);
}

// Parses into a local value and assigns it only on success, so *out keeps its old content on
// failure. Text after the first value counts as failure too.
bool ParseJson(std::string_view text, json* out) {
  try {
    json value;
    MovingBuilder builder(&value);
    if (!json::sax_parse(text.data(), text.data() + text.size(), &builder)) return false;
    *out = std::move(value);
    return true;
  } catch (...) {
    return false;
  }
}

// JSON escapes control characters inside strings, so the only NUL byte added is the one that ends
// the message.
void AppendMessage(const json& message, std::string* out) {
  *out += message.dump(-1, ' ', false, json::error_handler_t::replace);
  out->push_back('\0');
}

bool Outbox::Flush(int fd, size_t limit) {
  while (!messages.empty()) {
    const std::string& front = messages.front();
    // The flags keep this call from blocking even on a blocking socket, and turn a vanished peer
    // into an error rather than a SIGPIPE.
    ssize_t n = send(fd, front.data() + sent, front.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == front.size()) {
        // A message leaves the count only when all of it is written, so a half-sent front still
        // weighs its full size against limit.
        queued -= front.size();
        messages.pop_front();
        sent = 0;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The limit matters only once the socket is full; a queue of exactly limit bytes already
      // fails.
      return queued < limit;
    } else {
      return false;
    }
  }
  return true;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int AcceptOwn(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    unsigned uid = 0;
    // A refused peer does not end the call: the loop goes on to the next waiting connection.
    if (!PeerCredentials(fd, &uid, nullptr) || uid != geteuid()) {
      close(fd);
      continue;
    }
    int size = 1 << 20;
    // The result is ignored, so a connection is still returned if the larger buffer is not
    // granted. The caller owns the descriptor.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
  }
}

bool PeerCredentials(int fd, unsigned* uid, int* pid) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  if (uid) *uid = cred.uid;
  if (pid) *pid = cred.pid;
  return true;
}

}  // namespace devtools
