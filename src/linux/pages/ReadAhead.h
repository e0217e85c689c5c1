// Requests sent ahead of the reader who will want them, so that the page works
// on the next answer while the last is taken in. The rules, in one place:
//
//   asked for                              when                              good until
//   a document's frame marks               its body is asked for             the next lookup
//   a frame's body (as its parent's was    its parent's frames are listed    the next lookup
//     read) and its frame marks, in one
//     request: the marks are kept when
//     the body is read
//   the page's body markup and its frame   the page's text is read           a lookup finds the same page and
//     marks in one request, served         (the first view of a cycle)         its tree keeps the stamp it
//     source, element list with the root                                       had when they were asked for
//     markup
//   the body of each frame the last walk   the page's body is read, or a     the next lookup
//     of the page opened, below it too,      lookup keeps the views read
//     with its frame marks                   next (their body markup)
//   the same frames' body markup, then     the page's text is read with      the lookup after the next, when
//     the proof: the page's stamp against  the views read next               the proof made a lookup stand
//     the views read next's, behind all                                      (it said still, and nothing was
//     else                                                                   asked or heard after it)
//
// Views read again in the same world are asked for with the token of the copy
// kept from the last read (BrowserState), and the world answers {same} while
// the copy is still the view: see kReadKept.
//
// Everything is keyed by the world it reads in (its unique id) and what it
// reads; a reader takes it once, and what nobody took is let go of.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "linux/pages/BrowserState.h"

namespace live {

class PageLink;
struct Request;

class ReadAhead {
 public:
  void Start(PageLink& link, const FrameContext& frame, const std::string& what, const Request& request);
  // A string property read ahead, in slices when long; withMarks: and the
  // frame's marks with it.
  void StartRead(PageLink& link, const FrameContext& frame, const std::string& what, bool withMarks = false);
  // The frame marks (the remote object's value) that came with a read of
  // the frame's body, once that read was taken in.
  void KeepMarks(const FrameContext& frame, json marks);
  std::optional<json> TakeMarks(const FrameContext& frame);
  int Take(const FrameContext& frame, const std::string& what);  // 0 when none
  // Lets go of what the last reader did not take; proven: but the frames'
  // body markup asked for with the proof, which the lookup it made stand
  // hands to the next reader.
  void Drop(PageLink& link, bool proven = false);

  // What the frames below the world that its last walk opened will be asked
  // for (their body's what, with their marks), asked for now: the walk then
  // finds every level of frames read already.
  void StartFramesOf(PageLink& link, const FrameContext& world, const std::string& what);
  // The same for the body markup among the views read next, while it waits
  // for its reader.
  void StartNextFrames(PageLink& link, const FrameContext& page);

  // The page's views that the next readers of the cycle will want.
  void StartNextViews(PageLink& link, const FrameContext& page);
  // A document that changed between its views read ahead and their readers
  // will likely do so again (a clock, a feed): its views are then made once,
  // for their readers, not ahead as well, until its markup is found as it
  // was the cycle before.
  void NoteMoved(const FrameContext& page);
  void NoteStill(const FrameContext& frame) { moving_.erase(frame.uniqueId); }
  bool Moving(const FrameContext& page) const { return moving_.count(page.uniqueId) != 0; }
  bool HasNextViews() const { return !next_.empty(); }
  // Behind the page's text and the views read next: the body markup of the
  // frames its last walk opened, then the page's stamp against the one its
  // views read next were marked with. Sent last, so that the page's answer,
  // with nothing asked or heard after it, vouches for them as the lookup's
  // own question would a wait later.
  void StartProof(PageLink& link, const FrameContext& page);
  // The world whose proof was the last request sent, answered with its views
  // read next still standing and nothing asked or heard since (*answer: its
  // answer); else empty. The proof is let go of either way.
  std::string TakeProof(PageLink& link, int timeoutMs, json* answer = nullptr);
  // After a lookup: kept when the lookup found the page they were read from
  // and its document has not changed since; else let go of.
  void KeepNextViews(PageLink& link, const FrameContext& found, bool unchanged);
  // Lets go of the views read next. The world handed those it keeps for
  // this reader over under new tokens, against which it makes the next read's
  // change: the markup is taken into the reader's copy at once, and the
  // element list waits for its reader (TakeStale) to be taken in the same way.
  // Without that the next read is against a token the reader never saw, and
  // comes whole.
  void DropNextViews(PageLink& link);
  // The element list read ahead and let go of, in the frame's world, and the
  // key its list is kept under there; 0 when none.
  int TakeStale(const FrameContext& frame, const std::string& what, long long* listKey);

  // The body property the current reader reads ("outerText", ...): a walk
  // reads each frame's body as it read its parent's.
  std::string bodyRead;

 private:
  void DropStale(PageLink& link);

  using Key = std::pair<std::string, std::string>;  // world's unique id, what
  std::map<Key, int> ahead_;
  std::map<Key, int> next_;
  std::set<std::string> marksWithRead_;  // worlds whose marks come with their body's read
  std::set<Key> readsWithMarks_;         // the reads of ahead_ that bring their world's marks
  std::map<std::string, json> marks_;    // by world, as they came
  long long nextKey_ = 1LL << 40;        // keys of element lists kept ahead, apart from the page's own
  std::pair<FrameContext, long long> nextList_;   // the list kept ahead: its world and key
  std::set<std::string> moving_;                  // worlds, by unique id
  std::map<Key, int> stale_;                      // let go of, waiting for their reader
  std::pair<FrameContext, long long> staleList_;  // the list kept for the stale one
  struct Proof {
    int id = 0;
    FrameContext page;
    long long traffic = 0;  // the link's, once it was sent
  } proof_;
};

}  // namespace live
