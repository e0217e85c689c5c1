// The Linux provider's link to a browser against a peer played by the test
// over a socket pair, and the tab title a browser window shows.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>

#include "Framing.h"
#include "linux/pages/PageLink.h"
#include "linux/pages/PageObjects.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"
#include "linux/pages/devtools/DevToolsProtocol.h"

namespace live {
namespace {

struct TitleCase {
  const char* name;
  std::string window;
  std::optional<std::string> tab;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class TabTitles : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TabTitles, AreTheWindowTitleLessTheBrowserAndItsDirectionMarks) {
  EXPECT_EQ(DevToolsProtocol(nullptr).TabTitleOf(GetParam().window), GetParam().tab);
}

// U+200E LRM, U+200F RLM, U+202A LRE, U+202B RLE, U+202C PDF.
#define LRM "\xE2\x80\x8E"
#define RLM "\xE2\x80\x8F"
#define LRE "\xE2\x80\xAA"
#define RLE "\xE2\x80\xAB"
#define PDF "\xE2\x80\xAC"
#define ARABIC "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"

INSTANTIATE_TEST_SUITE_P(
    Titles, TabTitles,
    ::testing::Values(TitleCase{"Plain", "Plain - Chromium", "Plain"},
                      TitleCase{"DashInTheTitle", "A - B - Chromium", "A - B"},
                      TitleCase{"NoBrowserName", "Untitled", std::nullopt},
                      TitleCase{"RightToLeftUnderLeftToRight",
                                LRM RLE "Hello " ARABIC " world - Chromium" PDF LRM,
                                "Hello " ARABIC " world"},
                      TitleCase{"LeftToRightUnderRightToLeft", RLM LRE "Plain - Chromium" PDF RLM, "Plain"},
                      // The page's own marks are its title's: only a whole wrapping is the browser's.
                      TitleCase{"MarksOfThePageStay", LRM "Marked" LRM " - Chromium", LRM "Marked" LRM},
                      TitleCase{"HalfAWrappingStays", LRM RLE ARABIC " - Chromium", LRM RLE ARABIC},
                      TitleCase{"WrappedWithoutBrowserName", LRM RLE ARABIC PDF LRM, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A change a world hands over, made in the reader's copy; one that does not
// fit the copy is refused rather than made in part.
struct ChangeCase {
  const char* name;
  json change;  // {at, remove}
  std::u16string inserted;
  std::optional<KeptText> made;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class Changes : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(Changes, AreMadeInTheCopyOrRefused) {
  EXPECT_EQ(Changed(u"0123456789", GetParam().change, GetParam().inserted), GetParam().made);
  // Made in the copy itself, the same; refused, the copy as it was.
  KeptText copy = u"0123456789";
  EXPECT_EQ(ChangeInPlace(copy, GetParam().change, GetParam().inserted), GetParam().made.has_value());
  EXPECT_EQ(copy, GetParam().made.value_or(u"0123456789"));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Changes,
    ::testing::Values(ChangeCase{"InTheMiddle", {{"at", 3}, {"remove", 2}}, u"abc", u"012abc56789"},
                      ChangeCase{"AtTheStart", {{"at", 0}, {"remove", 1}}, u"x", u"x123456789"},
                      ChangeCase{"GrowingAtTheEnd", {{"at", 10}, {"remove", 0}}, u"😀", u"0123456789😀"},
                      ChangeCase{"AllReplaced", {{"at", 0}, {"remove", 10}}, u"", u""},
                      ChangeCase{"AsDoublesFromCbor", {{"at", 9.0}, {"remove", 1.0}}, u"!", u"012345678!"},
                      ChangeCase{"RemovingPastTheEnd", {{"at", 8}, {"remove", 3}}, u"x", std::nullopt},
                      ChangeCase{"StartingPastTheEnd", {{"at", 11}, {"remove", 0}}, u"x", std::nullopt},
                      ChangeCase{"Negative", {{"at", -1}, {"remove", 1}}, u"x", std::nullopt},
                      ChangeCase{"NoOffsets", json::object(), u"x", std::nullopt},
                      ChangeCase{
                          "HugeRemove", {{"at", 1}, {"remove", 9007199254740000.0}}, u"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

json Event(const std::string& method, const std::string& session, json params) {
  return {{"method", method}, {"sessionId", session}, {"params", std::move(params)}};
}

// The browser's news, as the link takes it in.
void Hear(BrowserState& state, const json& event) { DevToolsProtocol(nullptr).Apply(event, state); }

// Which sessions a dialog holds, as the browser's events tell it.
TEST(Dialogs, HoldThePageAndTheFrameThatOpenedThem) {
  BrowserState state;
  state.AddSession("page", "P");
  state.AddSession("frame", "F");  // an out-of-process frame: its target id is the frame's
  state.AddSession("other", "O");
  const auto blocked = [&] {
    std::string held;
    for (const char* session : {"P", "F", "O"})
      if (state.Blocked(session)) held += session;
    return held;
  };
  Hear(state, Event("Page.javascriptDialogOpening", "P", {{"frameId", "page"}, {"type", "alert"}}));
  EXPECT_EQ(blocked(), "P");
  Hear(state, Event("Page.javascriptDialogClosed", "P", {{"frameId", "page"}, {"result", true}}));
  EXPECT_EQ(blocked(), "");
  // A frame's dialog is told by its page's session.
  Hear(state, Event("Page.javascriptDialogOpening", "P", {{"frameId", "frame"}, {"type", "confirm"}}));
  EXPECT_EQ(blocked(), "PF");
  Hear(state, Event("Page.javascriptDialogClosed", "P", {{"result", false}}));  // names no frame
  EXPECT_EQ(blocked(), "");
  // A crashed page, or a session let go of, holds no dialog any more.
  Hear(state, Event("Page.javascriptDialogOpening", "P", {{"frameId", "page"}}));
  Hear(state, {{"method", "Inspector.targetCrashed"}, {"sessionId", "P"}});
  EXPECT_EQ(blocked(), "");
  Hear(state, Event("Page.javascriptDialogOpening", "O", {{"frameId", "other"}}));
  state.ForgetSession("O");
  EXPECT_EQ(blocked(), "");
  // Another program's session is not ours to follow.
  Hear(state, Event("Page.javascriptDialogOpening", "X", {{"frameId", "x"}}));
  EXPECT_FALSE(state.Blocked("X"));
}

// What is kept with a document goes with it: the next document in the frame
// (a new world) is asked for its source and charset again.
TEST(Worlds, KeepWhatTheirDocumentSaidUntilItGoes) {
  BrowserState state;
  state.AddSession("page", "P");
  const auto created = [&](const char* uniqueId, int id) {
    Hear(state, Event("Runtime.executionContextCreated", "P",
                      {{"context",
                        {{"id", id},
                         {"uniqueId", uniqueId},
                         {"name", scripts::kWorldName},
                         {"auxData", {{"frameId", "page"}}}}}}));
    return state.WorldIn("P", "page", "");
  };
  const auto first = created("u1", 1);
  ASSERT_TRUE(first);
  state.RememberUnserved(*first, "windows-1252");
  state.RememberLoadedCharset(*first, "windows-1252");
  EXPECT_EQ(state.Unserved(*first), "windows-1252");
  EXPECT_EQ(state.LoadedCharset(*first), "windows-1252");

  // Reloaded: the old world is destroyed and a new one made in the same frame.
  Hear(state, Event("Runtime.executionContextDestroyed", "P", {{"executionContextUniqueId", "u1"}}));
  EXPECT_FALSE(state.Unserved(*first));
  EXPECT_FALSE(state.LoadedCharset(*first));
  const auto second = created("u2", 1);  // the renderer may number it the same
  ASSERT_TRUE(second);
  EXPECT_FALSE(state.Unserved(*second));
  EXPECT_FALSE(state.LoadedCharset(*second));

  // A world already gone keeps nothing said of it later.
  Hear(state, Event("Runtime.executionContextsCleared", "P", json::object()));
  state.RememberUnserved(*second, "UTF-8");
  state.RememberLoadedCharset(*second, "UTF-8");
  EXPECT_FALSE(state.Unserved(*second));
  EXPECT_FALSE(state.LoadedCharset(*second));
}

// The frames a walk opened are asked ahead next time only while their worlds
// live, and a new document in the parent starts with none.
TEST(Worlds, GiveTheFramesTheirLastWalkOpenedWhileTheyLive) {
  BrowserState state;
  state.AddSession("page", "P");
  const auto created = [&](const char* uniqueId, int id, const char* frameId) {
    Hear(state, Event("Runtime.executionContextCreated", "P",
                      {{"context",
                        {{"id", id},
                         {"uniqueId", uniqueId},
                         {"name", scripts::kWorldName},
                         {"auxData", {{"frameId", frameId}}}}}}));
    return *state.WorldIn("P", frameId, "");
  };
  const FrameContext page = created("p1", 1, "page"), a = created("a1", 2, "a"), b = created("b1", 3, "b");
  state.RememberFrames(page, {a, b});
  const auto ids = [&](const FrameContext& parent) {
    std::vector<std::string> out;
    for (const FrameContext& frame : state.FramesOf(parent)) out.push_back(frame.uniqueId);
    return out;
  };
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a1", "b1"}));

  // Frame a navigated: its old world is left out until a walk opens the new one.
  Hear(state, Event("Runtime.executionContextDestroyed", "P", {{"executionContextUniqueId", "a1"}}));
  EXPECT_EQ(ids(page), (std::vector<std::string>{"b1"}));

  // The page reloaded: the list went with its world.
  Hear(state, Event("Runtime.executionContextDestroyed", "P", {{"executionContextUniqueId", "p1"}}));
  EXPECT_TRUE(ids(page).empty());
  EXPECT_TRUE(ids(created("p2", 1, "page")).empty());
}

// The browser's targets are listed once, then followed by its events; before
// the list, events say nothing (the list is newer than they are).
TEST(Targets, AreListedOnceThenFollowedByTheirEvents) {
  BrowserState state;
  const auto page = [](const char* id, const char* title) {
    return json{{"targetId", id}, {"type", "page"}, {"title", title}};
  };
  Hear(state, Event("Target.targetCreated", "", {{"targetInfo", page("early", "Early")}}));
  EXPECT_EQ(state.Targets(), nullptr);

  state.KnowTargets(
      json::array({page("a", "A"), page("b", "B"), json("not a target"), json{{"title", "C"}}}));
  const auto titles = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [id, info] : *state.Targets()) out[id] = info.value("title", "");
    return out;
  };
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));

  Hear(state, Event("Target.targetInfoChanged", "", {{"targetInfo", page("a", "A2")}}));
  Hear(state, Event("Target.targetCreated", "", {{"targetInfo", page("c", "C")}}));
  Hear(state, Event("Target.targetDestroyed", "", {{"targetId", "b"}}));
  Hear(state, Event("Target.targetCreated", "", {{"targetInfo", json{{"title", "no id"}}}}));
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "A2"}, {"c", "C"}}));

  // A list asked for again replaces what the events made.
  state.KnowTargets(json::array({page("d", "D")}));
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"d", "D"}}));
}

class LinkPeer : public ::testing::Test {
 protected:
  static constexpr int kPeerWaitMs = 5000;
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    link_ =
        std::make_unique<PageLink>(std::make_unique<DevToolsProtocol>(devtools::Connection::Adopt(fds[0])));
    peer_ = fds[1];
  }
  void TearDown() override {
    link_.reset();
    close(peer_);
  }
  void PeerSend(const json& message) {
    std::string text;
    devtools::AppendMessage(message, &text);
    ASSERT_EQ(write(peer_, text.data(), text.size()), ssize_t(text.size()));
  }

  // The next message the link sent; a link that sends nothing fails the
  // test within seconds rather than hanging it.
  json PeerReceive() {
    std::string_view message;
    while (!reader_.Next(&message)) {
      pollfd ready{peer_, POLLIN, 0};
      if (poll(&ready, 1, kPeerWaitMs) != 1) {
        ADD_FAILURE() << "the link sent no message within " << kPeerWaitMs << " ms";
        return json();
      }
      if (reader_.ReadFrom(peer_) != devtools::MessageReader::Status::kData) return json();
    }
    return json::parse(message);
  }
  FrameContext World(const char* uniqueId, int id) {
    Hear(link_->State(), Event("Runtime.executionContextCreated", "P",
                               {{"context",
                                 {{"id", id},
                                  {"uniqueId", uniqueId},
                                  {"name", scripts::kWorldName},
                                  {"auxData", {{"frameId", "page"}}}}}}));
    return *link_->State().WorldIn("P", "page", "");
  }

  std::unique_ptr<PageLink> link_;
  int peer_ = -1;
  devtools::MessageReader reader_;
};

// Our function crosses whole once per world, then by its name; a new world,
// and a world found without it, are sent it whole again.
TEST_F(LinkPeer, OurFunctionsCrossWholeOncePerWorld) {
  link_->State().AddSession("page", "P");
  const std::string function = "(a) => a + 1";
  // What the link sends for one call in the world: the text, or its name.
  const auto sent = [&](const FrameContext& world) {
    const int id = link_->Start(link_->Evaluation(world, Script(function, json::array({1})), true));
    const json message = PeerReceive();
    EXPECT_EQ(message.value("id", 0), id);
    const std::string declaration = message["params"].value("functionDeclaration", "");
    const bool whole = declaration.find(function) != std::string::npos;
    EXPECT_NE(declaration.find("tarnwickHeld"), std::string::npos) << declaration;
    return std::make_pair(whole ? "whole" : "named", id);
  };
  const FrameContext first = World("u1", 1);
  EXPECT_EQ(sent(first).first, "whole");
  EXPECT_EQ(sent(first).first, "named");
  EXPECT_EQ(sent(first).first, "named");

  // Reloaded: the new world has nothing of ours, even under the same number.
  Hear(link_->State(), Event("Runtime.executionContextDestroyed", "P", {{"executionContextUniqueId", "u1"}}));
  const FrameContext second = World("u2", 1);
  EXPECT_EQ(sent(second).first, "whole");
  const auto [how, id] = sent(second);
  EXPECT_EQ(how, "named");

  // A world that says it has no such function is sent it whole next time.
  PeerSend({{"id", id},
            {"result",
             {{"result", {{"type", "object"}}},
              {"exceptionDetails",
               {{"text", "Uncaught"}, {"exception", {{"description", scripts::kNotHeld}}}}}}}});
  EXPECT_TRUE(link_->Finish(id, "P").ok);
  EXPECT_EQ(sent(second).first, "whole");
  EXPECT_EQ(sent(second).first, "named");

  // Expressions cross as they are.
  link_->Start(link_->Evaluation(second, Script("document.title"), true));
  EXPECT_EQ(PeerReceive()["params"].value("expression", ""), "document.title");
}

// A read that a dialog holds ends when the dialog opens, not at its time-out;
// the page is not asked again until the dialog is closed and the held read
// has had its answer.
TEST_F(LinkPeer, ADialogEndsTheReadItHolds) {
  link_->State().AddSession("page", "P");
  link_->State().AddSession("other", "O");
  const Request read{"Runtime.evaluate", {{"expression", "document.body.outerText"}}, "P"};
  const int held = link_->Start(read);
  ASSERT_NE(held, 0);
  PeerSend(Event("Page.javascriptDialogOpening", "P", {{"frameId", "page"}, {"type", "alert"}}));
  EXPECT_EQ(link_->Finish(held, "P", kReadTimeoutMs).error, "abandoned");
  EXPECT_EQ(link_->Start(read), 0) << "a page with a dialog open is not asked";
  EXPECT_NE(link_->Start({"Runtime.evaluate", json::object(), "O"}), 0) << "other pages are";

  PeerSend(Event("Page.javascriptDialogClosed", "P", {{"frameId", "page"}}));
  link_->Catch();
  EXPECT_EQ(link_->Start(read), 0) << "the held read has not been answered yet";
  PeerSend({{"id", held}, {"result", json::object()}});
  link_->Catch();
  EXPECT_NE(link_->Start(read), 0);
}

// The page's answer to the proof sent behind its views read next makes the
// next lookup stand only when it says the tree held still and nothing was
// asked or heard after it was sent.
struct ProofCase {
  const char* name;
  enum class After { kNothing, kRequest, kEvent } after;
  json answer;  // the reply's result, or an error
  bool stands;
};

void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

class Proofs : public LinkPeer, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(Proofs, StandForTheLookupOnlyAsTheLastWordHeard) {
  using After = ProofCase::After;
  link_->State().AddSession("page", "P");
  const FrameContext page = World("u1", 1);
  link_->Ahead().StartNextViews(*link_, page);
  link_->Ahead().StartProof(*link_, page);
  // The markup with its mark, the element list, then the proof.
  json proof;
  for (int i = 0; i < 3; ++i) proof = PeerReceive();
  ASSERT_NE(proof["params"].value("functionDeclaration", "").find("tarnwickHeld"), std::string::npos);
  switch (GetParam().after) {
    case After::kNothing:
      break;
    case After::kRequest:
      link_->Start(link_->Evaluation(page, Script("document.title"), true));
      break;
    case After::kEvent:
      PeerSend(Event("Page.frameNavigated", "P", {{"frame", {{"id", "child"}}}}));
      break;
  }
  json reply = GetParam().answer;
  reply["id"] = proof["id"];
  PeerSend(reply);
  EXPECT_EQ(link_->Ahead().TakeProof(*link_, 1000), GetParam().stands ? "u1" : "");
  EXPECT_EQ(link_->Ahead().TakeProof(*link_, 1000), "") << "a proof stands for one lookup";
}

const json kStill = {
    {"result", {{"result", {{"type", "object"}, {"value", json::array({"visible", false})}}}}}};
const json kMoved = {
    {"result", {{"result", {{"type", "object"}, {"value", json::array({"visible", true})}}}}}};
const json kGone = {{"error", {{"code", -32000}, {"message", "Cannot find context with specified id"}}}};

INSTANTIATE_TEST_SUITE_P(
    Lookups, Proofs,
    ::testing::Values(ProofCase{"StillWithNothingSince", ProofCase::After::kNothing, kStill, true},
                      ProofCase{"TheTreeChanged", ProofCase::After::kNothing, kMoved, false},
                      ProofCase{"TheWorldWentMeanwhile", ProofCase::After::kNothing, kGone, false},
                      ProofCase{"ARequestSentSince", ProofCase::After::kRequest, kStill, false},
                      ProofCase{"AnEventBeforeTheAnswer", ProofCase::After::kEvent, kStill, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace live
