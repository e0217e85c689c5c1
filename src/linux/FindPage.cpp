// From a browser window's title to the page it shows.
#include <chrono>
#include <map>
#include <string_view>

#include "linux/PageObjects.h"
#include "linux/PageScripts.h"
#include "linux/Reads.h"

namespace live {

using scripts::kPingAndWatch;

namespace {

// In UTF-8: left-to-right and right-to-left marks, embeddings, and the end of one.
constexpr std::string_view kLrm = "\xE2\x80\x8E", kRlm = "\xE2\x80\x8F";
constexpr std::string_view kLre = "\xE2\x80\xAA", kRle = "\xE2\x80\xAB", kPdf = "\xE2\x80\xAC";

bool StartsWithEither(std::string_view text, std::string_view a, std::string_view b) {
  return text.substr(0, a.size()) == a || text.substr(0, b.size()) == b;
}

// The browser's pages that are its own tools (an undocked DevTools window
// shows one) are no tab.
bool ToolPage(const json& info) { return info.value("url", "").rfind("devtools://", 0) == 0; }

// A tab of the browser's that shows the title. A page prerendered as an
// address is typed is none.
bool TabTitled(const json& info, const std::string& title) {
  return info.is_object() && info.value("type", "") == "page" && info.value("subtype", "") != "prerender" &&
         !ToolPage(info) && info.value("title", "") == title && info.contains("targetId") &&
         info["targetId"].is_string();
}

// The browser's targets, asked for now, in its order (the latest used first).
// The first time, its discovery events are asked for too, so that later
// lookups can do without the list.
std::optional<json> ListTargets(PageLink& link, int timeoutMs) {
  const bool discovering = link.State().Targets() != nullptr;
  std::vector<Request> requests{{"Target.getTargets", json::object(), {}}};
  // Sent first: the list then answers for every change its events leave out.
  if (!discovering)
    requests.insert(requests.begin(), {"Target.setDiscoverTargets", {{"discover", true}}, {}});
  std::vector<devtools::Reply> replies = link.CallAll(requests, timeoutMs);
  devtools::Reply& targets = replies.back();
  if (!targets.ok || !targets.result.contains("targetInfos") || !targets.result["targetInfos"].is_array())
    return std::nullopt;
  // Without the events (an older browser, a refusal) nothing is kept.
  if (discovering || replies.front().ok) link.State().KnowTargets(targets.result["targetInfos"]);
  return std::move(targets.result["targetInfos"]);
}

}  // namespace

std::optional<std::string> TabTitleOf(const std::string& windowTitle) {
  std::string_view title = windowTitle;
  // Under a left-to-right interface a title with right-to-left letters is
  // shown as LRM RLE ... PDF LRM; under a right-to-left one, the reverse.
  const std::size_t mark = kLrm.size();
  if (title.size() >= 4 * mark && StartsWithEither(title, kLrm, kRlm) &&
      StartsWithEither(title.substr(mark), kLre, kRle) &&
      title.substr(title.size() - 2 * mark, mark) == kPdf &&
      StartsWithEither(title.substr(title.size() - mark), kLrm, kRlm))
    title = title.substr(2 * mark, title.size() - 4 * mark);
  const std::size_t dash = title.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  return std::string(title.substr(0, dash));
}

std::optional<FrameContext> FindPage(PageLink& link, const std::string& windowTitle,
                                     const std::function<bool(Geometry*)>& geometryOf, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The browser's news since the last lookup: what it ended is not used.
  link.Catch();
  // The page's answer to the last request sent, when nothing was asked or
  // heard after it, is as good as the question below.
  const std::string proven = link.Ahead().TakeProof(link, timeoutMs);
  // What the last reader did not take is not for the next one (but what a
  // proof's lookup hands on).
  link.Ahead().Drop(link, !proven.empty());

  const std::optional<std::string> shown = TabTitleOf(windowTitle);
  if (!shown) return std::nullopt;
  const std::string& tabTitle = *shown;

  // The page found last time is most likely the one again: it is asked to
  // answer while the browser lists its pages.
  const FrameContext guess = link.State().LastPage(tabTitle).value_or(FrameContext{});
  // Found just now, with nothing asked or heard since (the cycle's check
  // for a page, then its first view): the answer stands.
  if (!guess.uniqueId.empty() && link.foundAt == link.Traffic()) return guess;
  // Views read ahead outlive this lookup only if it finds their page, which
  // says its document has not changed since.
  struct NextViews {
    PageLink& link;
    bool kept = false;
    ~NextViews() {
      if (!kept) link.Ahead().DropNextViews(link);
    }
  } next{link};
  // Proven with the views read next, and still the only tab with the title
  // in the list the browser's events keep.
  if (!proven.empty() && proven == guess.uniqueId && link.State().Targets()) {
    int titled = 0;
    for (const auto& [id, info] : *link.State().Targets())
      if (TabTitled(info, tabTitle)) titled += id == guess.frameId ? 1 : 2;
    if (titled == 1) {
      link.Ahead().KeepNextViews(link, guess, true);
      next.kept = true;
      link.foundAt = link.Traffic();
      Trace("page \"" + tabTitle + "\": world " + guess.uniqueId + ", as its last answer says");
      return guess;
    }
  }
  const bool watched = !guess.uniqueId.empty() && link.Ahead().HasNextViews();
  const Script question = watched ? Script(WithStamp(std::string("(key) => (") + kPingAndWatch + ")(key)"),
                                           json::array({link.ReaderKey()}))
                                  : Script("document.visibilityState");
  const int ping = !guess.uniqueId.empty() ? link.Start(Evaluation(guess, question, true)) : 0;
  // The walk that takes the page's markup read ahead goes on to its frames:
  // asked now, their answers come with the page's.
  if (ping && watched && link.readNextViews) link.Ahead().StartNextFrames(link, guess);
  std::optional<devtools::Reply> pinged;
  std::vector<std::string> candidates;
  // The page found last time, when it is still the only one with the title
  // in the list the browser's events keep, needs no list asked for. The
  // answer comes through the browser after the news of its pages it sent
  // before, so the list is looked at once the answer is in.
  if (ping && link.State().Targets()) {
    pinged = link.Finish(ping, guess.session, Left(deadline));
    for (const auto& [id, info] : *link.State().Targets())
      if (TabTitled(info, tabTitle)) candidates.push_back(id);
    // Of two with the title the browser's own list tells which was used last.
    if (candidates.size() != 1 || candidates.front() != guess.frameId) candidates.clear();
  }
  if (candidates.empty())
    if (const std::optional<json> listed = ListTargets(link, Left(deadline)))
      for (const json& info : *listed)
        if (TabTitled(info, tabTitle)) candidates.push_back(info["targetId"].get<std::string>());
  if (candidates.empty()) {
    if (!pinged) link.Drop(ping);
    return std::nullopt;
  }

  if (ping && candidates.size() == 1 && candidates.front() == guess.frameId) {
    if (!pinged) pinged = link.Finish(ping, guess.session, Left(deadline));
    if (const auto answer = RemoteResult(*pinged)) {
      const json* value = watched ? &(*answer)["value"] : nullptr;
      if (value && value->is_array() && value->size() == 2 && (*value)[1] == false) {
        link.Ahead().KeepNextViews(link, guess, true);
        next.kept = true;
      } else if (value) {
        link.Ahead().NoteMoved(guess);
      }
      link.foundAt = link.Traffic();
      return guess;
    }
  } else if (!pinged) {
    link.Drop(ping);
  }

  if (candidates.size() > 1) {
    Geometry geometry;
    if (!geometryOf(&geometry)) return std::nullopt;  // the window is gone
    std::vector<Request> requests;
    for (const std::string& id : candidates)
      requests.push_back({"Browser.getWindowForTarget", {{"targetId", id}}, {}});
    const std::vector<devtools::Reply> windows = link.CallAll(requests, Left(deadline));
    std::vector<std::string> sameBounds;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!windows[i].ok || !windows[i].result.contains("bounds")) continue;
      const json& b = windows[i].result["bounds"];
      if (b.value("left", -1) == geometry.x && b.value("top", -1) == geometry.y &&
          b.value("width", -1) == geometry.width && b.value("height", -1) == geometry.height)
        sameBounds.push_back(candidates[i]);
    }
    if (!sameBounds.empty()) candidates = std::move(sameBounds);
  }

  // The page must answer now, as a window answers the message; among tabs
  // that share a window and a title, the one in front is visible.
  std::optional<FrameContext> found;
  for (const std::string& id : candidates) {
    const auto session = link.Attach(id, Left(deadline));
    if (!session) continue;
    auto frame = link.OpenFrame(*session, id, Left(deadline));
    if (!frame) continue;
    const auto visible = Evaluate(link, *frame, "document.visibilityState", true, Left(deadline));
    if (!visible) continue;
    found = *frame;
    if (candidates.size() == 1 || visible->value("value", "") == "visible") break;
  }
  if (found) {
    link.State().RememberLastPage(tabTitle, *found);
    link.foundAt = link.Traffic();
  }
  Trace("page \"" + tabTitle + "\": " + (found ? "world " + found->uniqueId : std::string("none")));
  return found;
}

}  // namespace live
