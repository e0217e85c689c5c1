// The client against a peer played by the test over a socket pair: every byte
// the "host" sends is chosen here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "DevTools.h"
#include "Framing.h"

namespace devtools {
namespace {

using json = nlohmann::json;

class ConnectionTest : public ::testing::Test {
 protected:
  // One end is handed to the connection and the other stays with the test as peer_, which is the
  // only end TearDown closes.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    connection_ = Connection::Adopt(fds[0]);
    peer_ = fds[1];
    ASSERT_TRUE(connection_);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }
  // Loops because write() may take only part of the bytes. It counts on a blocking peer_, and
  // PeerRequests switches that off.
  void PeerWrite(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = write(peer_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void PeerSend(const json& message) {
    std::string text;
    AppendMessage(message, &text);
    PeerWrite(text);
  }
  // The requests the client has written so far.
  std::vector<json> PeerRequests() {
    // The reader lives only for this call, so an incomplete request at the end is lost with it.
    MessageReader reader;
    // Without this the last read would wait for more data; now it returns kAgain and ends the
    // loop. peer_ stays non-blocking afterwards.
    SetNonBlocking(peer_);
    while (reader.ReadFrom(peer_) == MessageReader::Status::kData) {
    }
    // Cutting starts only after the last read, since each read may invalidate earlier views.
    std::vector<json> out;
    std::string_view text;
    while (reader.Next(&text)) {
      json m;
      if (ParseJson(text, &m)) out.push_back(std::move(m));
    }
    return out;
  }
  void PeerClose() {
    close(peer_);
    // Marks the end as closed so that TearDown does not close the same number twice.
    peer_ = -1;
  }

  std::unique_ptr<Connection> connection_;
  int peer_ = -1;
};

// No Wait comes before the requests are read, so Send itself must have written them. The
// comparisons are exact: omitted params must appear as an empty object, and sessionId must be
// absent when no session was given.
TEST_F(ConnectionTest, RequestsCarryMethodParamsAndSession) {
  int a = connection_->Send("Browser.getVersion");
  int b = connection_->Send("Runtime.evaluate", {{"expression", "1"}}, "S1");
  EXPECT_NE(a, b);
  auto requests = PeerRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], json({{"id", a}, {"method", "Browser.getVersion"}, {"params", json::object()}}));
  EXPECT_EQ(requests[1], json({{"id", b},
                               {"method", "Runtime.evaluate"},
                               {"params", {{"expression", "1"}}},
                               {"sessionId", "S1"}}));
}

TEST_F(ConnectionTest, RepliesReachTheirOwnWaitWhateverTheOrder) {
  int a = connection_->Send("A");
  int b = connection_->Send("B");
  int c = connection_->Send("C");
  // The reply to c and an event come ahead of the reply to a, so the first Wait has to pass over
  // both and keep c's reply for later.
  PeerSend({{"id", c}, {"result", {{"n", "c"}}}});
  PeerSend({{"method", "Page.loadEventFired"}, {"params", json::object()}});
  PeerSend({{"id", a}, {"result", {{"n", "a"}}}});
  PeerSend({{"id", b}, {"error", {{"code", -32000}, {"message", "No such frame"}}}});

  Reply ra = connection_->Wait(a, 1000);
  EXPECT_TRUE(ra.ok);
  EXPECT_EQ(ra.result["n"], "a");
  Reply rc = connection_->Wait(c, 0);  // already arrived while waiting for a
  EXPECT_TRUE(rc.ok);
  EXPECT_EQ(rc.result["n"], "c");
  Reply rb = connection_->Wait(b, 1000);
  EXPECT_FALSE(rb.ok);
  EXPECT_EQ(rb.error, "No such frame");
  // Each reply is handed out once.
  EXPECT_EQ(connection_->Wait(a, 0).error, "unknown id");
  EXPECT_EQ(connection_->Wait(12345, 0).error, "unknown id");
}

// A wait that timed out gives up its id for good: the reply that arrives later is not stored, and
// asking again gives "unknown id".
TEST_F(ConnectionTest, ALateReplyIsDroppedByItsId) {
  int slow = connection_->Send("Slow");
  Reply gaveUp = connection_->Wait(slow, 30);
  EXPECT_FALSE(gaveUp.ok);
  EXPECT_EQ(gaveUp.error, "timeout");
  EXPECT_TRUE(connection_->Alive());

  int next = connection_->Send("Next");
  // The late reply is sent ahead of the awaited one, so the next Wait has to read past it.
  PeerSend({{"id", slow}, {"result", {{"late", true}}}});
  PeerSend({{"id", next}, {"result", {{"late", false}}}});
  Reply r = connection_->Wait(next, 1000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.result["late"], false);
  EXPECT_EQ(connection_->Wait(slow, 0).error, "unknown id");
}

TEST_F(ConnectionTest, MalformedMessagesAreSkipped) {
  int a = connection_->Send("A");
  int b = connection_->Send("B");
  int c = connection_->Send("C");
  // Five NUL-ended pieces: two that are not JSON, two that are JSON but no objects, and an object
  // whose id is a string. Subtracting 1 from sizeof leaves out the literal's own terminator.
  static const char kJunk[] = "not json\0{\"id\":\0[1,2]\0\"text\"\0{\"id\":\"x\",\"result\":{}}\0";
  PeerWrite(std::string(kJunk, sizeof kJunk - 1));
  PeerSend({{"id", a}});                       // neither result nor error
  PeerSend({{"id", b}, {"result", nullptr}});  // a result, even if null
  PeerSend({{"id", c}, {"error", "bare"}});    // an error that is not an object
  EXPECT_EQ(connection_->Wait(a, 1000).error, "malformed reply");
  Reply rb = connection_->Wait(b, 1000);
  EXPECT_TRUE(rb.ok);
  EXPECT_TRUE(rb.result.is_null());
  Reply rc = connection_->Wait(c, 1000);
  EXPECT_FALSE(rc.ok);
  // With no message to extract, the error value is expected as JSON text, which is why the quotes
  // are part of it.
  EXPECT_EQ(rc.error, "\"bare\"");
  EXPECT_TRUE(connection_->Alive());
}

TEST_F(ConnectionTest, EventsGoToTheHandlerAndItsExceptionsStayInside) {
  std::vector<std::string> seen;
  connection_->SetEventHandler([&](const json& event) {
    seen.push_back(event["method"]);
    // The throw comes between two other events, so "Two" and the reply arrive only if the
    // exception does not escape or stop the reading.
    if (event["method"] == "Boom") throw std::runtime_error("handler failed");
  });
  int id = connection_->Send("X");
  PeerSend({{"method", "One"}, {"params", json::object()}});
  PeerSend({{"method", "Boom"}, {"params", json::object()}});
  PeerSend({{"method", "Two"}, {"params", json::object()}, {"sessionId", "S1"}});
  PeerSend({{"id", id}, {"result", json::object()}});
  EXPECT_TRUE(connection_->Wait(id, 1000).ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"One", "Boom", "Two"}));

  // Pump delivers events with no request outstanding, and stops when told.
  seen.clear();
  PeerSend({{"method", "Three"}, {"params", json::object()}});
  // The condition turns true with the first event, so the call should return long before its five
  // seconds are up.
  EXPECT_TRUE(connection_->Pump(5000, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<std::string>{"Three"});
}

TEST_F(ConnectionTest, AClosedPeerFailsEveryWait) {
  int answered = connection_->Send("Answered");
  int pending = connection_->Send("Pending");
  PeerSend({{"id", answered}, {"result", {{"v", 1}}}});
  PeerClose();
  // What came before the close is still delivered; the rest fails at once.
  EXPECT_TRUE(connection_->Wait(answered, 1000).ok);
  // The long timeout separates the outcomes: a wait that missed the hang-up would sit for a minute
  // and end differently from "closed".
  EXPECT_EQ(connection_->Wait(pending, 60000).error, "closed");
  EXPECT_FALSE(connection_->Alive());
  // Sending on a closed connection still gives an id, and the failure shows up in its Wait.
  int after = connection_->Send("After");
  EXPECT_EQ(connection_->Wait(after, 60000).error, "closed");
  EXPECT_FALSE(connection_->Pump(60000));
}

// Neither Send nor Wait runs here, so Alive has to find the hang-up by itself.
TEST_F(ConnectionTest, AliveNoticesAHangUpBeforeAnyRead) {
  EXPECT_TRUE(connection_->Alive());
  PeerClose();
  EXPECT_FALSE(connection_->Alive());
}

TEST_F(ConnectionTest, LargeRequestAndReplyCrossWithoutDeadlock) {
  // A request far bigger than the socket buffer meets a peer that is busy
  // writing a large event and reads only once that is out: Send must not
  // block, and Wait must keep reading while it writes.
  const std::string big(8u << 20, 'q');
  const std::string text = std::string(10u << 20, 'x') + "\xc3\xa9";
  std::thread peer([&] {
    std::string event;
    AppendMessage({{"method", "Big.event"}, {"params", {{"value", text}}}}, &event);
    // The event goes out on its own thread while the outer one reads the request, so both
    // directions carry megabytes at once.
    std::thread writer([&] {
      for (size_t done = 0; done < event.size();) {
        ssize_t n = write(peer_, event.data() + done, event.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
    MessageReader reader;
    std::string_view request;
    // Next is tried before each read, and the loop stops at the first complete message, so no
    // later read disturbs the view.
    while (!reader.Next(&request) && reader.ReadFrom(peer_) == MessageReader::Status::kData) {
    }
    size_t size = request.size();
    // The reply must wait for the event's last byte, or the two messages would mix in the stream.
    writer.join();
    std::string reply;
    // The id is written out as 1, so the test relies on the first Send of a fresh connection
    // returning 1.
    AppendMessage({{"id", 1}, {"result", {{"size", size}}}}, &reply);
    ASSERT_EQ(write(peer_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  });
  size_t eventSize = 0;
  connection_->SetEventHandler(
      [&](const json& e) { eventSize = e["params"]["value"].get_ref<const std::string&>().size(); });
  int id = connection_->Send("Echo", {{"blob", big}});
  Reply r = connection_->Wait(id, 60000);
  // Joined before the assertion below: a failing ASSERT returns at once, and destroying a joinable
  // std::thread ends the program.
  peer.join();
  ASSERT_TRUE(r.ok) << r.error;
  // The request holds the blob plus its id, method and punctuation, so it must be longer than the
  // blob alone.
  EXPECT_GT(r.result["size"].get<size_t>(), big.size());
  EXPECT_EQ(eventSize, text.size());
}

}  // namespace
}  // namespace devtools
