// Where a browser protocol plugs into the page access: DevTools for the
// Chromium family (devtools/), WebDriver BiDi for Firefox (bidi/). The page
// access calls our functions in the worlds of a page's frames, keeps what it
// read and decides what to ask next; a protocol says how each of those things
// is said to its browser, and what the browser's events end.
//
// clang-format off
//   the page access says               the protocol speaks
//   a session (FrameContext::session)  what a world answers through, in order; a
//                                        page with a dialog open is given up
//   a frame (frameId)                  the browser's id of a frame or a tab
//   a world (uniqueId)                 our own realm in one document of a frame,
//                                        never the page's, new with each document
//   a tab's title                      as the browser's window shows it
// clang-format on
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace live {

using json = nlohmann::json;

class BrowserState;
class PageLink;
struct FrameContext;
struct Script;
struct Geometry;

// One request in the protocol's own words.
struct Request {
  std::string method;
  json params;
  std::string session;
  std::string world = {};  // the world a call runs in (its unique id), for a call
};

// Its answer: the result in time, or why not ("timeout", "abandoned",
// "closed", "not answering", or the browser's message).
struct Reply {
  bool ok = false;
  json result;
  std::string error;
};

class Protocol {
 public:
  virtual ~Protocol() = default;

  // The connection to the browser's host: requests sent now and waited for
  // later, in the order sent within a session.
  virtual bool Alive() const = 0;
  virtual int Send(const Request& request) = 0;
  // A wait that abandon() ends fails with "abandoned".
  virtual Reply Wait(int id, int timeoutMs, const std::function<bool()>& abandon) = 0;
  virtual void Post(const Request& request) = 0;
  virtual void Forget(int id) = 0;
  // Given up on, and not answered yet.
  virtual bool Late(int id) const = 0;
  // Takes in what has arrived, events included.
  virtual void Pump() = 0;
  // Grows with every request sent.
  virtual long long Sent() const = 0;
  virtual void RunWaitHookIfDue() = 0;
  // The browser's events, as they come.
  virtual void Listen(std::function<void(const json& event)> handler) = 0;
  // What an event ends or tells, in the state's words.
  virtual void Apply(const json& event, BrowserState& state) const = 0;
  // Leaves nothing of ours behind in the browser; nobody waits for it.
  virtual void Leave(const BrowserState& state) = 0;

  // A call in a world: our function with its arguments, or an expression;
  // by value, or naming what it made (in group, let go of together).
  virtual Request Evaluation(const FrameContext& world, const Script& script, bool byValue,
                             const char* group) const = 0;
  // The text of the function such a request calls, which the link replaces
  // to send it once per world; null for an expression.
  virtual std::string* FunctionOf(Request& request) const = 0;
  // A call's result, {"value": ...} by value, else {"objectId": ...}; none
  // when the call or its script failed.
  virtual std::optional<json> Result(const Reply& reply) const = 0;
  // The script threw, with text in what it threw.
  virtual bool Threw(const Reply& reply, const char* text) const = 0;
  // The browser dropped the world (the frame navigated, or its document went).
  virtual bool WorldGone(const Reply& reply) const = 0;
  virtual bool SessionGone(const Reply& reply) const = 0;

  // A session on a tab or an out-of-process frame, made once.
  virtual std::optional<std::string> Attach(PageLink& link, const std::string& targetId, int timeoutMs) = 0;
  // Our worlds in frames of a session, made where missing, with as few waits as can be.
  virtual std::vector<std::optional<FrameContext>> OpenFrames(PageLink& link, const std::string& session,
                                                              const std::vector<std::string>& frameIds,
                                                              int timeoutMs) = 0;
  // The frames of a document at the given indexes of window.frames, by their
  // owner elements; an index whose frame cannot be told is left empty.
  virtual bool FrameIds(PageLink& link, FrameContext& frame, const std::vector<std::size_t>& indexes,
                        std::vector<std::string>& frameIds) = 0;

  // The tab's title in a window title of the browser; none when the window
  // title is not of the browser's form.
  virtual std::optional<std::string> TabTitleOf(const std::string& windowTitle) const = 0;
  // The tabs showing a title as the browser's events keep them, latest used
  // first; none when the protocol keeps none.
  virtual std::optional<std::vector<std::string>> KnownTabs(const BrowserState& state,
                                                            const std::string& title) const = 0;
  // Whether the page's answer to the lookup's question ([visibility,
  // changed, title, focus], see kPingAndWatch) settles that it is the page
  // the window title names, with no list of tabs asked for: by the tabs the
  // browser's events keep, looked at once the answer is in, or by the
  // answer's own title and focus.
  virtual bool Settles(const BrowserState& state, const std::string& title, const FrameContext& page,
                       const json& answer) const = 0;
  // The same asked for now; none when the browser did not answer.
  virtual std::optional<std::vector<std::string>> ListTabs(PageLink& link, const std::string& title,
                                                           int timeoutMs) = 0;
  // Of several tabs, those in a window of the geometry given.
  virtual std::vector<std::string> InWindow(PageLink& link, const std::vector<std::string>& tabs,
                                            const Geometry& window, int timeoutMs) = 0;

  // Strings longer than this, in UTF-16 units, cross in slices: the browser
  // makes many small messages faster than one huge one, or cannot make one
  // past some size at all.
  virtual long long SliceAbove() const = 0;

  // The source a frame's document was served with, by its address.
  virtual Request SourceRequest(const FrameContext& frame, const std::string& url) const = 0;
  // The served bytes, in the document's charset; none with *unserved set
  // when the browser no longer holds them for a loaded document.
  virtual std::optional<std::string> SourceOf(Reply& reply, const std::string& charset,
                                              bool* unserved) const = 0;
};

}  // namespace live
