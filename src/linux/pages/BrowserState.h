// What a link to a browser keeps between reads and cycles, and the one set of
// rules that drops it. Keys are what the protocol guarantees unique across
// processes and navigations: session, tab and frame ids, and the unique id of
// a world. A renderer numbers its contexts afresh, so after a cross-process
// navigation an old number can name another frame's context: that number is
// carried beside the unique id for the browser's sake and is never a key here.
// Which of the browser's events end what is the protocol's to say (its
// Apply); the rules here are the same whichever protocol speaks.
//
// clang-format off
//   kept                              under                   dropped when
//   the session on a tab or frame     target id               the session detached, a reply
//                                                             "session not found"
//   the worlds of a session           session, unique id      destroyed, cleared, the page crashed,
//                                                             the session dropped
//   per world of ours:                the world's unique id   the world is dropped
//     a frame id per mark
//     the worlds of its frames, as
//       its last walk opened them
//     lengths of long values
//     the served source, the charset
//       once loaded
//     views read, with the token                              (and past a budget, other worlds' views)
//     our functions it holds                                  (and when a call found one missing)
//       the world handed them over under
//   the page found last               its world               that world is dropped
//   dialogs open in a page            page session, frame id  the dialog closed, a crash,
//                                                             the session dropped
//   the browser's tabs, once          target id               the tab gone (kept as the
//     listed, with their titles                               protocol's events say)
// clang-format on
//
// The events arrive with the replies on one connection, so what is here is as
// new as the last reply read. What is found here is still only a guess about
// the browser: every read names its world by unique id, and a world that went
// meanwhile fails the read, which then opens a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/KeptText.h"

namespace live {

using json = nlohmann::json;

// A view as it was handed over, kept to be used again while our world in its
// document says it is the same (kReadKept, kKeepAll).
struct KeptView {
  long long token = 0;
  std::shared_ptr<const KeptText> text;
  // The element list instead of a text: tag names, and the root elements'
  // markup by index.
  std::shared_ptr<const std::vector<std::u16string>> tagNames;
  std::shared_ptr<const std::map<long, std::shared_ptr<const KeptText>>> roots;
  // The text as a saved form in a charset, once made.
  std::shared_ptr<const std::string> saved;
  std::string savedCharset;
};

// A frame as the protocol addresses it, with our isolated world in it.
struct FrameContext {
  std::string session;  // where the world lives
  std::string frameId;
  int contextId = 0;     // the browser's number for the world, in that session's process
  std::string uniqueId;  // the world's identity
  std::string via;       // the session the frame was asked for in (its parent's)
};

inline bool SameWorld(const FrameContext& a, const FrameContext& b) {
  return !a.uniqueId.empty() && a.uniqueId == b.uniqueId;
}

class BrowserState {
 public:
  // What the browser's events tell, as the protocol reads them. Sessions
  // that are not ours (the host may pass on news of other clients') are
  // left alone.
  void ContextCreated(const std::string& session, const std::string& uniqueId, int number,
                      const std::string& frameId, bool ours);
  void ContextDestroyed(const std::string& session, const std::string& uniqueId);
  // The unique id of the context a session numbers so now, or empty.
  std::string ContextNumbered(const std::string& session, int number) const;
  void ContextsCleared(const std::string& session);
  void Crashed(const std::string& session);
  // A dialog in the page of the session, in the frame given (empty: the page
  // has one at a time).
  void DialogOpened(const std::string& session, const std::string& frameId);
  void DialogClosed(const std::string& session, const std::string& frameId);
  void TargetChanged(const std::string& targetId, const json& info);
  void TargetGone(const std::string& targetId);

  std::optional<std::string> SessionOf(const std::string& targetId) const;
  // Before anything is asked in it: its events are taken from then on.
  void AddSession(const std::string& targetId, const std::string& session);
  // The browser says the session is gone: so is everything kept under it.
  void ForgetSession(const std::string& session);
  std::vector<std::string> Sessions() const;
  bool Ours(const std::string& session) const;
  // A read found the world gone before the browser's event said so.
  void ForgetWorld(const FrameContext& world) { DropContext(world.session, world.uniqueId); }

  // Our world in the frame, as the session's contexts stand now.
  std::optional<FrameContext> WorldIn(const std::string& session, const std::string& frameId,
                                      const std::string& via) const;
  // The world the browser just numbered contextId in the session, if it is
  // ours and in that frame.
  std::optional<FrameContext> WorldNumbered(const std::string& session, int contextId,
                                            const std::string& frameId, const std::string& via) const;
  bool Alive(const FrameContext& world) const;

  std::optional<std::string> FrameOfMark(const FrameContext& parent, long long mark) const;
  void RememberFrameMark(const FrameContext& parent, long long mark, const std::string& frameId);
  // The worlds of a document's frames that the last walk of it opened, in
  // its order, those still alive: a guess, to ask them early for what the
  // next walk will read.
  std::vector<FrameContext> FramesOf(const FrameContext& parent) const;
  void RememberFrames(const FrameContext& parent, std::vector<FrameContext> frames);
  // The length, in UTF-16 units, of the value the last read of it in the
  // world gave, if it came in slices; else 0.
  long long ExpectedLength(const FrameContext& world, const std::string& what) const;
  void RememberLength(const FrameContext& world, const std::string& what, long long length);
  // The document's source as served: one document, one world.
  std::shared_ptr<const std::string> Source(const FrameContext& world) const;
  void RememberSource(const FrameContext& world, std::shared_ptr<const std::string> source);
  // The charset of a document once it has loaded: it no longer changes.
  std::optional<std::string> LoadedCharset(const FrameContext& world) const;
  void RememberLoadedCharset(const FrameContext& world, const std::string& charset);
  // The charset of a loaded document whose source the browser no longer
  // holds: it will not hold it later, so its saved form is the serialised one.
  std::optional<std::string> Unserved(const FrameContext& world) const;
  void RememberUnserved(const FrameContext& world, const std::string& charset);
  // Our functions the world holds, by the hash of their text, so that a
  // call names them instead of sending them again (kHoldAndCall).
  bool Holds(const FrameContext& world, std::uint64_t function) const;
  void RememberHeld(const FrameContext& world, std::uint64_t function);
  // A call found a function missing: the session's worlds are sent them again.
  void ForgetHeld(const std::string& session);
  // A view read in the world before, or null.
  const KeptView* View(const FrameContext& world, const std::string& what) const;
  void RememberView(const FrameContext& world, const std::string& what, KeptView view);
  void ForgetView(const FrameContext& world, const std::string& what);
  // The address whose served source a frame's last read gave: a guess, to
  // ask for it early.
  std::optional<std::string> SourceAddress(const std::string& frameId) const;
  void RememberSourceAddress(const std::string& frameId, const std::string& url);

  // A session that cannot answer while a dialog (alert, confirm, prompt,
  // beforeunload) is open in its page: the page's own session, and an
  // out-of-process frame's when the dialog is the frame's. A page with a
  // dialog open is given up at once rather than waited for.
  bool Blocked(const std::string& session) const;

  // The browser's targets as Target.getTargets listed them, kept up to date
  // by its discovery events from then on; null before the first list.
  const std::map<std::string, json>* Targets() const { return targetsKnown_ ? &targets_ : nullptr; }
  void KnowTargets(const json& targetInfos);

  // The page the last lookup found, by the tab title it was found by.
  std::optional<FrameContext> LastPage(const std::string& tabTitle) const;
  void RememberLastPage(const std::string& tabTitle, const FrameContext& page);
  bool IsLastPage(const FrameContext& world) const { return SameWorld(world, lastPage_.second); }

 private:
  struct Context {
    int id = 0;
    std::string frameId;
    bool ours = false;  // our isolated world
  };
  struct World {
    std::map<long long, std::string> marks;  // frame id by mark
    std::vector<FrameContext> frames;        // as last walked
    std::set<std::uint64_t> held;            // our functions, by hash
    std::map<std::string, long long> lengths;
    std::shared_ptr<const std::string> source;
    std::optional<std::string> unserved;  // the charset
    std::optional<std::string> loadedCharset;
    std::map<std::string, std::pair<KeptView, std::size_t>> views;  // with the bytes each holds
  };

  void DropContext(const std::string& session, const std::string& uniqueId);
  void DropContexts(const std::string& session);
  bool Known(const FrameContext& world) const { return Alive(world) && !world.uniqueId.empty(); }

  std::map<std::string, std::string> sessions_;                     // target id to session
  std::map<std::string, std::map<std::string, Context>> contexts_;  // session to unique id to context
  std::map<std::string, World> worlds_;                             // by unique id, ours alive only
  std::map<std::string, std::string> sourceAddresses_;              // frame id to address
  std::pair<std::string, FrameContext> lastPage_;                   // tab title, world
  std::map<std::string, json> targets_;                             // target info by target id
  bool targetsKnown_ = false;
  std::map<std::string, std::set<std::string>> dialogs_;  // page session to frames with one open
  std::size_t sourceBytes_ = 0;
  std::size_t viewBytes_ = 0;
};

}  // namespace live
