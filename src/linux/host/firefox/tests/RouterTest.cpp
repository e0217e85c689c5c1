// The router between clients and a scripted Firefox on a socket pair: the
// test reads what the host sends Firefox frame by frame and answers as
// Firefox would, and talks to the host through bidi::Connection as our
// programs do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "Bidi.h"
#include "FirefoxHost.h"
#include "WireSupport.h"

namespace bidi::host {
namespace {

using json = nlohmann::json;
using test::ReadClientFrame;
using test::ServerFrame;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarnwick-router-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    dir_ = templ;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    firefox_ = pair[1];
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = Address();
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    host_ = std::thread([this, fd = pair[0]] {
      Router router;
      std::string error;
      if (!router.Connect(fd, 1234, 5000, &error) || !router.StartSession(5000, &error)) {
        started_ = "not started: " + error;
        return;
      }
      router.KeepPages();
      std::vector<int> watched = {stop_[0]};
      stopped_ = router.Run(listener_, &watched, [](int) { return true; });
      router.EndSession(2000);
    });
    // Firefox's side of the handshake and of session.new.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string byte;
      ASSERT_TRUE(test::ReadExactly(firefox_, 1, &byte, 5000)) << "no handshake from the host";
      head += byte;
    }
    EXPECT_NE(head.find("Host: 127.0.0.1:1234\r\n"), std::string::npos) << head;
    size_t at = head.find("Sec-WebSocket-Key: ") + 19;
    std::string key = head.substr(at, head.find("\r\n", at) - at);
    Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::AcceptFor(key) + "\r\n\r\n");
    json session = Command();
    ASSERT_EQ(session["method"], "session.new");
    Answer(session, {{"sessionId", "S"}, {"capabilities", json::object()}});
  }

  void TearDown() override {
    if (host_.joinable()) {
      if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the host";
      // The host ends its session on its way out, after undoing what the
      // test's clients, gone with its body, had made.
      if (!firefoxGone_) {
        json end;
        for (int i = 0; i < 10 && !(end = Command()).is_null() && end["method"] != "session.end";) ++i;
        EXPECT_EQ(end["method"], "session.end");
        if (end.contains("id")) Answer(end, json::object());
      }
      host_.join();
    }
    EXPECT_EQ(started_, "");
    close(firefox_);
    close(stop_[0]);
    close(stop_[1]);
    close(listener_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_ + "/1.bidi.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  int Dial() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address();
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  std::unique_ptr<Connection> Client() {
    std::string error;
    auto connection = Connection::Adopt(Dial(), 0, &error, 5000);
    EXPECT_TRUE(connection) << error;
    return connection;
  }

  void Write(const std::string& bytes) {
    ASSERT_EQ(send(firefox_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Firefox's messages as it writes them: type first, then id or method.
  void Send(const std::string& text) { Write(ServerFrame(ws::kText, text)); }
  void Answer(const json& command, const json& result) {
    Send("{\"type\":\"success\",\"id\":" + command["id"].dump() + ",\"result\":" + result.dump() + "}");
  }
  void Event(const std::string& method, const json& params = json::object()) {
    Send("{\"type\":\"event\",\"method\":\"" + method + "\",\"params\":" + params.dump() + "}");
  }
  // The next command the host sends Firefox; null when none comes.
  json Command(int limitMs = 5000) {
    test::ReadFrame frame = ReadClientFrame(firefox_, limitMs);
    if (!frame.ok) return nullptr;
    EXPECT_TRUE(frame.masked);
    return json::parse(frame.payload, nullptr, false);
  }
  bool Quiet(int ms) {
    pollfd p{firefox_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  std::string dir_;
  int firefox_ = -1, listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread host_;
  std::string started_;
  bool stopped_ = false;
  bool firefoxGone_ = false;
};

TEST_F(RouterTest, EachClientGetsItsOwnAnswerUnderItsOwnId) {
  auto a = Client();
  auto b = Client();
  int idA = a->Send("browsingContext.getTree");
  int idB = b->Send("script.evaluate", {{"expression", "1"}});
  int bigA = a->Send("network.getData");
  ASSERT_EQ(idA, idB);
  // Clients are read in turn: the order across them is the host's.
  std::map<std::string, json> sent;
  for (int i = 0; i < 3; ++i) {
    json command = Command();
    ASSERT_FALSE(command.is_null());
    sent[command["method"]] = command;
  }
  json first = sent["browsingContext.getTree"], second = sent["script.evaluate"],
       third = sent["network.getData"];
  ASSERT_FALSE(first.is_null() || second.is_null() || third.is_null());
  EXPECT_EQ(second["params"]["expression"], "1");
  EXPECT_NE(first["id"], second["id"]);
  // Answered out of order, one as an error, one of tens of megabytes.
  Send("{\"type\":\"error\",\"id\":" + second["id"].dump() +
       ",\"error\":\"no such frame\",\"message\":\"gone\",\"stacktrace\":\"\"}");
  Send("{\"type\":\"success\",\"id\":999999,\"result\":{}}");  // nobody's
  const std::string big(30 << 20, 'x');
  Answer(third, {{"bytes", {{"type", "string"}, {"value", big}}}});
  Answer(first, {{"contexts", json::array()}});
  // Bounds only: the sanitizers' build takes seconds over the large answer.
  Reply failed = b->Wait(idB, 60000);
  EXPECT_EQ(failed.error, "no such frame: gone");
  Reply tree = a->Wait(idA, 60000);
  ASSERT_TRUE(tree.ok) << tree.error;
  EXPECT_EQ(tree.result, json({{"contexts", json::array()}}));
  Reply data = a->Wait(bigA, 60000);
  ASSERT_TRUE(data.ok) << data.error;
  EXPECT_EQ(data.result["bytes"]["value"].get_ref<const std::string&>().size(), big.size());
}

TEST_F(RouterTest, EventsGoToTheClientsThatSubscribed) {
  auto a = Client();
  auto b = Client();
  auto quiet = Client();
  std::vector<std::string> seenA, seenB, seenQuiet;
  a->SetEventHandler([&](const json& e) { seenA.push_back(e["method"]); });
  b->SetEventHandler([&](const json& e) { seenB.push_back(e["method"]); });
  quiet->SetEventHandler([&](const json& e) { seenQuiet.push_back(e["method"]); });
  int subA = a->Send("session.subscribe", {{"events", {"browsingContext"}}});
  Answer(Command(), {{"subscription", "sub-a"}});
  ASSERT_TRUE(a->Wait(subA, 5000).ok);
  int subB = b->Send("session.subscribe", {{"events", {"network.responseCompleted", "script.realmCreated"}}});
  Answer(Command(), {{"subscription", "sub-b"}});
  ASSERT_TRUE(b->Wait(subB, 5000).ok);

  Event("browsingContext.load");
  Event("network.responseCompleted");
  Event("log.entryAdded");
  // Written with its members in another order: read whole, routed the same.
  Send(R"({"params":{},"method":"script.realmCreated","type":"event"})");
  Event("browsingContext.contextCreated");
  a->Pump(5000, [&] { return seenA.size() == 2; });
  b->Pump(5000, [&] { return seenB.size() == 2; });
  quiet->Pump(100);
  EXPECT_EQ(seenA, (std::vector<std::string>{"browsingContext.load", "browsingContext.contextCreated"}));
  EXPECT_EQ(seenB, (std::vector<std::string>{"network.responseCompleted", "script.realmCreated"}));
  EXPECT_TRUE(seenQuiet.empty());

  // Unsubscribed, a hears nothing more.
  int off = a->Send("session.unsubscribe", {{"subscriptions", {"sub-a"}}});
  Answer(Command(), json::object());
  ASSERT_TRUE(a->Wait(off, 5000).ok);
  Event("browsingContext.load");
  Event("network.responseCompleted");
  b->Pump(5000, [&] { return seenB.size() == 3; });
  a->Pump(100);
  EXPECT_EQ(seenA.size(), 2u);
}

// A program that came after its page loaded never heard which response
// served it: the host, which heard, asks Firefox for that response's data.
TEST_F(RouterTest, AProgramThatCameLaterReadsADocumentAsServed) {
  // Another program hears the load: the host has taken the events in by then.
  auto watcher = Client();
  bool committed = false;
  watcher->SetEventHandler(
      [&](const json& e) { committed |= e["method"] == "browsingContext.navigationCommitted"; });
  int sub = watcher->Send("session.subscribe", {{"events", {"browsingContext"}}});
  Answer(Command(), {{"subscription", "sub-w"}});
  ASSERT_TRUE(watcher->Wait(sub, 5000).ok);
  Event("browsingContext.contextCreated", {{"context", "T"}, {"parent", nullptr}, {"url", "about:blank"}});
  Event("browsingContext.navigationStarted", {{"context", "T"}, {"navigation", "N1"}, {"url", "http://a/"}});
  Event("network.responseCompleted", {{"context", "T"},
                                      {"navigation", "N1"},
                                      {"request", {{"request", "R1"}}},
                                      {"response", json::object()}});
  Event("browsingContext.navigationCommitted",
        {{"context", "T"}, {"navigation", "N1"}, {"url", "http://a/"}});
  ASSERT_TRUE(watcher->Pump(5000, [&] { return committed; }) && committed);
  auto late = Client();
  int asked = late->Send("tarnwick:documentData", {{"context", "T"}});
  json command = Command();
  ASSERT_FALSE(command.is_null());
  EXPECT_EQ(command["method"], "network.getData");
  EXPECT_EQ(command["params"], json({{"dataType", "response"}, {"request", "R1"}}));
  Answer(command, {{"bytes", {{"type", "string"}, {"value", "<p>served</p>"}}}});
  Reply data = late->Wait(asked, 5000);
  ASSERT_TRUE(data.ok) << data.error;
  EXPECT_EQ(data.result["bytes"]["value"], "<p>served</p>");

  // Another context, and the same one brought back from history (no
  // response of its own): nothing to ask, said as Firefox would.
  Event("browsingContext.navigationStarted", {{"context", "T"}, {"navigation", "N2"}, {"url", "http://b/"}});
  committed = false;
  Event("browsingContext.navigationCommitted",
        {{"context", "T"}, {"navigation", "N2"}, {"url", "http://b/"}});
  ASSERT_TRUE(watcher->Pump(5000, [&] { return committed; }) && committed);
  for (const char* context : {"T", "U"}) {
    Reply none = late->Call("tarnwick:documentData", {{"context", context}}, 5000);
    EXPECT_FALSE(none.ok) << context;
    EXPECT_EQ(none.code, "no such network data") << context;
  }
  EXPECT_TRUE(Quiet(100));
}

TEST_F(RouterTest, WhatALeavingClientMadeIsUndone) {
  auto a = Client();
  auto stays = Client();
  int sub = a->Send("session.subscribe", {{"events", {"network"}}});
  Answer(Command(), {{"subscription", "sub-1"}});
  int collector =
      a->Send("network.addDataCollector", {{"dataTypes", {"response"}}, {"maxEncodedDataSize", 1000}});
  Answer(Command(), {{"collector", "col-1"}});
  int script = a->Send("script.addPreloadScript", {{"functionDeclaration", "() => {}"}});
  Answer(Command(), {{"script", "pre-1"}});
  for (int id : {sub, collector, script}) ASSERT_TRUE(a->Wait(id, 5000).ok);
  // The preload script it removed itself is not removed again.
  int removed = a->Send("script.removePreloadScript", {{"script", "pre-1"}});
  Answer(Command(), json::object());
  ASSERT_TRUE(a->Wait(removed, 5000).ok);
  // Its last command is answered only after it has gone.
  a->Send("network.addIntercept", {{"phases", {"beforeRequestSent"}}});
  json late = Command();
  ASSERT_EQ(late["method"], "network.addIntercept");
  a.reset();

  std::vector<json> undone;
  for (json command; undone.size() < 2 && !(command = Command()).is_null();) undone.push_back(command);
  ASSERT_EQ(undone.size(), 2u);
  EXPECT_EQ(undone[0]["method"], "session.unsubscribe");
  EXPECT_EQ(undone[0]["params"], json({{"subscriptions", {"sub-1"}}}));
  EXPECT_EQ(undone[1]["method"], "network.removeDataCollector");
  EXPECT_EQ(undone[1]["params"], json({{"collector", "col-1"}}));
  Answer(late, {{"intercept", "int-1"}});
  json orphan = Command();
  EXPECT_EQ(orphan["method"], "network.removeIntercept");
  EXPECT_EQ(orphan["params"], json({{"intercept", "int-1"}}));
  EXPECT_TRUE(Quiet(100));
  // The client that stays is served as before.
  int id = stays->Send("browsingContext.getTree");
  Answer(Command(), json::object());
  EXPECT_TRUE(stays->Wait(id, 5000).ok);
}

TEST_F(RouterTest, TheSessionAndBadInputStayWithTheHost) {
  auto a = Client();
  EXPECT_EQ(a->Call("session.new", {{"capabilities", json::object()}}, 5000).code, "session not created");
  EXPECT_EQ(a->Call("session.end", json::object(), 5000).code, "unsupported operation");
  // A raw client: a message that is not JSON, one without an id, one without a method.
  int fd = Dial();
  std::string key = ws::NewKey();
  std::string out = ws::HandshakeRequest("127.0.0.1:0", "/session", key);
  // The last is deeper than any command of ours: written out again, it would end the host on its stack.
  const std::string deep = R"({"id":8,"method":"script.evaluate","params":{"x":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  for (const std::string& text :
       {std::string("{not json"), std::string(R"({"method":"browsingContext.getTree","params":{}})"),
        std::string(R"({"id":7})"), deep})
    ws::AppendFrame(ws::kText, text, 0x01020304, &out);
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  std::string answer;
  ASSERT_TRUE(test::ReadExactly(fd, 129, &answer, 5000));  // the 101 answer
  EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
  std::vector<std::string> refusals;
  ws::FrameReader reader;
  while (refusals.size() < 4 && reader.ReadFrom(fd) == ws::FrameReader::Status::kData) {
    std::string_view payload;
    while (reader.Next(&payload) == ws::FrameReader::Kind::kText) refusals.emplace_back(payload);
  }
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_EQ(json::parse(refusals[0])["message"], "not a JSON object");
  EXPECT_EQ(json::parse(refusals[1])["message"], "no command id");
  EXPECT_EQ(json::parse(refusals[2]), json::parse(R"({"type":"error","id":7,"error":"invalid argument",
                                                     "message":"no method"})"));
  EXPECT_EQ(json::parse(refusals[3])["message"], "nested deeper than 256 levels");
  close(fd);
  // None of it reached Firefox.
  EXPECT_TRUE(Quiet(200));
}

// One program cannot take away what another made: unsubscribing by event
// names would take the events from every program's subscriptions, and
// intercept ids come with the events others see.
TEST_F(RouterTest, AClientUndoesOnlyWhatItMade) {
  auto a = Client();
  auto b = Client();
  int sub = a->Send("session.subscribe", {{"events", {"network"}}});
  Answer(Command(), {{"subscription", "sub-a"}});
  int intercept = a->Send("network.addIntercept", {{"phases", {"beforeRequestSent"}}});
  Answer(Command(), {{"intercept", "int-a"}});
  for (int id : {sub, intercept}) ASSERT_TRUE(a->Wait(id, 5000).ok);
  struct Row {
    const char* method;
    json params;
    const char* code;
  };
  const Row rows[] = {
      {"session.unsubscribe", {{"events", {"network"}}}, "invalid argument"},
      {"session.unsubscribe", {{"subscriptions", {"sub-a"}}}, "invalid argument"},
      {"network.removeIntercept", {{"intercept", "int-a"}}, "no such intercept"},
      {"network.removeDataCollector", {{"collector", "col-x"}}, "no such network collector"},
      {"script.removePreloadScript", json::object(), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    int id = b->Send(row.method, row.params);
    if (!row.code) {
      // Nothing named: Firefox's to refuse.
      json command = Command();
      EXPECT_EQ(command["method"], row.method);
      Send("{\"type\":\"error\",\"id\":" + command["id"].dump() +
           ",\"error\":\"invalid argument\",\"message\":\"no script\"}");
    }
    EXPECT_EQ(b->Wait(id, 5000).code, row.code ? row.code : "invalid argument");
  }
  EXPECT_TRUE(Quiet(100));
  // a still hears its events, and undoes its own.
  std::vector<std::string> seen;
  a->SetEventHandler([&](const json& e) { seen.push_back(e["method"]); });
  Event("network.beforeRequestSent");
  a->Pump(5000, [&] { return !seen.empty(); });
  EXPECT_EQ(seen.size(), 1u);
  int off = a->Send("network.removeIntercept", {{"intercept", "int-a"}});
  json command = Command();
  EXPECT_EQ(command["params"], json({{"intercept", "int-a"}}));
  Answer(command, json::object());
  EXPECT_TRUE(a->Wait(off, 5000).ok);
}

// A frame above what a command can be is refused by its header, before the
// host sets memory aside for it; the others are served on.
TEST_F(RouterTest, AnOversizedFrameClosesItsClientAlone) {
  auto good = Client();
  int fd = Dial();
  std::string out = ws::HandshakeRequest("127.0.0.1:0", "/session", ws::NewKey());
  // A text frame, masked, that says it is 512 MB long.
  const unsigned char header[] = {0x81, 0xFF, 0, 0, 0, 0, 0x20, 0, 0, 0, 1, 2, 3, 4};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  std::string answer;
  ASSERT_TRUE(test::ReadExactly(fd, 129, &answer, 5000));
  ws::FrameReader reader;
  std::string_view payload;
  ws::FrameReader::Kind kind = ws::FrameReader::Kind::kNone;
  pollfd p{fd, POLLIN, 0};
  while (kind == ws::FrameReader::Kind::kNone && poll(&p, 1, 5000) == 1 &&
         reader.ReadFrom(fd) == ws::FrameReader::Status::kData)
    kind = reader.Next(&payload);
  ASSERT_EQ(kind, ws::FrameReader::Kind::kClose) << "the host waited for the frame's bytes";
  EXPECT_EQ(payload.substr(0, 2), std::string_view("\x03\xf1", 2));  // 1009: too big
  close(fd);
  int id = good->Send("browsingContext.getTree");
  Answer(Command(), json::object());
  EXPECT_TRUE(good->Wait(id, 5000).ok);
}

// A program that stops reading holds up neither Firefox nor the others: what
// it is sent waits in the host for it.
TEST_F(RouterTest, AClientThatNeverReadsStallsNobody) {
  auto stuck = Client();
  auto other = Client();
  int sub = stuck->Send("session.subscribe", {{"events", {"network"}}});
  Answer(Command(), {{"subscription", "sub-s"}});
  ASSERT_TRUE(stuck->Wait(sub, 5000).ok);
  // Far more than the socket holds.
  const std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 32; ++i) Event("network.responseCompleted", {{"data", chunk}});
  for (int round = 0; round < 3; ++round) {
    int id = other->Send("browsingContext.getTree");
    json command = Command();
    ASSERT_EQ(command["method"], "browsingContext.getTree");
    Answer(command, {{"round", round}});
    Reply reply = other->Wait(id, 10000);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.result["round"], round);
  }
}

TEST_F(RouterTest, AHandshakeFromAWebPageIsRefused) {
  int fd = Dial();
  std::string request = ws::HandshakeRequest("127.0.0.1:0", "/session", ws::NewKey());
  request.insert(request.size() - 2, "Origin: http://example.com\r\n");
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
  EXPECT_EQ(said.rfind("HTTP/1.1 400 ", 0), 0u) << said;  // and then the host hung up
  close(fd);
  auto good = Client();
  EXPECT_TRUE(good);
}

TEST_F(RouterTest, AnotherUserIsCutOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let another user reach the socket at all, so that the host's own check is what stops it.
  chmod(dir_.c_str(), 0711);
  chmod((dir_ + "/1.bidi.sock").c_str(), 0666);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = Address();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    std::string request = ws::HandshakeRequest("127.0.0.1:0", "/session", ws::NewKey());
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      _exit(0);  // already cut off
    char buffer[64];
    _exit(read(fd, buffer, sizeof buffer) <= 0 ? 0 : 1);  // cut off, no answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user got an answer; 3: could not even connect";
  EXPECT_TRUE(Quiet(100));
  auto good = Client();
  int id = good->Send("browsingContext.getTree");
  Answer(Command(), json::object());
  EXPECT_TRUE(good->Wait(id, 5000).ok);
}

// What Firefox does not write today is passed over, never the end of the host.
TEST_F(RouterTest, OddMessagesFromFirefoxArePassedOver) {
  auto a = Client();
  int id = a->Send("browsingContext.getTree");
  json command = Command();
  ASSERT_EQ(command["method"], "browsingContext.getTree");
  for (const std::string& odd :
       {std::string("[1]"), "{\"type\":5,\"id\":" + command["id"].dump() + "}", std::string("{\"id\":\"x\"}"),
        std::string("{\"method\":7,\"type\":\"event\"}"), std::string("not json")})
    Send(odd);
  Answer(command, {{"contexts", json::array()}});
  Reply reply = a->Wait(id, 5000);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result, json({{"contexts", json::array()}}));
}

TEST_F(RouterTest, FirefoxGoingEndsTheHostAndItsClients) {
  auto a = Client();
  int pending = a->Send("browsingContext.getTree");
  ASSERT_FALSE(Command().is_null());
  Write(ServerFrame(ws::kClose, ws::ClosePayload(1000)));
  shutdown(firefox_, SHUT_RDWR);
  firefoxGone_ = true;
  EXPECT_EQ(a->Wait(pending, 5000).error, "closed");
  host_.join();
  EXPECT_FALSE(stopped_);
}

}  // namespace
}  // namespace bidi::host
