// The client against a server played by the test over a socket pair: every
// byte the "browser" sends is chosen here, and every frame the client sends
// is read back and checked, masks included.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "Bidi.h"
#include "WireSupport.h"

namespace bidi {
namespace {

using json = nlohmann::json;
using test::ReadClientFrame;
using test::ServerFrame;

// Checks how a Connection shakes hands, matches answers to commands, delivers events and ends, by
// scripting the far end of its socket. The fixture makes the socket pair and gives one end to
// Connection::Adopt, while Peer writes raw bytes or frames on the other. A test normally opens the
// connection, sends commands, queues the peer's frames in a chosen order and then waits, so one
// thread is enough. A second thread plays the peer where the client blocks until it is answered,
// and it must be joined before what it stored is read.
constexpr int kPort = 4444;
constexpr int kLimitMs = 10000;  // what a peer waits for the client before it gives up

// The leading line break keeps a name from matching in the request line or inside a longer header
// name. The 4 skipped with the name are that break and the colon with its space. The match is
// case-sensitive, and a missing header gives an empty string.
std::string Header(const std::string& request, const std::string& name) {
  size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

// The accept value is derived from the key in this very request, so the function has to run after
// the request was read. It ends with the blank line, so a caller can append frames directly behind
// it.
std::string Accepting(const std::string& request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::AcceptFor(Header(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

json Success(int id, json result) { return {{"type", "success"}, {"id", id}, {"result", std::move(result)}}; }

json Error(int id, const std::string& error, const std::string& message) {
  return {{"type", "error"}, {"id", id}, {"error", error}, {"message", message}, {"stacktrace", ""}};
}

json Event(const std::string& method, json params = json::object()) {
  return {{"type", "event"}, {"method", method}, {"params", std::move(params)}};
}

// Owns its descriptor and closes it when destroyed. Reads give up after kLimitMs, so a client that
// sends nothing fails the test instead of hanging it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  int fd() const { return fd_; }
  // A piece of SIZE_MAX means the rest in one write, since min then picks what is left. A smaller
  // one cuts the stream there: 10 bytes with piece 3 go out as 3, 3, 3 and 1. A short write is
  // continued from done.
  void Write(const std::string& bytes, size_t piece = SIZE_MAX) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = write(fd_, bytes.data() + done, std::min(piece, bytes.size() - done));
      ASSERT_GT(n, 0) << "the client stopped reading";
      done += static_cast<size_t>(n);
    }
  }
  void Send(const json& message) { Write(ServerFrame(ws::kText, message.dump())); }
  // The opening request, read up to its blank line.
  std::string ReadRequest() {
    std::string request;
    // Reads one byte at a time so that nothing after the blank line is taken from the socket: the
    // frames that follow are left for Command. On a timeout or hang-up the part read so far is
    // returned.
    while (request.find("\r\n\r\n") == std::string::npos) {
      std::string byte;
      if (!test::ReadExactly(fd_, 1, &byte, kLimitMs)) break;
      request += byte;
    }
    return request;
  }
  // The next frame from the client, which must be a masked, whole text frame.
  json Command() {
    auto frame = ReadClientFrame(fd_, kLimitMs);
    EXPECT_TRUE(frame.ok) << frame.why;
    EXPECT_TRUE(frame.masked) << "a client frame without a mask";
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(frame.opcode, ws::kText);
    // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
    // false, and not a throw, which would end the process on a peer thread.
    return json::parse(frame.payload, nullptr, false);
  }
  // Answers the next count commands with what reply makes of each (nothing
  // for a null), on a thread of its own; what came is kept in commands.
  std::thread Answer(int count, std::function<json(const json&)> reply) {
    // reply is copied into the thread because the caller's argument may be gone before the first
    // command comes. The thread uses this Peer and appends to commands without a lock, so join it
    // before reading commands, closing the peer or destroying it.
    return std::thread([this, count, reply] {
      for (int i = 0; i < count; ++i) {
        json command = Command();
        commands.push_back(command);
        json answer = reply(command);
        if (!answer.is_null()) Send(answer);
      }
    });
  }
  // Setting fd_ to -1 makes a second call harmless. The destructor relies on this after a test has
  // closed the peer itself, as the descriptor number could by then belong to something else.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::vector<json> commands;

 private:
  int fd_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    // A client that stops reading fails the peer's write, rather than hanging it.
    timeval limit{kLimitMs / 1000, 0};
    // The limit is 10000 / 1000 = 10 whole seconds. After it write() returns -1, which the
    // assertion in Peer::Write reports.
    setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    peer_ = std::make_unique<Peer>(fds[1]);
  }
  // The handshake, the peer answering the request as answer says.
  std::unique_ptr<Connection> Handshake(const std::function<std::string(const std::string&)>& answer,
                                        std::string* error, int timeoutMs = kLimitMs,
                                        size_t piece = SIZE_MAX) {
    // Adopt blocks until the handshake is answered, so the peer needs a thread of its own. The
    // lambda borrows this function's locals and sets request_; the join below ends that before
    // they go out of scope and before a test looks at request_.
    std::thread server([&] {
      request_ = peer_->ReadRequest();
      std::string bytes = answer(request_);
      // The word "close" stands for a hang-up and is not sent. An empty string sends nothing and
      // leaves the socket open, so the client has to run into its own timeout.
      if (bytes == "close")
        peer_->Close();
      else if (!bytes.empty())
        peer_->Write(bytes, piece);
    });
    auto connection = Connection::Adopt(client_, kPort, error, timeoutMs);
    server.join();
    return connection;
  }
  void Open() {
    std::string error;
    connection_ = Handshake(Accepting, &error);
    ASSERT_TRUE(connection_) << error;
  }

  int client_ = -1;
  std::unique_ptr<Peer> peer_;
  std::string request_;
  // Declared after peer_ and therefore destroyed before it: a connection still open at the end of
  // a test says goodbye to a socket whose other end exists.
  std::unique_ptr<Connection> connection_;
};

struct HandshakeRow {
  const char* name;
  std::function<std::string(const std::string&)> answer;  // "close": the peer hangs up
  std::string error;                                      // empty: connected
  int timeoutMs = kLimitMs;
  size_t piece = SIZE_MAX;  // the answer written this many bytes at a time
};

// googletest finds this by its argument type and prints the row's name in failures, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const HandshakeRow& row, std::ostream* os) { *os << row.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time beside the one ConnectionTest already has.
class HandshakeTest : public ConnectionTest, public ::testing::WithParamInterface<HandshakeRow> {};

TEST_P(HandshakeTest, AnsweredAs) {
  std::string error;
  auto connection = Handshake(GetParam().answer, &error, GetParam().timeoutMs, GetParam().piece);
  // The request, whatever the answer: Firefox refuses any Origin, and any Host but its own address.
  EXPECT_EQ(request_.substr(0, request_.find("\r\n")), "GET /session HTTP/1.1");
  EXPECT_EQ(Header(request_, "Host"), "127.0.0.1:4444");
  EXPECT_EQ(Header(request_, "Sec-WebSocket-Version"), "13");
  // 16 random bytes make 6 groups of up to three, at 4 base64 characters each: 24, padding
  // included.
  EXPECT_EQ(Header(request_, "Sec-WebSocket-Key").size(), 24u);
  std::string lower;
  // Header names are case-insensitive, so the whole request is lowered before the search. The cast
  // matters because tolower is undefined for a negative char.
  for (char c : request_) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  EXPECT_EQ(lower.find("origin"), std::string::npos) << request_;

  if (GetParam().error.empty()) {
    ASSERT_TRUE(connection) << error;
    EXPECT_TRUE(connection->Alive());
  } else {
    EXPECT_FALSE(connection);
    EXPECT_EQ(error, "ws://127.0.0.1:4444/session: " + GetParam().error);
  }
}

// Each error is what follows the address in the full message. The Silent row cuts the timeout to
// 100 ms, the number its text repeats, and AnswerInPieces splits the answer every 3 bytes, so that
// line ends and the blank line arrive in parts.
INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeTest,
    ::testing::Values(
        HandshakeRow{"Accepted", Accepting, ""},
        HandshakeRow{"WrongAccept",
                     [](const std::string&) {
                       // Well formed in every other respect, but the accept value is fixed and not
                       // computed from the request's key, so only the comparison with the key can
                       // refuse it.
                       return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
                     },
                     "handshake wrong Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        HandshakeRow{"BadRequest",
                     [](const std::string&) {
                       return "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\n\r\nBad Request";
                     },
                     "handshake refused: HTTP/1.1 400 Bad Request"},
        HandshakeRow{"HungUp", [](const std::string&) { return "close"; },
                     "the connection closed before the handshake's answer"},
        HandshakeRow{"AnswerInPieces", Accepting, "", kLimitMs, 3},
        HandshakeRow{"Silent", [](const std::string&) { return ""; }, "no answer to the handshake in 100 ms",
                     100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, FramesThatCameWithTheAnswerAreTheFirstMessages) {
  std::string error;
  connection_ = Handshake(
      [](const std::string& request) {
        // The event is joined to the answer in one string, so a single read can return both.
        // Whatever lies past the blank line must then be kept for the frame reader; dropped, the
        // event would never show up.
        return Accepting(request) + ServerFrame(ws::kText, Event("log.entryAdded").dump());
      },
      &error);
  ASSERT_TRUE(connection_) << error;
  std::vector<std::string> seen;
  // The handler is set after the event's bytes were sent, so the event has to wait inside the
  // connection until Pump delivers it.
  connection_->SetEventHandler([&](const json& e) { seen.push_back(e["method"]); });
  EXPECT_TRUE(connection_->Pump(kLimitMs, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<std::string>{"log.entryAdded"});
}

TEST_F(ConnectionTest, CommandsGoOutAsMaskedTextFrames) {
  Open();
  // Sizes for each length form: 7-bit, 16-bit and 64-bit.
  const std::string sizes[] = {"", std::string(300, 'm'), std::string(70000, 'l')};
  std::vector<int> ids;
  for (const auto& text : sizes) ids.push_back(connection_->Send("script.evaluate", {{"expression", text}}));
  // Null params must still go out as an empty object, which the loop expects for the fourth frame.
  ids.push_back(connection_->Send("session.status", nullptr));
  std::set<uint32_t> masks;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto frame = ReadClientFrame(peer_->fd(), kLimitMs);
    ASSERT_TRUE(frame.ok) << frame.why;
    EXPECT_TRUE(frame.masked);
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(frame.opcode, ws::kText);
    masks.insert(frame.mask);
    json params = i < 3 ? json{{"expression", sizes[i]}} : json::object();
    EXPECT_EQ(
        json::parse(frame.payload, nullptr, false),
        json({{"id", ids[i]}, {"method", i < 3 ? "script.evaluate" : "session.status"}, {"params", params}}));
  }
  // Asks for two different masks among the four frames and not for four, so a chance repeat of a
  // random mask does not fail the test.
  EXPECT_GT(masks.size(), 1u) << "every frame masked with the same key";
}

TEST_F(ConnectionTest, AnswersReachTheirOwnWaitWhateverTheOrder) {
  Open();
  std::vector<std::string> seen;
  connection_->SetEventHandler([&](const json& e) {
    seen.push_back(e["method"]);
    // An exception from the handler must stay inside the delivery: the answer to A and the event
    // after it are still expected, and so is a live connection.
    if (e["method"] == "boom") throw std::runtime_error("handler failed");
  });
  int a = connection_->Send("A");
  int b = connection_->Send("B");
  int c = connection_->Send("C");
  // The last command is answered first, with events mixed in. The wait for a has to read past c's
  // answer and keep it, handing the events to the handler on the way.
  peer_->Send(Success(c, {{"n", "c"}}));
  peer_->Send(Event("browsingContext.load"));
  peer_->Send(Event("boom"));
  peer_->Send(Success(a, {{"n", "a"}}));
  peer_->Send(Event("script.message"));
  peer_->Send(Error(b, "invalid argument", "Expected \"context\" to be a string"));

  Reply ra = connection_->Wait(a, kLimitMs);
  EXPECT_TRUE(ra.ok);
  EXPECT_EQ(ra.result["n"], "a");
  Reply rc = connection_->Wait(c, 0);  // already here, come while waiting for a
  EXPECT_TRUE(rc.ok);
  EXPECT_EQ(rc.result["n"], "c");
  // The answer to B is last in the stream, so once it is here all three events have been handled
  // and seen can be compared without a Pump.
  Reply rb = connection_->Wait(b, kLimitMs);
  EXPECT_FALSE(rb.ok);
  EXPECT_EQ(rb.error, "invalid argument: Expected \"context\" to be a string");
  EXPECT_EQ(seen, (std::vector<std::string>{"browsingContext.load", "boom", "script.message"}));
  // Each answer is handed out once.
  EXPECT_EQ(connection_->Wait(a, 0).error, "unknown id");
  EXPECT_EQ(connection_->Wait(12345, 0).error, "unknown id");
  EXPECT_TRUE(connection_->Alive());
}

TEST_F(ConnectionTest, OddAnswersAreReadOrSkipped) {
  Open();
  int ids[6];
  for (int& id : ids) id = connection_->Send("X");
  // None of these five can be matched to a waiting command: broken JSON, an array, a binary frame,
  // an id that is a string and an id that is null. They are skipped without ending the connection
  // or shifting the answers after them.
  peer_->Write(ServerFrame(ws::kText, "not json") + ServerFrame(ws::kText, "[1,2]") +
               ServerFrame(ws::kBinary, "\x01\x02") +
               ServerFrame(ws::kText, R"({"id":"x","type":"success"})") +
               ServerFrame(ws::kText, R"({"type":"error","id":null,"error":"invalid argument"})"));
  peer_->Send({{"id", ids[0]}, {"result", {}}});                                 // no type
  peer_->Send({{"type", "success"}, {"id", ids[1]}});                            // no result
  peer_->Send({{"type", "error"}, {"id", ids[2]}, {"error", "unknown error"}});  // no message
  // With an empty message the error is the code alone, with no colon after it.
  peer_->Send(Error(ids[3], "unknown command", ""));
  peer_->Send(Success(ids[4], nullptr));
  peer_->Send({{"type", "error"}, {"id", ids[5]}, {"error", {{"odd", 1}}}, {"message", 7}});
  EXPECT_EQ(connection_->Wait(ids[0], kLimitMs).error, "malformed reply");
  EXPECT_EQ(connection_->Wait(ids[1], kLimitMs).error, "malformed reply");
  Reply noMessage = connection_->Wait(ids[2], kLimitMs);
  EXPECT_EQ(noMessage.error, "unknown error");
  EXPECT_EQ(noMessage.code, "unknown error");
  EXPECT_EQ(connection_->Wait(ids[3], kLimitMs).error, "unknown command");
  Reply nullResult = connection_->Wait(ids[4], kLimitMs);
  EXPECT_TRUE(nullResult.ok);
  // A result that is present but null counts as success, unlike the missing one above, which is
  // malformed.
  EXPECT_TRUE(nullResult.result.is_null());
  // Values that are not strings are shown as JSON text, so the object and the number 7 join into
  // one message instead of throwing on the wrong type.
  EXPECT_EQ(connection_->Wait(ids[5], kLimitMs).error, "{\"odd\":1}: 7");
  EXPECT_TRUE(connection_->Alive());
}

TEST_F(ConnectionTest, ARealmGoneMidReadFailsTheRightWaits) {
  // A long text read in slices; the page navigates between two of them.
  Open();
  std::vector<std::string> seen;
  connection_->SetEventHandler([&](const json& e) { seen.push_back(e["method"]); });
  const json target = {{"context", "C1"}, {"sandbox", "tarnwick"}};
  int slice1 = connection_->Send("script.callFunction", {{"target", target}, {"arguments", {0}}});
  int slice2 = connection_->Send("script.callFunction", {{"target", target}, {"arguments", {1}}});
  int slice3 = connection_->Send("script.callFunction", {{"target", target}, {"arguments", {2}}});
  int tree = connection_->Send("browsingContext.getTree");
  peer_->Send(Success(slice1, {{"type", "success"}, {"result", {{"type", "string"}, {"value", "first"}}}}));
  peer_->Send(Event("script.realmDestroyed", {{"realm", "R1"}}));
  // The third slice fails before the second is answered, and the tree answer stands between them,
  // so matching by order instead of by id would give each wait the wrong reply.
  peer_->Send(Error(slice3, "no such handle", "Unable to find an object reference for \"handle\" h1"));
  peer_->Send(Success(tree, {{"contexts", json::array()}}));
  peer_->Send(Error(slice2, "no such frame", "Browsing context with id C1 not found"));

  Reply r1 = connection_->Wait(slice1, kLimitMs);
  ASSERT_TRUE(r1.ok) << r1.error;
  EXPECT_EQ(r1.result["result"]["value"], "first");
  Reply r2 = connection_->Wait(slice2, kLimitMs);
  EXPECT_EQ(r2.error, "no such frame: Browsing context with id C1 not found");
  // code holds the bare error name for callers to branch on, while error joins it to the message
  // for people to read.
  EXPECT_EQ(r2.code, "no such frame");
  Reply r3 = connection_->Wait(slice3, kLimitMs);
  EXPECT_EQ(r3.error, "no such handle: Unable to find an object reference for \"handle\" h1");
  EXPECT_EQ(r3.code, "no such handle");
  EXPECT_TRUE(connection_->Wait(tree, kLimitMs).ok);
  EXPECT_EQ(seen, std::vector<std::string>{"script.realmDestroyed"});
}

TEST_F(ConnectionTest, ALateAnswerIsDroppedByItsId) {
  Open();
  int slow = connection_->Send("Slow");
  // The peer has not answered, so the 30 ms run out. The id is then remembered as late, so its
  // answer can be recognised when it does come.
  Reply gaveUp = connection_->Wait(slow, 30);
  EXPECT_EQ(gaveUp.error, "timeout");
  EXPECT_TRUE(connection_->Late(slow));

  int abandoned = connection_->Send("Abandoned");
  // The predicate is true from the start, which ends the wait as "abandoned" long before its
  // limit.
  EXPECT_EQ(connection_->Wait(abandoned, kLimitMs, [] { return true; }).error, "abandoned");
  int forgotten = connection_->Send("Forgotten");
  connection_->Forget(forgotten);

  int next = connection_->Send("Next");
  peer_->Send(Success(slow, {{"late", true}}));
  peer_->Send(Success(abandoned, {{"late", true}}));
  peer_->Send(Success(forgotten, {{"late", true}}));
  peer_->Send(Success(next, {{"late", false}}));
  // The three unwanted answers lie ahead of this one in the stream, so this wait reads and drops
  // them first. That is why Late is false for them afterwards: there is nothing more to expect.
  Reply r = connection_->Wait(next, kLimitMs);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.result["late"], false);
  EXPECT_FALSE(connection_->Late(slow));
  EXPECT_FALSE(connection_->Late(abandoned));
  for (int id : {slow, abandoned, forgotten}) EXPECT_EQ(connection_->Wait(id, 0).error, "unknown id");
}

TEST_F(ConnectionTest, SessionRefusedWhileAnotherClientHoldsIt) {
  Open();
  // The peer answers exactly two commands, the refused session.new and the later session.status. A
  // session.end sent by mistake would take the second place and show up in commands[1].
  auto server = peer_->Answer(2, [](const json& command) {
    return command["method"] == "session.new"
               ? Error(command["id"], "session not created", "Maximum number of active sessions")
               : Success(command["id"], json::object());
  });
  {
    Session session(*connection_);
    Reply refused = session.Start();
    EXPECT_EQ(refused.error, "session not created: Maximum number of active sessions");
    EXPECT_TRUE(HeldElsewhere(refused));
  }
  // Nothing to end: the next command is the caller's own.
  EXPECT_TRUE(connection_->Call("session.status", json::object(), kLimitMs).ok);
  server.join();
  ASSERT_EQ(peer_->commands.size(), 2u);
  EXPECT_EQ(peer_->commands[0]["params"], json({{"capabilities", json::object()}}));
  EXPECT_EQ(peer_->commands[1]["method"], "session.status");
  // The same error code with another message is not a session held elsewhere, so the message has
  // to be looked at too. A timeout carries no code at all.
  EXPECT_FALSE(
      HeldElsewhere(Reply{false, {}, "session not created: no such capability", "session not created"}));
  EXPECT_FALSE(HeldElsewhere(Reply{false, {}, "timeout", ""}));
}

TEST_F(ConnectionTest, ASessionIsEndedOnTheWayOut) {
  Open();
  auto server = peer_->Answer(2, [](const json& command) {
    return command["method"] == "session.new"
               ? Success(command["id"], {{"sessionId", "S1"}, {"capabilities", {{"browserName", "firefox"}}}})
               : Success(command["id"], json::object());
  });
  {
    Session session(*connection_);
    Reply started = session.Start();
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(session.id(), "S1");
  }
  server.join();
  ASSERT_EQ(peer_->commands.size(), 2u);
  EXPECT_EQ(peer_->commands[0]["method"], "session.new");
  EXPECT_EQ(peer_->commands[1]["method"], "session.end");
}

TEST_F(ConnectionTest, ASessionGrantedAfterItsWaitGaveUpIsEndedToo) {
  Open();
  // Declared outside the block because the thread has to answer the session.end sent when the
  // block is left, and can only be joined after that.
  std::thread server;
  {
    Session session(*connection_);
    EXPECT_EQ(session.Start(50).error, "timeout");
    // Firefox finishes its start-up after all, and grants it.
    json command = peer_->Command();
    ASSERT_EQ(command["method"], "session.new");
    // The grant is in the socket before the Session goes out of scope, so its destructor can find
    // that the session it gave up on exists and end it.
    peer_->Send(Success(command["id"], {{"sessionId", "S2"}, {"capabilities", json::object()}}));
    server = peer_->Answer(1, [](const json& c) { return Success(c["id"], json::object()); });
  }
  server.join();
  ASSERT_EQ(peer_->commands.size(), 1u);
  EXPECT_EQ(peer_->commands[0]["method"], "session.end");
}

struct CloseRow {
  const char* name;
  std::string bytes;  // what the peer sends before it goes; empty: it only hangs up
  std::string error;  // what the waits get
  int closeCode;      // the client's close frame back, 0 for none
  size_t limit = ws::FrameReader::kDefaultLimit;
};

void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }

class ClosingTest : public ConnectionTest, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(ClosingTest, EveryWaitFails) {
  Open();
  const CloseRow& row = GetParam();
  connection_->SetMessageLimit(row.limit);
  int answered = connection_->Send("Answered");
  int pending = connection_->Send("Pending");
  // Takes both commands off the socket, so that the next frame read from the client is its close
  // frame.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer_->Command().is_object());
  peer_->Send(Success(answered, {{"v", 1}}));
  if (!row.bytes.empty()) peer_->Write(row.bytes);
  // Where a close frame is expected back the socket stays open, so that it can be read below. In
  // the other rows the hang-up itself is what ends the connection.
  if (row.closeCode == 0) peer_->Close();
  // What came before the end is still delivered; the rest fails at once, long before its limit.
  EXPECT_TRUE(connection_->Wait(answered, kLimitMs).ok);
  // The limit is ten minutes, so a wait that sat it out instead of noticing the end would stall
  // the suite and report a timeout, not this error.
  EXPECT_EQ(connection_->Wait(pending, 600000).error, row.error);
  EXPECT_FALSE(connection_->Alive());
  EXPECT_EQ(connection_->ClosedWhy(), row.error);
  EXPECT_EQ(connection_->Call("After", json::object(), 600000).error, row.error);
  EXPECT_FALSE(connection_->Pump(600000));
  if (row.closeCode) {
    auto frame = ReadClientFrame(peer_->fd(), kLimitMs);
    ASSERT_TRUE(frame.ok) << frame.why;
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.opcode, ws::kClose);
    ASSERT_GE(frame.payload.size(), 2u);
    // The status code is two bytes, high byte first: 0x03 and 0xE9 give 3 * 256 + 233 = 1001.
    // Without the casts 0xE9 would be negative where char is signed and spoil the result.
    EXPECT_EQ(
        static_cast<unsigned char>(frame.payload[0]) << 8 | static_cast<unsigned char>(frame.payload[1]),
        row.closeCode);
  }
}

// HungUpMidMessage sends 500 bytes of a frame that announces 1000. AboveTheLimit announces 2 << 20
// = 2097152 bytes against a limit of 1 << 20 = 1048576 and sends only the first 100, header
// included, so the refusal has to come from the announced length.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClosingTest,
    ::testing::Values(
        CloseRow{"HungUp", "", "closed", 0},
        CloseRow{"HungUpMidMessage", ServerFrame(ws::kText, std::string(1000, 'x')).substr(0, 500), "closed",
                 0},
        CloseRow{"CloseFrame", ServerFrame(ws::kClose, std::string("\x03\xe9", 2) + "going away"), "closed",
                 1001},
        CloseRow{"MaskedFrame", test::ClientFrame(ws::kText, "{}", 0x11223344),
                 "closed: a masked frame from the server", 1002},
        CloseRow{"AboveTheLimit", ServerFrame(ws::kText, std::string(2 << 20, 'x')).substr(0, 100),
                 "closed: a message of at least 2097152 bytes, above the limit of 1048576", 1009, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, APeerThatGoesMidWaitEndsIt) {
  Open();
  int pending = connection_->Send("script.evaluate");
  int hooked = 0;
  // The hook runs from inside the wait: the peer goes while the client waits.
  connection_->SetWaitHook(
      [&] {
        // Closes on the first run only. The hook may run again before the wait sees the hang-up,
        // hence the check for at least one run and not exactly one.
        if (++hooked == 1) peer_->Close();
      },
      1);
  EXPECT_EQ(connection_->Wait(pending, 600000).error, "closed");
  EXPECT_GE(hooked, 1);
}

TEST(OpenTest, ConnectsOverTcpAndSaysWhyNot) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The port was left at zero in the bind, so the kernel chose a free one. This reads it back, and
  // tests running side by side do not collide.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);
  std::string request;
  std::thread server([&] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Lives only as long as the thread, so the server's end closes once the one command is
    // answered. The reply is already in the client's socket by then and can still be read.
    Peer peer(fd);
    request = peer.ReadRequest();
    peer.Write(Accepting(request));
    peer.Send(Success(peer.Command()["id"], {{"ready", true}}));
  });
  std::string error;
  auto connection = Connection::Open(port, &error);
  ASSERT_TRUE(connection) << error;
  Reply status = connection->Call("session.status", json::object(), kLimitMs);
  server.join();
  EXPECT_TRUE(status.ok) << status.error;
  EXPECT_EQ(Header(request, "Host"), "127.0.0.1:" + std::to_string(port));

  // Nobody listening any more.
  close(listener);
  EXPECT_FALSE(Connection::Open(port, &error));
  // The address in front tells which port failed. The listener was closed just before, so the port
  // that worked above now refuses.
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(Connection::Open(0, &error));
  EXPECT_EQ(error, "bad port 0");
}

TEST_F(ConnectionTest, AliveNoticesAHangUpBeforeAnyRead) {
  Open();
  EXPECT_TRUE(connection_->Alive());
  peer_->Close();
  // No Wait or Pump runs between the hang-up and this call, so Alive has to look at the socket
  // itself and not only at what earlier reads found.
  EXPECT_FALSE(connection_->Alive());
}

TEST_F(ConnectionTest, GoingAwaySaysGoodbye) {
  Open();
  connection_.reset();
  auto frame = ReadClientFrame(peer_->fd(), kLimitMs);
  ASSERT_TRUE(frame.ok) << frame.why;
  EXPECT_TRUE(frame.masked);
  EXPECT_EQ(frame.opcode, ws::kClose);
  // 0x03 and 0xE8 are 3 * 256 + 232 = 1000, the code for a normal closure, with no reason after
  // it.
  EXPECT_EQ(frame.payload, std::string("\x03\xe8", 2));
}

TEST_F(ConnectionTest, TensOfMegabytesInFragmentsAndSmallWritesWithAPingBetween) {
  Open();
  // Multi-byte characters across fragment and write boundaries.
  std::string value;
  while (value.size() < (40u << 20)) value += "abc\u00e9\u4e2d\U0001F600 ";
  int id = connection_->Send("script.evaluate", {{"expression", "document.documentElement.outerHTML"}});
  ASSERT_TRUE(peer_->Command().is_object());
  const std::string text =
      Success(id, {{"type", "success"}, {"result", {{"type", "string"}, {"value", value}}}}).dump();
  std::string bytes;
  const size_t fragment = 1u << 20;
  for (size_t at = 0; at < text.size(); at += fragment) {
    // True for the fragment that reaches the end, even when it is exactly full, so no empty frame
    // follows. The text is a little over 40 MiB, which makes 41 fragments, the last one short.
    const bool last = at + fragment >= text.size();
    bytes += ServerFrame(at == 0 ? ws::kText : ws::kContinuation, text.substr(at, fragment), last);
    // A control frame may stand between the fragments of a message. It goes after the second one,
    // so the reader has to answer it without losing the two it has already joined.
    if (at == fragment) bytes += ServerFrame(ws::kPing, "are you there");
  }
  // The socket's buffer cannot hold the whole message, so the peer must write while the client
  // reads. On one thread the write would block with nobody reading.
  std::thread writer([&] { peer_->Write(bytes, 4093); });
  Reply r = connection_->Wait(id, 60000);
  writer.join();
  ASSERT_TRUE(r.ok) << r.error;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, over 40 MB each, on a
  // failure.
  EXPECT_TRUE(r.result["result"]["value"] == value) << "the text came back changed";
  // The ping was answered while the message was still coming.
  auto pong = ReadClientFrame(peer_->fd(), kLimitMs);
  ASSERT_TRUE(pong.ok) << pong.why;
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.opcode, ws::kPong);
  EXPECT_EQ(pong.payload, "are you there");
}

TEST_F(ConnectionTest, PumpDeliversEventsAndStopsWhenTold) {
  Open();
  std::vector<std::string> seen;
  connection_->SetEventHandler([&](const json& e) { seen.push_back(e["method"]); });
  peer_->Send(Event("browsingContext.contextCreated"));
  peer_->Send(Event("browsingContext.domContentLoaded"));
  // Pump returns true because the condition came true. One that ends since the connection closed
  // returns false, as the closing tests check.
  EXPECT_TRUE(connection_->Pump(kLimitMs, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.size(), 2u);

  // An event that came during a Wait: a pump for it ends at once, not at its limit (here
  // longer than the suite's, so waiting it out fails the test).
  int id = connection_->Send("browsingContext.navigate");
  peer_->Send(Event("browsingContext.load"));
  peer_->Send(Success(id, {{"navigation", "N1"}}));
  ASSERT_TRUE(connection_->Wait(id, kLimitMs).ok);
  EXPECT_TRUE(connection_->Pump(600000, [&] { return seen.back() == "browsingContext.load"; }));
}

}  // namespace
}  // namespace bidi
