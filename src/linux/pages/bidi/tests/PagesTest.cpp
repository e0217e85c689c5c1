// Page access against a Firefox played by the test over a socket pair: the
// values as our functions see them, the state the events build, and the
// calls, tabs and served source over the connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <thread>

#include "PageAccess.h"
#include "PageState.h"
#include "Values.h"
#include "WireSupport.h"

namespace bidi {
namespace {

using json = nlohmann::json;

// Used by both sides, and turned into whole seconds for the socket's send time-out: 10000 / 1000 =
// 10. A value under 1000 would give 0 there, which the socket takes as no time-out at all.
constexpr int kLimitMs = 10000;  // what either side waits for the other before it gives up

// ---- Values ----

struct ValueRow {
  // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* name;
  json remote;
  json plain;
};

// gtest finds this by argument-dependent lookup and names a failing row with it; otherwise it
// would print the struct's raw bytes.
void PrintTo(const ValueRow& row, std::ostream* os) { *os << row.name; }

class PlainTest : public ::testing::TestWithParam<ValueRow> {};

TEST_P(PlainTest, Reads) { EXPECT_EQ(Plain(GetParam().remote), GetParam().plain); }

// The braces matter: nlohmann::json turns a list into an object when every element is a
// two-element array starting with a string. The pairs of ObjectPairs would collapse into an object
// that way, hence the explicit json::array around each one and around the whole. In
// MapWithAValueKey the key is itself a remote value, the number 7, and comes out as the string
// "7", since a JSON object has only string keys.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlainTest,
    ::testing::Values(
        ValueRow{"String", {{"type", "string"}, {"value", "caf\xc3\xa9"}}, "caf\xc3\xa9"},
        ValueRow{"Integer", {{"type", "number"}, {"value", 42}}, 42},
        ValueRow{"Boolean", {{"type", "boolean"}, {"value", false}}, false},
        ValueRow{"Null", {{"type", "null"}}, nullptr},
        ValueRow{"Undefined", {{"type", "undefined"}}, nullptr},
        ValueRow{"NestedArray",
                 {{"type", "array"},
                  {"value",
                   {{{"type", "string"}, {"value", "a"}}, {{"type", "array"}, {"value", json::array()}}}}},
                 json({"a", json::array()})},
        ValueRow{"ObjectPairs",
                 {{"type", "object"},
                  {"value", json::array({json::array({"text", {{"type", "string"}, {"value", "x"}}}),
                                         json::array({"n", {{"type", "number"}, {"value", 1.5}}})})}},
                 {{"text", "x"}, {"n", 1.5}}},
        ValueRow{"MapWithAValueKey",
                 {{"type", "map"},
                  {"value", {{{{"type", "number"}, {"value", 7}}, {{"type", "boolean"}, {"value", true}}}}}},
                 {{"7", true}}},
        ValueRow{"Window", {{"type", "window"}, {"value", {{"context", "12"}}}}, {{"context", "12"}}},
        ValueRow{"NodeHasNoPlainForm", {{"type", "node"}, {"sharedId", "s"}}, nullptr},
        ValueRow{"Set", {{"type", "set"}, {"value", {{{"type", "number"}, {"value", 1}}}}}, json({1})},
        ValueRow{
            "Date", {{"type", "date"}, {"value", "2026-12-18T00:00:00.000Z"}}, "2026-12-18T00:00:00.000Z"},
        ValueRow{"NotAValue", "text", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// JSON has no way to write NaN or the infinities, so they travel as strings in a value of type
// number, and so does -0, whose sign is easily lost.
TEST(ValuesTest, NumbersJsonCannotWriteGoBothWays) {
  // NaN is unequal to itself, so comparing with EXPECT_EQ would fail even on the right answer.
  EXPECT_TRUE(std::isnan(Plain({{"type", "number"}, {"value", "NaN"}}).get<double>()));
  const double negativeZero = Plain({{"type", "number"}, {"value", "-0"}});
  // -0.0 == 0 holds for both zeros; only the sign bit shows whether the minus survived.
  EXPECT_TRUE(negativeZero == 0 && std::signbit(negativeZero));
  EXPECT_EQ(Plain({{"type", "number"}, {"value", "Infinity"}}).get<double>(), INFINITY);
  EXPECT_EQ(Plain({{"type", "number"}, {"value", "-Infinity"}}).get<double>(), -INFINITY);
  EXPECT_EQ(Local(std::nan("")), json({{"type", "number"}, {"value", "NaN"}}));
  EXPECT_EQ(Local(-0.0), json({{"type", "number"}, {"value", "-0"}}));
  EXPECT_EQ(Local(-INFINITY), json({{"type", "number"}, {"value", "-Infinity"}}));
  // Positive zero stays a plain number, so Local has to look at the sign and not just compare with
  // 0, which -0.0 would pass too.
  EXPECT_EQ(Local(0.0), json({{"type", "number"}, {"value", 0.0}}));
}

TEST(ValuesTest, ArgumentsGoAsLocalValues) {
  const json plain = {{"list", {1, "two", nullptr, true}}};
  // An object goes out as an array of [key, value] pairs in which the key is a bare string and the
  // value a typed one, here the pair "list" with its array of four typed values.
  EXPECT_EQ(Local(plain),
            json({{"type", "object"},
                  {"value", json::array({json::array({"list",
                                                      {{"type", "array"},
                                                       {"value",
                                                        {{{"type", "number"}, {"value", 1}},
                                                         {{"type", "string"}, {"value", "two"}},
                                                         {{"type", "null"}},
                                                         {{"type", "boolean"}, {"value", true}}}}}})})}}));
  // And back: what our function is given is what it returns.
  json remote = Local(plain);
  EXPECT_EQ(Plain(remote), plain);
  // A window's plain form is an object with context as its one key. With a second key it is taken
  // for an ordinary object that happens to have a context, and the answer is an empty string.
  EXPECT_EQ(ContextOfWindow(json{{"context", "5"}}), "5");
  EXPECT_EQ(ContextOfWindow(json{{"context", "5"}, {"other", 1}}), "");
}

// ---- The state from events ----

json Event(const std::string& method, json params) {
  // The whole message as it comes over the wire, so that the same builder serves both
  // PageState::Feed directly and Send through the socket.
  return {{"type", "event"}, {"method", method}, {"params", std::move(params)}};
}

// Every entry gets the window "W", which the tests look for later in the state and in the tabs.
json Entry(const std::string& context, const std::string& url, json children = json::array()) {
  return {{"context", context}, {"url", url}, {"clientWindow", "W"}, {"children", std::move(children)}};
}

// A tab T with frames 1 and 2 (2 holding 3), as getTree gives it.
json Tree() {
  return {
      {"contexts",
       {Entry("T", "http://a/", {Entry("1", "http://a/1"), Entry("2", "http://b/2", {Entry("3", "x")})})}}};
}

TEST(PageStateTest, TheTreeFromGetTreeAndEvents) {
  PageState state;
  state.Seed(Tree());
  ASSERT_TRUE(state.Find("T"));
  EXPECT_EQ(state.Tabs(), std::vector<std::string>{"T"});
  EXPECT_EQ(state.Find("T")->children, (std::vector<std::string>{"1", "2"}));
  // Frame 3 sits in 2, which sits in T, so the answer lies two levels up and not at the direct
  // parent.
  EXPECT_EQ(state.TopOf("3"), "T");
  EXPECT_EQ(state.Find("T")->clientWindow, "W");

  state.Feed(
      Event("browsingContext.contextCreated", {{"context", "4"}, {"parent", "T"}, {"url", "about:blank"}}));
  // A new child goes after those already there, so the order of the frames is kept.
  EXPECT_EQ(state.Find("T")->children, (std::vector<std::string>{"1", "2", "4"}));
  // A frame goes with what it holds.
  state.Feed(Event("browsingContext.contextDestroyed", {{"context", "2"}}));
  EXPECT_EQ(state.Find("T")->children, (std::vector<std::string>{"1", "4"}));
  // No event named 3; it went because 2, which held it, was destroyed.
  EXPECT_FALSE(state.Find("3"));

  // The hidden preloaded new tab sends events, and getTree never lists it.
  state.Feed(Event("browsingContext.contextCreated",
                   {{"context", "P"}, {"parent", nullptr}, {"url", "about:newtab"}, {"clientWindow", "W"}}));
  // Seeding again must merge with what the events built: P is not in this tree yet stays known, 4
  // is missing under the listed tab T and goes, and 2 and 3 are listed and come back.
  state.Seed(Tree());
  EXPECT_EQ(state.Tabs(), std::vector<std::string>{"T"});
  ASSERT_TRUE(state.Find("P"));
  EXPECT_FALSE(state.Find("P")->tab);
  // TopLevel takes in contexts without a parent whether or not getTree lists them, where Tabs
  // gives only the listed ones.
  EXPECT_EQ(state.TopLevel(), (std::vector<std::string>{"P", "T"}));
  // What getTree no longer lists under a tab went without our seeing it go.
  EXPECT_FALSE(state.Find("4"));
  EXPECT_TRUE(state.Find("3"));
  // Nor a tab.
  state.Seed(json{{"contexts", json::array()}});
  EXPECT_FALSE(state.Find("T"));
  EXPECT_FALSE(state.Find("1"));
  // P was never listed as a tab, so its absence from an empty tree says nothing about it, while T
  // and its frames go.
  EXPECT_TRUE(state.Find("P"));
}

// A generation is only ever compared for being the same or not here. It has to change whenever the
// context's document may have changed, and to stay when it has not, or a running call would be
// ended for nothing.
TEST(PageStateTest, EachDocumentHasItsRealmsAndItsGeneration) {
  PageState state;
  state.Seed(Tree());
  const uint64_t first = state.Generation("T");
  state.Feed(Event("script.realmCreated", {{"realm", "W1"}, {"type", "window"}, {"context", "T"}}));
  state.Feed(Event("script.realmCreated",
                   {{"realm", "S1"}, {"type", "window"}, {"context", "T"}, {"sandbox", "tarnwick"}}));
  // Both realms belong to T and have the type window; the sandbox name in the event is what tells
  // S1 from the page's own W1.
  EXPECT_EQ(state.Sandbox("T"), "S1");
  const uint64_t loaded = state.Generation("T");
  EXPECT_NE(loaded, first) << "the page's own realm is a new document";

  // Same site or not: the old document's realms go, the sandbox is new.
  state.Feed(Event("browsingContext.navigationStarted",
                   {{"context", "T"}, {"navigation", "N2"}, {"url", "http://a/2"}}));
  EXPECT_EQ(state.Generation("T"), loaded) << "the old document stays until the new one commits";
  state.Feed(Event("script.realmDestroyed", {{"realm", "S1"}}));
  state.Feed(Event("script.realmDestroyed", {{"realm", "W1"}}));
  // A destroyed realm is remembered as gone, which is more than not being T's sandbox any more: a
  // World still holding S1 can be told so.
  EXPECT_TRUE(state.RealmGone("S1"));
  EXPECT_EQ(state.Sandbox("T"), "");
  const uint64_t left = state.Generation("T");
  // The generation moves as soon as the old realms go, before any commit, so a call caught between
  // the two documents is noticed.
  EXPECT_NE(left, loaded);
  state.Feed(Event("browsingContext.navigationCommitted",
                   {{"context", "T"}, {"navigation", "N2"}, {"url", "http://a/2"}}));
  // The commit moves it once more, so something begun after the old realms went and before the
  // commit is told apart as well.
  EXPECT_NE(state.Generation("T"), left);
  EXPECT_EQ(state.Find("T")->url, "http://a/2");
  EXPECT_EQ(state.Find("T")->navigation, "N2");

  // A fragment is the same document.
  const uint64_t committed = state.Generation("T");
  state.Feed(Event("browsingContext.fragmentNavigated",
                   {{"context", "T"}, {"navigation", "N3"}, {"url", "http://a/2#x"}}));
  EXPECT_EQ(state.Generation("T"), committed);
  EXPECT_EQ(state.Find("T")->url, "http://a/2#x");

  // Back/forward restores a document with only these two.
  state.Feed(Event("browsingContext.navigationStarted",
                   {{"context", "T"}, {"navigation", "N4"}, {"url", "http://a/"}}));
  // No commit follows in this case, so the creation of the page's realm alone must count as a new
  // document.
  state.Feed(Event("script.realmCreated", {{"realm", "W2"}, {"type", "window"}, {"context", "T"}}));
  EXPECT_NE(state.Generation("T"), committed);

  // A context that goes keeps counting: a call begun on it is told apart.
  const uint64_t frame = state.Generation("1");
  state.Feed(Event("browsingContext.contextDestroyed", {{"context", "1"}}));
  // Generation still answers for a context that was destroyed, and with another number, so a call
  // that noted the earlier one sees the difference.
  EXPECT_NE(state.Generation("1"), frame);
}

TEST(PageStateTest, CrashedTabsAndOpenPrompts) {
  PageState state;
  state.Seed(Tree());
  state.Feed(Event("script.realmCreated", {{"realm", "W1"}, {"type", "window"}, {"context", "T"}}));
  // A killed content process: its realms go, then the crash page commits, and no context goes.
  state.Feed(Event("script.realmDestroyed", {{"realm", "W1"}}));
  state.Feed(Event("browsingContext.navigationCommitted",
                   {{"context", "T"}, {"navigation", "N"}, {"url", "about:tabcrashed?e=tabcrashed"}}));
  // The address has a query after about:tabcrashed, so comparing the whole address with that name
  // would miss it. The next commit to an ordinary page clears the mark.
  EXPECT_TRUE(state.Find("T")->crashed);
  state.Feed(Event("browsingContext.navigationCommitted",
                   {{"context", "T"}, {"navigation", "N2"}, {"url", "http://a/"}}));
  EXPECT_FALSE(state.Find("T")->crashed);

  // A prompt a frame asked for holds up its whole tab; Firefox names the frame.
  state.Feed(
      Event("browsingContext.userPromptOpened", {{"context", "3"}, {"type", "alert"}, {"message", "m"}}));
  EXPECT_TRUE(state.PromptOpen("T"));
  // Frame 1 neither asked for the prompt nor holds frame 3; it is held up because it shares the
  // tab T with it.
  EXPECT_TRUE(state.PromptOpen("1"));
  state.Feed(Event("browsingContext.userPromptClosed", {{"context", "3"}, {"accepted", true}}));
  EXPECT_FALSE(state.PromptOpen("T"));
}

// The context is always T. What ties a response to a document is the navigation, and the request
// id is what the body is asked for by later.
json Completed(const std::string& navigation, const std::string& request, json response = json::object()) {
  return Event("network.responseCompleted", {{"context", "T"},
                                             {"navigation", navigation},
                                             {"request", {{"request", request}, {"url", "http://a/"}}},
                                             {"response", std::move(response)}});
}

TEST(PageStateTest, ADocumentsResponseIsItsNavigations) {
  PageState state;
  state.Seed(Tree());
  EXPECT_FALSE(state.ResponseOf("T")) << "loaded before we came";
  state.Feed(Event("browsingContext.navigationStarted",
                   {{"context", "T"}, {"navigation", "N1"}, {"url", "http://a/"}}));
  state.Feed(Completed("N1", "r-redirect"));
  // Written as 12u because nlohmann::json parses a non-negative integer as unsigned, while a plain
  // 12 would build a signed one.
  state.Feed(Completed("N1", "r1", {{"bodySize", 12u}, {"headers", json::array()}}));
  // A subresource has no navigation.
  state.Feed(Event("network.responseCompleted",
                   {{"context", "T"}, {"navigation", nullptr}, {"request", {{"request", "img"}}}}));
  // The image's response came last and in the same context, yet has a null navigation, so it must
  // not take the place of r1.
  ASSERT_TRUE(state.ResponseOf("T"));
  EXPECT_EQ(state.ResponseOf("T")->request, "r1") << "the last of a redirect's chain";
  EXPECT_EQ(state.ResponseOf("T")->bodySize, 12u);
  state.Feed(Event("browsingContext.navigationStarted",
                   {{"context", "T"}, {"navigation", "N2"}, {"url", "http://a/"}}));
  // The start of a navigation already drops the old response. Otherwise the first document's bytes
  // could be handed out for the second before its own response came.
  EXPECT_FALSE(state.ResponseOf("T"));
}

// ---- Over the connection ----

std::string Header(const std::string& request, const std::string& name) {
  // The leading line break makes the name match only at the start of a line. The 4 skips that
  // break and the colon and space: for Sec-WebSocket-Key, 17 characters, the value starts 21 after
  // the match. The name is matched with its exact case, and a missing header gives an empty
  // string.
  size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

// The id is copied from the command because answers are matched by it, not by the order they come
// in.
json Success(const json& command, json result) {
  return {{"type", "success"}, {"id", command["id"]}, {"result", std::move(result)}};
}

json Failure(const json& command, const std::string& error, const std::string& message) {
  return {{"type", "error"}, {"id", command["id"]}, {"error", error}, {"message", message}};
}

// What script.callFunction answers for a value.
json Evaluated(const json& command, const std::string& realm, json value) {
  // Two results are nested here: the outer success says the command ran, the inner one that the
  // function returned. A function that throws is also an outer success, with exception inside.
  return Success(command, {{"type", "success"}, {"realm", realm}, {"result", std::move(value)}});
}

json Str(const std::string& text) { return {{"type", "string"}, {"value", text}}; }

// The far end: reads what the client sends and writes what the test says.
class PagesOverWireTest : public ::testing::Test {
 protected:
  // Adopt waits for the handshake's answer, so the far end has to play its part on another thread.
  // One end of the pair goes to the connection; the test keeps the other and closes it in
  // TearDown.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    timeval limit{kLimitMs / 1000, 0};
    // Makes a write to a client that no longer reads fail after the limit, so that Write reports
    // it and the test does not hang.
    setsockopt(peer_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::thread server([&] {
      std::string request, byte;
      // Read a byte at a time, so as to stop exactly at the blank line and leave anything after it
      // for the frame reader.
      while (request.find("\r\n\r\n") == std::string::npos && test::ReadExactly(peer_, 1, &byte, kLimitMs))
        request += byte;
      // The accept value is worked out from the key the client just sent, so this answer cannot be
      // a fixed string.
      Write(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          ws::AcceptFor(Header(request, "Sec-WebSocket-Key")) + "\r\n\r\n");
    });
    std::string error;
    connection_ = Connection::Adopt(fds[0], 4444, &error, kLimitMs);
    // Joined before the assertion below, which returns on failure: destroying a thread that is
    // still joinable ends the whole program.
    server.join();
    ASSERT_TRUE(connection_) << error;
    access_ = std::make_unique<PageAccess>(*connection_);
  }
  void TearDown() override {
    // PageAccess holds a reference to the connection and takes its events, so it has to go first.
    access_.reset();
    connection_.reset();
    close(peer_);
  }
  void Write(const std::string& bytes) {
    // A write may take only part of the bytes when the socket's buffer is full, as with the large
    // page below, so it goes on from where it stopped.
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = write(peer_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0) << "the client stopped reading";
      done += static_cast<size_t>(n);
    }
  }
  void Send(const json& message) { Write(test::ServerFrame(ws::kText, message.dump())); }
  // Waits for the client's next frame up to the limit. Text that is not JSON gives a discarded
  // value instead of an exception, which on a helper thread would end the program.
  json Command() {
    auto frame = test::ReadClientFrame(peer_, kLimitMs);
    EXPECT_TRUE(frame.ok) << frame.why;
    return json::parse(frame.payload, nullptr, false);
  }
  // Whether the client sent anything more.
  bool Quiet() {
    // The time-out of 0 looks only at what has already arrived, so this means something only once
    // the client's call has returned.
    pollfd p{peer_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  // The tree Start and Tabs take: tab T with frame 1, tab U.
  void Seed() {
    // Start blocks until both commands are answered, so the answers come from a thread, in the
    // order the client asks: the subscription, then the tree.
    std::thread far([&] {
      Send(Success(Command(), {{"subscription", "S"}}));
      Send(Success(
          Command(),
          {{"contexts", {Entry("T", "http://a/", {Entry("1", "http://b/")}), Entry("U", "http://c/")}}}));
    });
    std::string error;
    EXPECT_TRUE(access_->Start(kLimitMs, &error)) << error;
    far.join();
  }

  int peer_ = -1;
  // Declared before access_, and so destroyed after it, which keeps the reference inside
  // PageAccess valid.
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<PageAccess> access_;
};

TEST_F(PagesOverWireTest, StartSubscribesFirstThenTakesTheTree) {
  std::vector<json> commands;
  std::thread far([&] {
    commands.push_back(Command());
    Send(Success(commands.back(), {{"subscription", "S"}}));
    commands.push_back(Command());
    Send(Success(commands.back(), {{"contexts", {Entry("T", "http://a/")}}}));
  });
  std::string error;
  EXPECT_TRUE(access_->Start(kLimitMs, &error)) << error;
  // The join also makes it sound to read commands here, as the other thread fills it without a
  // lock.
  far.join();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["method"], "session.subscribe");
  EXPECT_EQ(commands[0]["params"]["events"].size(), kPageEventCount);
  EXPECT_EQ(commands[1]["method"], "browsingContext.getTree");
  EXPECT_EQ(access_->state().Tabs(), std::vector<std::string>{"T"});
}

TEST_F(PagesOverWireTest, StartSaysWhyWithoutTheHostsSession) {
  // Straight to a Firefox whose session another client holds: there is none of ours to use.
  std::thread far([&] {
    Send(Failure(Command(), "invalid session id", "WebDriver session does not exist, or is not active"));
  });
  std::string error;
  EXPECT_FALSE(access_->Start(kLimitMs, &error));
  far.join();
  // The error is built as method, Firefox's code and Firefox's message, so it shows which step
  // failed.
  EXPECT_EQ(error,
            "session.subscribe: invalid session id: WebDriver session does not exist, or is not active");
}

TEST_F(PagesOverWireTest, TabsAreAskedAllAtOnce) {
  Seed();
  // U has a prompt open: given up without a word to it.
  Send(Event("browsingContext.userPromptOpened", {{"context", "U"}, {"type", "alert"}, {"message", "m"}}));
  std::vector<json> calls;
  std::thread far([&] {
    // Only two answers are prepared, the tree and T's call. The prompt's event was sent before
    // them, so the client reads it before the tree and knows of it when it comes to ask U.
    Send(Success(Command(), {{"contexts", {Entry("T", "http://a/"), Entry("U", "http://c/")}}}));
    calls.push_back(Command());
    // The function gives title and visibility state as one array, so a single call per tab is
    // enough for both.
    Send(Evaluated(calls[0], "R", {{"type", "array"}, {"value", {Str("Caf\xc3\xa9"), Str("visible")}}}));
  });
  std::vector<Tab> tabs;
  std::string error;
  ASSERT_TRUE(access_->Tabs(kLimitMs, &tabs, &error)) << error;
  far.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["params"]["target"], json({{"context", "T"}, {"sandbox", "tarnwick"}}));
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].title, "Caf\xc3\xa9");
  EXPECT_TRUE(tabs[0].visible);
  EXPECT_EQ(tabs[0].url, "http://a/");
  EXPECT_EQ(tabs[0].clientWindow, "W");
  EXPECT_EQ(FirefoxWindowTitle(tabs[0].title), "Caf\xc3\xa9 \xe2\x80\x94 Mozilla Firefox");
  EXPECT_FALSE(tabs[1].answered);
  EXPECT_EQ(tabs[1].why, "a user prompt is open in the page");
  EXPECT_EQ(FirefoxWindowTitle(""), "Mozilla Firefox");
}

TEST_F(PagesOverWireTest, AHungTabDoesNotHoldUpTheOthers) {
  Seed();
  std::thread far([&] {
    Send(Success(Command(), {{"contexts", {Entry("T", "http://a/"), Entry("U", "http://c/")}}}));
    // Both commands are read before either is answered. If Tabs waited for T before asking U, the
    // second Command would get nothing and the test would fail.
    json t = Command(), u = Command();
    // U's page spins and never answers; T's answer comes after U was asked.
    Send(Evaluated(t, "R", {{"type", "array"}, {"value", {Str("T"), Str("hidden")}}}));
  });
  std::vector<Tab> tabs;
  std::string error;
  // U uses up the whole 300 ms, yet Tabs still succeeds: a tab without an answer is reported in
  // its own entry and not as a failure of the call.
  ASSERT_TRUE(access_->Tabs(300, &tabs, &error)) << error;
  far.join();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_TRUE(tabs[0].answered);
  EXPECT_FALSE(tabs[0].visible);
  EXPECT_FALSE(tabs[1].answered);
  EXPECT_EQ(tabs[1].why, "timeout");
}

TEST_F(PagesOverWireTest, ARealmGoneMidReadEndsItsCalls) {
  Seed();
  // With an empty realm the call goes to the context and the sandbox's name. Finish then fills in
  // the realm from the answer, which is why world.realm is R1 below.
  World world{"T", {}};
  PageAccess::Pending first = access_->Begin(&world, "() => 1");
  json sent = Command();
  EXPECT_EQ(sent["params"]["target"], json({{"context", "T"}, {"sandbox", "tarnwick"}}));
  EXPECT_EQ(sent["params"]["awaitPromise"], true);
  Send(Evaluated(sent, "R1", {{"type", "number"}, {"value", 1}}));
  ASSERT_TRUE(access_->Finish(&first, kLimitMs).ok());
  EXPECT_EQ(world.realm, "R1");

  // Later calls go to the realm; one is answered, then the realm goes.
  PageAccess::Pending second = access_->Begin(&world, "(a) => a", json::array({"x"}));
  PageAccess::Pending third = access_->Begin(&world, "() => 3");
  json two = Command(), three = Command();
  EXPECT_EQ(two["params"]["target"], json({{"realm", "R1"}}));
  EXPECT_EQ(two["params"]["arguments"], json::array({Str("x")}));
  Send(Evaluated(two, "R1", Str("x")));
  Send(Event("script.realmCreated",
             {{"realm", "R1"}, {"type", "window"}, {"context", "T"}, {"sandbox", "tarnwick"}}));
  Send(Event("script.realmDestroyed", {{"realm", "R1"}}));
  // The answer to the second came before the realm's end, so it counts even if both have been read
  // by now.
  CallResult answered = access_->Finish(&second, kLimitMs);
  EXPECT_EQ(answered.value, "x");
  // Firefox would never answer the third: its realm's end ends the wait.
  CallResult ended = access_->Finish(&third, kLimitMs);
  EXPECT_EQ(ended.kind, CallResult::Kind::kWorldGone) << ended.error;
  // And nothing more goes to a realm known to be gone.
  PageAccess::Pending fourth = access_->Begin(&world, "() => 4");
  // This call was never sent, so Finish hands back the result Begin had already settled on.
  EXPECT_EQ(access_->Finish(&fourth, kLimitMs).kind, CallResult::Kind::kWorldGone);
  EXPECT_TRUE(Quiet());
  // Firefox's own word for a realm it does not know.
  World other{"T", "R9"};
  // No event ever told of R9, so this call is sent, and it is Firefox's error code that must be
  // read as a world gone and not as an ordinary error.
  PageAccess::Pending fifth = access_->Begin(&other, "() => 5");
  Send(Failure(Command(), "no such frame", "Realm with id R9 not found"));
  EXPECT_EQ(access_->Finish(&fifth, kLimitMs).kind, CallResult::Kind::kWorldGone);
}

TEST_F(PagesOverWireTest, ANavigationWhileReadingEndsTheRead) {
  Seed();
  Send(Event("script.realmCreated", {{"realm", "W1"}, {"type", "window"}, {"context", "T"}}));
  // Two calls sent before the first answer names the realm.
  World world{"T", {}};
  // Nothing has been finished yet, so world.realm is empty and both calls go by context, which
  // means each runs in whatever document is there when it arrives.
  PageAccess::Pending a = access_->Begin(&world, "() => 1");
  PageAccess::Pending b = access_->Begin(&world, "() => 2");
  json one = Command(), two = Command();
  Send(Evaluated(one, "R1", Str("a")));
  // The second ran in the next document.
  Send(Evaluated(two, "R2", Str("b")));
  EXPECT_TRUE(access_->Finish(&a, kLimitMs).ok());
  // Finishing a has set the world's realm to R1. The answer to b carries a value but comes from
  // R2, so it is refused: one read must not mix two documents.
  CallResult moved = access_->Finish(&b, kLimitMs);
  EXPECT_EQ(moved.kind, CallResult::Kind::kWorldGone) << moved.error;

  // A fragment is the same document: the call goes on.
  World fresh{"T", {}};
  PageAccess::Pending c = access_->Begin(&fresh, "() => 3");
  json three = Command();
  Send(Event("browsingContext.fragmentNavigated",
             {{"context", "T"}, {"navigation", "N2"}, {"url", "http://a/#x"}}));
  Send(Evaluated(three, "R3", Str("c")));
  EXPECT_TRUE(access_->Finish(&c, kLimitMs).ok());

  // A call by context that is running when the page navigates gets no answer.
  World later{"T", {}};
  PageAccess::Pending d = access_->Begin(&later, "() => new Promise(() => {})");
  // Takes the command off the socket and leaves it unanswered.
  Command();
  Send(Event("browsingContext.navigationStarted",
             {{"context", "T"}, {"navigation", "N3"}, {"url", "http://a/2"}}));
  Send(Event("script.realmDestroyed", {{"realm", "W1"}}));
  Send(Event("browsingContext.navigationCommitted",
             {{"context", "T"}, {"navigation", "N3"}, {"url", "http://a/2"}}));
  // This call was sent by context, so there is no realm id of its own to see destroyed. The page's
  // realm going and the commit must end the wait, and as kWorldGone, not as a time-out.
  CallResult ended = access_->Finish(&d, kLimitMs);
  EXPECT_EQ(ended.kind, CallResult::Kind::kWorldGone) << ended.error;
}

TEST_F(PagesOverWireTest, TimeOutsExceptionsAndDrops) {
  Seed();
  World world{"T", {}};
  PageAccess::Pending slow = access_->Begin(&world, "() => 1");
  json sent = Command();
  EXPECT_EQ(access_->Finish(&slow, 50).kind, CallResult::Kind::kTimeout);
  Send(Evaluated(sent, "R1", Str("late")));  // dropped by its id
  PageAccess::Pending thrown = access_->Begin(&world, "() => { throw new Error('no') }");
  // An exception arrives as a successful command, so the call has to look at the inner type; the
  // text of the details becomes the error.
  Send(Success(Command(), {{"type", "exception"},
                           {"realm", "R1"},
                           {"exceptionDetails", {{"text", "Error: no"}, {"lineNumber", 0}}}}));
  CallResult failed = access_->Finish(&thrown, kLimitMs);
  EXPECT_EQ(failed.kind, CallResult::Kind::kError);
  EXPECT_EQ(failed.error, "Error: no");
  PageAccess::Pending dropped = access_->Begin(&world, "() => 2");
  json gone = Command();
  access_->Drop(&dropped);
  Send(Evaluated(gone, "R1", Str("unwanted")));
  PageAccess::Pending after = access_->Begin(&world, "() => 3");
  Send(Evaluated(Command(), "R1", Str("wanted")));
  // Two unwanted answers, late and unwanted, were sent on the same connection before this one;
  // getting "wanted" shows that neither was taken for it.
  EXPECT_EQ(access_->Finish(&after, kLimitMs).value, "wanted");
  // A crashed tab runs nothing until it navigates: nothing is sent.
  Send(Event("browsingContext.navigationCommitted",
             {{"context", "U"}, {"navigation", "N"}, {"url", "about:tabcrashed"}}));
  // The crash must be taken in before the call, since Begin decides from the state whether to send
  // anything.
  connection_->Pump(50);
  World crashed{"U", {}};
  EXPECT_EQ(access_->Call(&crashed, "() => 1", json::array(), kLimitMs).kind, CallResult::Kind::kWorldGone);
  EXPECT_TRUE(Quiet());
}

TEST_F(PagesOverWireTest, TensOfMegabytesComeBackWhole) {
  Seed();
  std::string big;
  // 40 << 20 is 41943040 bytes. The text is added in whole pieces of 13 bytes, so no character is
  // cut in the middle; dump() throws on broken UTF-8.
  big.reserve(40 << 20);
  while (big.size() < (40u << 20)) big += "caf\xc3\xa9 \xe4\xb8\xad <p>";
  World world{"T", {}};
  PageAccess::Pending call = access_->Begin(&world, "() => document.body.outerHTML");
  json sent = Command();
  // The message is far larger than a socket's buffer, so writing it on this thread would block
  // before Finish began to read.
  std::thread far([&] { Send(Evaluated(sent, "R1", Str(big))); });
  CallResult read = access_->Finish(&call, 60000);
  far.join();
  ASSERT_TRUE(read.ok()) << read.error;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 40 MB, and by
  // reference to save a copy.
  EXPECT_TRUE(read.value.get_ref<const std::string&>() == big);
}

// The served source: what network.getData's string stands for.
struct SourceRow {
  const char* name;
  json data;                 // network.getData's answer; null: no response seen for the document
  std::string characterSet;  // document.characterSet
  Source::Kind kind;
  std::string bytes;
};

void PrintTo(const SourceRow& row, std::ostream* os) { *os << row.name; }

// The socket fixture is an ordinary one; adding WithParamInterface gives it the rows without a
// second fixture.
class ServedSourceTest : public PagesOverWireTest, public ::testing::WithParamInterface<SourceRow> {};

TEST_P(ServedSourceTest, Reads) {
  Seed();
  const SourceRow& row = GetParam();
  if (!row.data.is_null()) {
    Send(Event("browsingContext.navigationStarted",
               {{"context", "T"}, {"navigation", "N1"}, {"url", "http://a/"}}));
    Send(Completed("N1", "r1"));
    // The response has to be in the state before ServedSource looks for it, as its request id is
    // what the bytes are asked for by.
    connection_->Pump(50);
  }
  std::vector<json> commands;
  std::thread far([&] {
    if (row.data.is_null()) return;
    // Two commands come for every row with data, even when network.getData fails. Each is answered
    // according to its method, and the check below pins down that getData is the first.
    for (int i = 0; i < 2; ++i) {
      commands.push_back(Command());
      const json& c = commands.back();
      if (c["method"] == "network.getData")
        Send(row.data.contains("error") ? Failure(c, row.data["error"], "no data") : Success(c, row.data));
      else
        Send(Evaluated(c, "R1", Str(row.characterSet)));
    }
  });
  Source source = access_->ServedSource("T", kLimitMs);
  far.join();
  EXPECT_EQ(source.kind, row.kind) << source.error;
  EXPECT_EQ(source.bytes, row.bytes);
  if (row.data.is_null()) {
    EXPECT_TRUE(Quiet()) << "nothing to ask for";
  } else {
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["params"], json({{"dataType", "response"}, {"request", "r1"}}));
  }
}

// The type says how to read the value: as text, or as base64 of the bytes.
json Data(const std::string& value, const char* type = "string") {
  return {{"bytes", {{"type", type}, {"value", value}}}};
}

// For a UTF-8 page the text's own UTF-8 is the source. In another charset each character stands
// for one byte: U+00D6, which is C3 96 in the row, gives the byte D6, and the U+00E9 of the
// windows-1252 page gives E9. U+4E2D is above U+00FF and fits no single byte, so that row is an
// error and not a shortened value. Base64 gives the bytes directly, whatever the charset.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServedSourceTest,
    ::testing::Values(
        SourceRow{"Utf8PageAsItsText", Data("caf\xc3\xa9 \xe4\xb8\xad"), "UTF-8", Source::Kind::kBytes,
                  "caf\xc3\xa9 \xe4\xb8\xad"},
        // Latin-1 characters that stand for a page's bytes in another charset.
        SourceRow{"GbkPageACharacterPerByte", Data("\xc3\x96\xc3\x90\xc3\x8e\xc3\x84"), "GBK",
                  Source::Kind::kBytes, "\xd6\xd0\xce\xc4"},
        SourceRow{"Windows1252Page", Data("caf\xc3\xa9"), "windows-1252", Source::Kind::kBytes, "caf\xe9"},
        SourceRow{"Base64", Data("Y2Fm6Q==", "base64"), "windows-1252", Source::Kind::kBytes, "caf\xe9"},
        SourceRow{
            "NotKeptByFirefox", {{"error", "no such network data"}}, "UTF-8", Source::Kind::kNoData, ""},
        SourceRow{"LoadedBeforeWeCame", nullptr, "", Source::Kind::kNoData, ""},
        SourceRow{"BeyondLatin1InAGbkPage", Data("\xe4\xb8\xad"), "GBK", Source::Kind::kError, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bidi
