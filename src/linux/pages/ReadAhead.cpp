#include "linux/pages/ReadAhead.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "linux/pages/PageLink.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"

namespace live {

namespace {

// The page's body markup, as the views read next ask for it.
const std::string& NextMarkup() {
  static const std::string markup = std::string(kBody) + ".innerHTML";
  return markup;
}

// Frames deeper than this below the page are asked for as the walk reaches them.
constexpr int kFrameDepth = 16;

}  // namespace

void ReadAhead::Start(PageLink& link, const FrameContext& frame, const std::string& what,
                      const Request& request) {
  const Key key{frame.uniqueId, what};
  if (frame.uniqueId.empty() || ahead_.count(key) || next_.count(key)) return;
  if (what == kMarks && (marksWithRead_.count(frame.uniqueId) || next_.count({frame.uniqueId, NextMarkup()})))
    return;
  if (const int id = link.Start(request)) ahead_[key] = id;
}

void ReadAhead::StartRead(PageLink& link, const FrameContext& frame, const std::string& what,
                          bool withMarks) {
  const Key key{frame.uniqueId, what};
  if (frame.uniqueId.empty() || ahead_.count(key) || next_.count(key)) return;
  withMarks = withMarks && !ahead_.count({frame.uniqueId, kMarks}) && !next_.count({frame.uniqueId, kMarks});
  if (const int id = live::StartRead(link, frame, what, nullptr, withMarks)) {
    ahead_[key] = id;
    if (withMarks) {
      marksWithRead_.insert(frame.uniqueId);
      readsWithMarks_.insert(key);
    }
  }
}

void ReadAhead::KeepMarks(const FrameContext& frame, json marks) {
  marks_[frame.uniqueId] = std::move(marks);
}

std::optional<json> ReadAhead::TakeMarks(const FrameContext& frame) {
  marksWithRead_.erase(frame.uniqueId);
  const auto found = marks_.find(frame.uniqueId);
  if (found == marks_.end()) return std::nullopt;
  json marks = std::move(found->second);
  marks_.erase(found);
  return marks;
}

int ReadAhead::Take(const FrameContext& frame, const std::string& what) {
  const Key key{frame.uniqueId, what};
  for (auto* pending : {&ahead_, &next_}) {
    const auto found = pending->find(key);
    if (found == pending->end()) continue;
    const int id = found->second;
    pending->erase(found);
    return id;
  }
  return 0;
}

void ReadAhead::Drop(PageLink& link, bool proven) {
  std::set<std::string> withMarks;
  std::set<Key> readsWithMarks;
  for (auto entry = ahead_.begin(); entry != ahead_.end();) {
    if (proven && entry->first.second == NextMarkup()) {
      if (readsWithMarks_.count(entry->first)) {
        withMarks.insert(entry->first.first);
        readsWithMarks.insert(entry->first);
      }
      ++entry;
      continue;
    }
    link.Drop(entry->second);
    entry = ahead_.erase(entry);
  }
  marksWithRead_ = std::move(withMarks);
  readsWithMarks_ = std::move(readsWithMarks);
  marks_.clear();
  bodyRead.clear();
}

void ReadAhead::StartFramesOf(PageLink& link, const FrameContext& world, const std::string& what) {
  // In the walk's order; frames nest a few levels deep at most, and a world
  // is asked once.
  std::set<std::string> asked{world.uniqueId};
  std::function<void(const FrameContext&, int)> below = [&](const FrameContext& parent, int depth) {
    if (depth > kFrameDepth) return;
    for (const FrameContext& frame : link.State().FramesOf(parent)) {
      if (!asked.insert(frame.uniqueId).second) continue;
      StartRead(link, frame, what, true);
      below(frame, depth + 1);
    }
  };
  below(world, 1);
}

void ReadAhead::StartNextFrames(PageLink& link, const FrameContext& page) {
  if (next_.count({page.uniqueId, NextMarkup()})) StartFramesOf(link, page, NextMarkup());
}

void ReadAhead::StartNextViews(PageLink& link, const FrameContext& page) {
  DropNextViews(link);
  // A list let go of in the cycle before and never taken: the next is read whole.
  DropStale(link);
  auto start = [&](const std::string& what, const Request& request) {
    if (const int id = link.Start(request)) next_[{page.uniqueId, what}] = id;
  };
  // Requests of one session are answered in order: the watch begins, in the
  // first of them, before anything it vouches for is read.
  // The frame marks come with the markup, as the watch saw them.
  const std::string mark = std::string("(") + scripts::kMarkAhead + ")(reader)";  // in StartRead's function
  if (const int id = live::StartRead(link, page, NextMarkup(), mark.c_str(), true))
    next_[{page.uniqueId, NextMarkup()}] = id;
  else
    return;
  if (const auto address = link.State().SourceAddress(page.frameId); address && !link.State().Source(page))
    start(SourceWhat(*address), link.Speaks()->SourceRequest(page, *address));
  nextList_ = {page, nextKey_++};
  const KeptView* kept = link.keepViews ? link.State().View(page, kAll) : nullptr;
  const long long known = kept && kept->tagNames ? kept->token : 0;
  if (const int id = link.Start(link.Evaluation(
          page,
          KeepAllScript(link.SliceAbove(), nextList_.second, link.keepViews ? link.ReaderKey() : "", known),
          true))) {
    next_[{page.uniqueId, kAll}] = id;
    PageLink::Slices rest{
        "r" + std::to_string(nextList_.second) + ".0", {}, kRootMarkup, page, false, nullptr, 0};
    // The list kept is the likely answer: no slices for it.
    const long long expected = known ? 0 : link.State().ExpectedLength(page, kRootMarkup);
    for (long long i = 1; i * scripts::kSliceUnits < expected; ++i)
      rest.ids.push_back(link.Start(SliceRequest(link, page, rest.key, i)));
    link.AddSlices(id, std::move(rest));
  }
}

void ReadAhead::StartProof(PageLink& link, const FrameContext& page) {
  if (!next_.count({page.uniqueId, NextMarkup()})) return;
  StartFramesOf(link, page, NextMarkup());
  if (proof_.id) link.Drop(proof_.id);
  const Script question(WithStamp(std::string("(key) => (") + scripts::kPingAndWatch + ")(key)"),
                        json::array({link.ReaderKey()}));
  proof_ = {link.Start(link.Evaluation(page, question, true)), page, link.Traffic()};
}

std::string ReadAhead::TakeProof(PageLink& link, int timeoutMs, json* answer) {
  const Proof proof = std::exchange(proof_, {});
  if (!proof.id) return {};
  if (link.Traffic() != proof.traffic) {
    link.Drop(proof.id);
    return {};
  }
  const auto result = link.Result(link.Finish(proof.id, proof.page.session, timeoutMs));
  // Heard while it was waited for: the browser's news came before it.
  if (!result || link.Traffic() != proof.traffic || !result->contains("value")) return {};
  const json& value = (*result)["value"];
  if (!value.is_array() || value.size() < 2 || value[1] != false) return {};
  if (answer) *answer = value;
  return proof.page.uniqueId;
}

void ReadAhead::NoteMoved(const FrameContext& page) {
  if (moving_.size() >= 64) moving_.clear();  // worlds long gone among them
  moving_.insert(page.uniqueId);
}

void ReadAhead::KeepNextViews(PageLink& link, const FrameContext& found, bool unchanged) {
  const bool keep = unchanged && std::all_of(next_.begin(), next_.end(), [&](const auto& entry) {
                      return entry.first.first == found.uniqueId;
                    });
  if (!keep) DropNextViews(link);
}

void ReadAhead::DropNextViews(PageLink& link) {
  if (proof_.id) link.Drop(std::exchange(proof_, {}).id);
  if (next_.empty()) return;
  const auto next = std::exchange(next_, {});
  const FrameContext page = nextList_.first;
  for (const auto& [key, id] : next) {
    if (link.keepViews && key.second == NextMarkup() && !link.Stuck(page.session)) {
      // The world's copy moved on with this answer: ours follows it (unless
      // the page let the lookup's question wait past its time, when the
      // answer is not waited for either). Its frame marks are the
      // document's as it was, for no walk.
      bool gone = false;
      FinishText(link, id, page, &gone);
      marks_.erase(page.uniqueId);
      marksWithRead_.erase(page.uniqueId);
    } else if (link.keepViews && key.second == kAll) {
      DropStale(link);
      stale_[key] = id;
      staleList_ = nextList_;
    } else {
      link.Drop(id);
      // The list kept for a reader who never came.
      if (key.second == kAll) ForgetList(link, nextList_.first, nextList_.second);
    }
  }
}

int ReadAhead::TakeStale(const FrameContext& frame, const std::string& what, long long* listKey) {
  const auto found = stale_.find({frame.uniqueId, what});
  if (found == stale_.end()) return 0;
  *listKey = staleList_.second;
  const int id = found->second;
  stale_.erase(found);
  return id;
}

void ReadAhead::DropStale(PageLink& link) {
  for (const auto& [key, id] : stale_) {
    link.Drop(id);
    ForgetList(link, staleList_.first, staleList_.second);
  }
  stale_.clear();
}

}  // namespace live
