/*
 * Keeps the current picture of a browser's targets, sessions, script contexts and open dialogs,
 * plus what callers have remembered about each context. A session must be added before its events
 * count: context and opening-dialog events for one that sessions_ does not list are dropped.
 * Contexts are filed by session and uniqueId, and the remembered data lies in worlds_ under the
 * same uniqueId, so DropContext clears both together. The running totals sourceBytes_ and
 * viewBytes_ must change with every source or view kept or let go, because the budgets are judged
 * by them alone. A failed lookup answers with nullopt, null, zero or an empty string.
 */
#include "linux/pages/BrowserState.h"

#include "linux/pages/PageScripts.h"

namespace live {

namespace {

// Served sources kept at most, in bytes: the latest pages' sources, not every
// page a long session met.
constexpr std::size_t kSourceBudget = std::size_t(64) << 20;
// Views kept to be used again: the ten-megabyte page's three markup and text
// views fit, twice over.
constexpr std::size_t kViewBudget = std::size_t(128) << 20;

// An estimate for the budget, without map nodes or allocator overhead. A view with 1000 text units
// and 500 saved bytes counts as 2 * 1000 + 500 = 2500.
std::size_t BytesOf(const KeptView& view) {
  std::size_t bytes = view.text ? view.text->size() * sizeof(char16_t) : 0;
  if (view.saved) bytes += view.saved->size();
  if (view.tagNames)
    for (const auto& name : *view.tagNames) bytes += sizeof name + name.size() * sizeof(char16_t);
  if (view.roots)
    for (const auto& [index, markup] : *view.roots) bytes += markup->size() * sizeof(char16_t);
  return bytes;
}

// A missing field and one that is not a string both give an empty string, so the caller cannot
// tell them from a field that is really empty.
std::string Text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void BrowserState::ContextCreated(const std::string& session, const std::string& uniqueId, int number,
                                  const std::string& frameId, bool ours) {
  if (!Ours(session) || uniqueId.empty()) return;
  contexts_[session][uniqueId] = Context{number, frameId, ours};
}

void BrowserState::ContextDestroyed(const std::string& session, const std::string& uniqueId) {
  if (Ours(session)) DropContext(session, uniqueId);
}

// Contexts are keyed by uniqueId, so finding one by number takes a scan of the session. Empty when
// no context has the number.
std::string BrowserState::ContextNumbered(const std::string& session, int number) const {
  const auto in = contexts_.find(session);
  if (in != contexts_.end())
    for (const auto& [uniqueId, context] : in->second)
      if (context.id == number) return uniqueId;
  return {};
}

void BrowserState::ContextsCleared(const std::string& session) {
  if (Ours(session)) DropContexts(session);
}

// The session itself stays in sessions_, so contexts created after the crash are accepted again.
void BrowserState::Crashed(const std::string& session) {
  if (!Ours(session)) return;
  dialogs_.erase(session);
  DropContexts(session);
}

void BrowserState::DialogOpened(const std::string& session, const std::string& frameId) {
  if (Ours(session)) dialogs_[session].insert(frameId);
}

// The condition also does the erasing: a named frame is taken out, and the session's entry goes
// with its last frame. No entry may stay behind with no frames, since Blocked takes the entry's
// mere presence as an open dialog.
void BrowserState::DialogClosed(const std::string& session, const std::string& frameId) {
  const auto open = dialogs_.find(session);
  // Named by no frame: the page has one dialog at a time.
  if (open != dialogs_.end() && (frameId.empty() || (open->second.erase(frameId) && open->second.empty())))
    dialogs_.erase(open);
}

// Changes before KnowTargets has run are ignored; it replaces the whole list anyway.
void BrowserState::TargetChanged(const std::string& targetId, const json& info) {
  if (targetsKnown_ && !targetId.empty()) targets_[targetId] = info;
}

void BrowserState::TargetGone(const std::string& targetId) { targets_.erase(targetId); }

std::optional<std::string> BrowserState::SessionOf(const std::string& targetId) const {
  const auto found = sessions_.find(targetId);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

void BrowserState::AddSession(const std::string& targetId, const std::string& session) {
  sessions_[targetId] = session;
}

void BrowserState::ForgetSession(const std::string& session) {
  if (session.empty()) return;
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second == session ? sessions_.erase(it) : std::next(it);
  // DropContexts must run before the session's map is erased: it finds the uniqueIds there, and
  // without them the worlds and their byte counts would stay. It empties that map but leaves the
  // entry, hence the erase after it.
  DropContexts(session);
  contexts_.erase(session);
  dialogs_.erase(session);
}

// A dialog blocks the session it was reported on and also the sessions of the frames it names,
// where a frame's id is looked up as a target id. With a dialog on session A naming frame F, and F
// attached as a target with session B, both A and B are blocked.
bool BrowserState::Blocked(const std::string& session) const {
  if (session.empty()) return false;
  for (const auto& [page, frames] : dialogs_) {
    if (page == session) return true;
    for (const std::string& frameId : frames)
      if (const auto own = SessionOf(frameId); own && *own == session) return true;
  }
  return false;
}

bool BrowserState::Ours(const std::string& session) const {
  for (const auto& [target, ours] : sessions_)
    if (ours == session) return true;
  return false;
}

std::vector<std::string> BrowserState::Sessions() const {
  std::vector<std::string> sessions;
  for (const auto& [target, session] : sessions_) sessions.push_back(session);
  return sessions;
}

void BrowserState::DropContext(const std::string& session, const std::string& uniqueId) {
  const auto in = contexts_.find(session);
  if (in == contexts_.end()) return;
  in->second.erase(uniqueId);
  // The totals are reduced before the world is erased, while the sizes can still be read. Views
  // give back the size stored beside them, not a fresh measurement.
  if (const auto world = worlds_.find(uniqueId); world != worlds_.end()) {
    if (world->second.source) sourceBytes_ -= world->second.source->size();
    for (const auto& [what, view] : world->second.views) viewBytes_ -= view.second;
    worlds_.erase(world);
  }
  if (lastPage_.second.uniqueId == uniqueId) lastPage_ = {};
}

void BrowserState::DropContexts(const std::string& session) {
  const auto in = contexts_.find(session);
  if (in == contexts_.end()) return;
  // The ids are copied first because DropContext erases from the map being walked, which would
  // invalidate the iterator and the key passed by reference.
  std::vector<std::string> gone;
  for (const auto& [uniqueId, context] : in->second) gone.push_back(uniqueId);
  for (const std::string& uniqueId : gone) DropContext(session, uniqueId);
}

std::optional<FrameContext> BrowserState::WorldIn(const std::string& session, const std::string& frameId,
                                                  const std::string& via) const {
  const auto in = contexts_.find(session);
  if (in == contexts_.end()) return std::nullopt;
  for (const auto& [uniqueId, context] : in->second)
    if (context.ours && context.frameId == frameId)
      return FrameContext{session, frameId, context.id, uniqueId, via};
  return std::nullopt;
}

// The number decides alone: once a context has it, a wrong frame or a context that is not ours
// gives nullopt, and the search does not go on.
std::optional<FrameContext> BrowserState::WorldNumbered(const std::string& session, int contextId,
                                                        const std::string& frameId,
                                                        const std::string& via) const {
  const auto in = contexts_.find(session);
  if (in == contexts_.end()) return std::nullopt;
  for (const auto& [uniqueId, context] : in->second)
    if (context.id == contextId)
      return context.ours && context.frameId == frameId
                 ? std::optional<FrameContext>(FrameContext{session, frameId, contextId, uniqueId, via})
                 : std::nullopt;
  return std::nullopt;
}

bool BrowserState::Alive(const FrameContext& world) const {
  const auto in = contexts_.find(world.session);
  return in != contexts_.end() && in->second.count(world.uniqueId) > 0;
}

std::optional<std::string> BrowserState::FrameOfMark(const FrameContext& parent, long long mark) const {
  const auto world = worlds_.find(parent.uniqueId);
  if (world == worlds_.end()) return std::nullopt;
  const auto found = world->second.marks.find(mark);
  if (found == world->second.marks.end()) return std::nullopt;
  return found->second;
}

// The index operator creates a World when there is none, so Known is asked first, here and in the
// other Remember methods that write to worlds_.
void BrowserState::RememberFrameMark(const FrameContext& parent, long long mark, const std::string& frameId) {
  if (Known(parent)) worlds_[parent.uniqueId].marks[mark] = frameId;
}

// Frames are filtered on reading; the stored list keeps those that no longer pass Known until
// RememberFrames replaces it whole.
std::vector<FrameContext> BrowserState::FramesOf(const FrameContext& parent) const {
  std::vector<FrameContext> alive;
  const auto world = worlds_.find(parent.uniqueId);
  if (world == worlds_.end()) return alive;
  for (const FrameContext& frame : world->second.frames)
    if (Known(frame)) alive.push_back(frame);
  return alive;
}

void BrowserState::RememberFrames(const FrameContext& parent, std::vector<FrameContext> frames) {
  if (Known(parent)) worlds_[parent.uniqueId].frames = std::move(frames);
}

bool BrowserState::Holds(const FrameContext& world, std::uint64_t function) const {
  const auto found = worlds_.find(world.uniqueId);
  return found != worlds_.end() && Known(world) && found->second.held.count(function) > 0;
}

void BrowserState::RememberHeld(const FrameContext& world, std::uint64_t function) {
  if (Known(world)) worlds_[world.uniqueId].held.insert(function);
}

// Only the held functions are cleared; marks, frames, sources and views of the session's worlds
// stay.
void BrowserState::ForgetHeld(const std::string& session) {
  const auto in = contexts_.find(session);
  if (in == contexts_.end()) return;
  for (const auto& [uniqueId, context] : in->second)
    if (const auto world = worlds_.find(uniqueId); world != worlds_.end()) world->second.held.clear();
}

long long BrowserState::ExpectedLength(const FrameContext& world, const std::string& what) const {
  const auto found = worlds_.find(world.uniqueId);
  if (found == worlds_.end()) return 0;
  const auto length = found->second.lengths.find(what);
  return length == found->second.lengths.end() ? 0 : length->second;
}

// Zero or less removes the entry, which ExpectedLength then reports as 0, its answer for nothing
// remembered.
void BrowserState::RememberLength(const FrameContext& world, const std::string& what, long long length) {
  if (length <= 0) {
    if (const auto found = worlds_.find(world.uniqueId); found != worlds_.end())
      found->second.lengths.erase(what);
    return;
  }
  if (Known(world)) worlds_[world.uniqueId].lengths[what] = length;
}

// The caller shares ownership, so a source in use survives being dropped here for the budget.
std::shared_ptr<const std::string> BrowserState::Source(const FrameContext& world) const {
  const auto found = worlds_.find(world.uniqueId);
  return found == worlds_.end() ? nullptr : found->second.source;
}

// With 40 MiB kept and 30 MiB arriving, 70 exceeds 64, so every kept source goes and the total
// ends at 30 MiB. The sum still includes this world's own earlier source.
void BrowserState::RememberSource(const FrameContext& world, std::shared_ptr<const std::string> source) {
  if (!Known(world) || !source) return;
  // Past the budget, the sources kept before are let go of: a page read again
  // reads its source again.
  if (sourceBytes_ + source->size() > kSourceBudget)
    for (auto& [uniqueId, kept] : worlds_)
      if (kept.source) {
        sourceBytes_ -= kept.source->size();
        kept.source.reset();
      }
  // Too large even for an empty store, so it is not kept at all.
  if (source->size() > kSourceBudget) return;
  World& kept = worlds_[world.uniqueId];
  // A source being replaced is taken off the total first, or its bytes would be counted for good.
  if (kept.source) sourceBytes_ -= kept.source->size();
  sourceBytes_ += source->size();
  kept.source = std::move(source);
}

// A remembered empty charset is still a value, distinct from nullopt for none remembered.
std::optional<std::string> BrowserState::LoadedCharset(const FrameContext& world) const {
  const auto found = worlds_.find(world.uniqueId);
  return found == worlds_.end() ? std::nullopt : found->second.loadedCharset;
}

void BrowserState::RememberLoadedCharset(const FrameContext& world, const std::string& charset) {
  if (Known(world)) worlds_[world.uniqueId].loadedCharset = charset;
}

std::optional<std::string> BrowserState::Unserved(const FrameContext& world) const {
  const auto found = worlds_.find(world.uniqueId);
  return found == worlds_.end() ? std::nullopt : found->second.unserved;
}

void BrowserState::RememberUnserved(const FrameContext& world, const std::string& charset) {
  if (Known(world)) worlds_[world.uniqueId].unserved = charset;
}

// The pointer leads into the store and must not be held across calls that change it: ForgetView,
// DropContext or a RememberView, even one for another world, can destroy the view.
const KeptView* BrowserState::View(const FrameContext& world, const std::string& what) const {
  const auto found = worlds_.find(world.uniqueId);
  if (found == worlds_.end()) return nullptr;
  const auto view = found->second.views.find(what);
  return view == found->second.views.end() ? nullptr : &view->second.first;
}

void BrowserState::RememberView(const FrameContext& world, const std::string& what, KeptView view) {
  // The old view goes first, so its bytes are not counted against the new one. It is gone even
  // when the new view is then refused.
  ForgetView(world, what);
  if (!Known(world) || view.token <= 0) return;
  // Measured before the view is moved from, and stored beside it so that later removals subtract
  // exactly what was added.
  const std::size_t bytes = BytesOf(view);
  // Past the budget, other worlds' views are let go of: read again, they
  // come whole.
  if (viewBytes_ + bytes > kViewBudget)
    for (auto& [uniqueId, kept] : worlds_)
      if (uniqueId != world.uniqueId) {
        for (const auto& [name, old] : kept.views) viewBytes_ -= old.second;
        kept.views.clear();
      }
  // This world's other views are spared above, so they can still fill the budget. If they hold 100
  // MiB and 40 MiB arrives, 140 exceeds 128 and the new view is not kept.
  if (viewBytes_ + bytes > kViewBudget) return;
  viewBytes_ += bytes;
  worlds_[world.uniqueId].views[what] = {std::move(view), bytes};
}

void BrowserState::ForgetView(const FrameContext& world, const std::string& what) {
  const auto found = worlds_.find(world.uniqueId);
  if (found == worlds_.end()) return;
  const auto view = found->second.views.find(what);
  if (view == found->second.views.end()) return;
  viewBytes_ -= view->second.second;
  found->second.views.erase(view);
}

// Addresses are filed by frame, not by context, so they outlast the contexts dropped for that
// frame.
std::optional<std::string> BrowserState::SourceAddress(const std::string& frameId) const {
  const auto found = sourceAddresses_.find(frameId);
  if (found == sourceAddresses_.end()) return std::nullopt;
  return found->second;
}

// The size is checked before the write, so at 256 entries even an update for a known frame empties
// the map first.
void BrowserState::RememberSourceAddress(const std::string& frameId, const std::string& url) {
  // One page's frames; a link that sees many pages keeps only the latest ones.
  if (sourceAddresses_.size() >= 256) sourceAddresses_.clear();
  sourceAddresses_[frameId] = url;
}

// The title must match exactly and the page's context must still be listed; RememberLastPage
// stores without checking, so the check is made here.
std::optional<FrameContext> BrowserState::LastPage(const std::string& tabTitle) const {
  if (lastPage_.first != tabTitle || !Alive(lastPage_.second)) return std::nullopt;
  return lastPage_.second;
}

// The list is replaced, not merged. Entries that are not objects or have no targetId are skipped,
// a repeated id keeps its last entry, and from here on TargetChanged takes effect.
void BrowserState::KnowTargets(const json& targetInfos) {
  targets_.clear();
  for (const json& info : targetInfos)
    if (info.is_object() && !Text(info, "targetId").empty()) targets_[Text(info, "targetId")] = info;
  targetsKnown_ = true;
}

void BrowserState::RememberLastPage(const std::string& tabTitle, const FrameContext& page) {
  lastPage_ = {tabTitle, page};
}

}  // namespace live
