// The page access over BiDi against a scripted Firefox: the tab title in a
// window title, what the events keep and drop, and a read whose realm went.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "WireSupport.h"
#include "linux/pages/BrowserState.h"
#include "linux/pages/PageLink.h"
#include "linux/pages/Reads.h"
#include "linux/pages/bidi/BidiProtocol.h"

namespace live {
namespace {

using bidi::test::ReadClientFrame;
using bidi::test::ServerFrame;

struct TitleCase {
  const char* name;
  std::string window;
  std::optional<std::string> tab;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class FirefoxTitles : public ::testing::TestWithParam<TitleCase> {};

TEST_P(FirefoxTitles, AreTheWindowTitleLessTheBrowsersName) {
  EXPECT_EQ(FirefoxTabTitle(GetParam().window), GetParam().tab);
}

#define DASH "\xE2\x80\x94"
INSTANTIATE_TEST_SUITE_P(Table, FirefoxTitles,
                         ::testing::Values(TitleCase{"Titled", "Page " DASH " Mozilla Firefox", "Page"},
                                           TitleCase{"TitleWithADashOfItsOwn",
                                                     "A " DASH " B " DASH " Mozilla Firefox", "A " DASH " B"},
                                           TitleCase{"Untitled", "Mozilla Firefox", ""},
                                           TitleCase{"Chromiums", "Page - Chromium", std::nullopt},
                                           TitleCase{"HyphenNotDash", "Page - Mozilla Firefox", std::nullopt},
                                           TitleCase{"NameAlone", DASH " Mozilla Firefox", std::nullopt},
                                           TitleCase{"NotFirefox", "Mozilla Firefox Private Browsing",
                                                     std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lookup's question answered by the page found last time settles the
// lookup only when the page has the focus and the window's title.
struct AnswerCase {
  const char* name;
  json answer;  // [visibility, changed, title, focus]
  bool settles;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LookupAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LookupAnswers, SettleThePageWithTheFocusAndTheTitle) {
  EXPECT_EQ(BidiProtocol(nullptr).Settles(BrowserState(), "Page", FrameContext{}, GetParam().answer),
            GetParam().settles);
}

const std::string kLong(300, 'x');  // Firefox shows the first 256 characters

INSTANTIATE_TEST_SUITE_P(
    Table, LookupAnswers,
    ::testing::Values(AnswerCase{"FocusedWithTheTitle", {"visible", false, "Page", true}, true},
                      AnswerCase{"NotFocused", {"visible", false, "Page", false}, false},
                      AnswerCase{"AnotherTitle", {"visible", false, "Page 2", true}, false},
                      AnswerCase{"NoTitleOrFocusTold", {"visible", false}, false},
                      AnswerCase{"NotAnAnswer", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LookupAnswers, MatchTheTitleAsTheWindowCutsIt) {
  BidiProtocol firefox(nullptr);
  EXPECT_TRUE(
      firefox.Settles(BrowserState(), kLong.substr(0, 256), FrameContext{}, {"visible", false, kLong, true}));
  EXPECT_FALSE(firefox.Settles(BrowserState(), kLong, FrameContext{}, {"visible", false, kLong, true}));
}

json Event(const std::string& method, json params) {
  return {{"type", "event"}, {"method", method}, {"params", std::move(params)}};
}

// Worlds come with our sandbox's realms and go with them; each context
// answers through a session of its own, and a prompt in a frame holds up
// every session of its tab.
TEST(BidiWorlds, AreKeptAndDroppedByTheEvents) {
  BidiProtocol firefox(nullptr);
  BrowserState state;
  state.AddSession("T", "T");
  state.AddSession("F", "F");
  firefox.Apply(Event("browsingContext.contextCreated", {{"context", "T"}, {"parent", nullptr}}), state);
  firefox.Apply(Event("browsingContext.contextCreated", {{"context", "F"}, {"parent", "T"}}), state);
  firefox.Apply(Event("script.realmCreated", {{"realm", "page"}, {"context", "F"}, {"type", "window"}}),
                state);
  EXPECT_FALSE(state.WorldIn("F", "F", "T")) << "the page's own realm is not ours";
  firefox.Apply(Event("script.realmCreated",
                      {{"realm", "R1"}, {"context", "F"}, {"type", "window"}, {"sandbox", "tarnwick"}}),
                state);
  const auto world = state.WorldIn("F", "F", "T");
  ASSERT_TRUE(world);
  EXPECT_EQ(world->session, "F");
  EXPECT_EQ(world->uniqueId, "R1");
  EXPECT_NE(world->contextId, 0);

  firefox.Apply(Event("browsingContext.userPromptOpened", {{"context", "F"}, {"type", "alert"}}), state);
  EXPECT_TRUE(state.Blocked("T"));
  EXPECT_TRUE(state.Blocked("F"));
  firefox.Apply(Event("browsingContext.userPromptClosed", {{"context", "F"}, {"accepted", true}}), state);
  EXPECT_FALSE(state.Blocked("T"));
  EXPECT_FALSE(state.Blocked("F"));

  // A navigation: the realm goes, and a new one is ours only once made.
  firefox.Apply(Event("script.realmDestroyed", {{"realm", "R1"}}), state);
  EXPECT_FALSE(state.WorldIn("F", "F", "T"));
  firefox.Apply(Event("script.realmCreated",
                      {{"realm", "R2"}, {"context", "F"}, {"type", "window"}, {"sandbox", "tarnwick"}}),
                state);
  ASSERT_TRUE(state.WorldIn("F", "F", "T"));
  // The frame went, then its tab: everything under each goes.
  firefox.Apply(Event("browsingContext.contextDestroyed", {{"context", "F"}, {"parent", "T"}}), state);
  EXPECT_FALSE(state.Ours("F"));
  EXPECT_FALSE(state.WorldIn("F", "F", "T"));
  firefox.Apply(Event("browsingContext.contextDestroyed", {{"context", "T"}, {"parent", nullptr}}), state);
  EXPECT_FALSE(state.Ours("T"));
}

// A Firefox on the other end of a socket pair: the handshake, then each
// command answered by the script, in order.
class ScriptedFirefox {
 public:
  using Script = std::function<json(const json& command)>;
  explicit ScriptedFirefox(Script script) : script_(std::move(script)) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    thread_ = std::thread([this] { Serve(); });
    std::string error;
    auto connection = bidi::Connection::Adopt(fds[0], 1, &error, 5000);
    EXPECT_TRUE(connection) << error;
    link_ = std::make_unique<PageLink>(std::make_unique<BidiProtocol>(std::move(connection)));
  }
  ~ScriptedFirefox() {
    link_.reset();
    shutdown(peer_, SHUT_RDWR);
    thread_.join();
    close(peer_);
  }
  PageLink& link() { return *link_; }
  std::vector<json> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string byte;
      if (!bidi::test::ReadExactly(peer_, 1, &byte, 5000)) return;
      head += byte;
    }
    const size_t at = head.find("Sec-WebSocket-Key: ") + 19;
    Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: " +
        bidi::ws::AcceptFor(head.substr(at, head.find("\r\n", at) - at)) + "\r\n\r\n");
    for (;;) {
      const auto frame = ReadClientFrame(peer_, 10000);
      if (!frame.ok || frame.opcode != bidi::ws::kText) return;
      const json command = json::parse(frame.payload, nullptr, false);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(command);
      }
      json reply = script_(command);
      if (reply.is_null()) continue;
      reply["id"] = command["id"];
      Write(ServerFrame(bidi::ws::kText, reply.dump()));
    }
  }
  void Write(const std::string& bytes) {
    if (send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "cannot write to the client";
  }

  Script script_;
  int peer_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<json> seen_;
  std::unique_ptr<PageLink> link_;
};

json Success(json result) { return {{"type", "success"}, {"result", std::move(result)}}; }

// The frame navigated before a read ran: the call names the frame's sandbox
// (a call by realm waits on every process of the browser, a spinning one's
// too), and its answer, from another realm than the world's, counts as the
// world gone; the read is made again in a sandbox of the new document.
TEST(BidiReads, AReadThatRanInANewDocumentIsMadeAgainThere) {
  std::string current = "R1";
  int reads = 0;
  ScriptedFirefox firefox([&](const json& command) -> json {
    const json& params = command["params"];
    if (command["method"] == "session.subscribe") return Success({{"subscription", "s"}});
    if (params.value("expression", "") == "0")
      return Success(
          {{"type", "success"}, {"result", {{"type", "number"}, {"value", 0}}}, {"realm", current}});
    if (++reads == 1) current = "R2";  // the frame navigated meanwhile
    return Success({{"type", "success"},
                    {"result", {{"type", "string"}, {"value", reads == 1 ? "Old" : "Hi"}}},
                    {"realm", current}});
  });
  PageLink& link = firefox.link();
  ASSERT_EQ(link.Attach("T", 5000), "T");
  auto world = link.OpenFrame("T", "T", 5000);
  ASSERT_TRUE(world);
  EXPECT_EQ(world->uniqueId, "R1");
  const auto title = Evaluate(link, *world, "document.title", true, 5000);
  ASSERT_TRUE(title);
  EXPECT_EQ((*title)["value"], "Hi");
  EXPECT_EQ(world->uniqueId, "R2");
  for (const json& command : firefox.Seen()) {
    if (command["method"] != "script.evaluate") continue;
    EXPECT_EQ(command["params"]["target"], json({{"context", "T"}, {"sandbox", "tarnwick"}}));
  }
}

// The served source is the host's to tell: a reader hears no network news,
// which a busy page sends all the time.
TEST(BidiReads, HearNoNetworkNews) {
  ScriptedFirefox firefox([](const json&) -> json { return Success({{"subscription", "s"}}); });
  std::vector<json> seen;
  for (int waited = 0; (seen = firefox.Seen()).empty() && waited < 5000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(seen.empty()) << "no subscription within 5 s";
  ASSERT_EQ(seen.front()["method"], "session.subscribe");
  const json& events = seen.front()["params"]["events"];
  EXPECT_NE(std::find(events.begin(), events.end(), "script.realmCreated"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "network.responseCompleted"), events.end());
}

// The served source comes through the host, which knows which response
// served the document; without one, the document is serialised instead.
TEST(BidiReads, TheServedSourceIsAskedOfTheHost) {
  BidiProtocol firefox(nullptr);
  const FrameContext frame{"T", "F", 1, "R1", "T"};
  const Request asked = firefox.SourceRequest(frame, "http://a/");
  EXPECT_EQ(asked.method, "tarnwick:documentData");
  EXPECT_EQ(asked.params, json({{"context", "F"}}));
  bool unserved = true;
  Reply bytes{true, {{"bytes", {{"type", "string"}, {"value", "caf\u00e9"}}}}, ""};
  EXPECT_EQ(firefox.SourceOf(bytes, "windows-1252", &unserved), "caf\xe9");
  EXPECT_FALSE(unserved);
  Reply none{false, nullptr, "no such network data: no response seen"};
  EXPECT_FALSE(firefox.SourceOf(none, "UTF-8", &unserved));
  EXPECT_TRUE(unserved);
}

}  // namespace
}  // namespace live
