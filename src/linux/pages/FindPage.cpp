// From a browser window's title to the page it shows.
#include <chrono>
#include <map>

#include "linux/pages/PageObjects.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"

namespace live {

using scripts::kPingAndWatch;

std::optional<FrameContext> FindPage(PageLink& link, const std::string& windowTitle,
                                     const std::function<bool(Geometry*)>& geometryOf, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The browser's news since the last lookup: what it ended is not used.
  link.Catch();
  // The page's answer to the last request sent, when nothing was asked or
  // heard after it, is as good as the question below.
  json proof;
  const std::string proven = link.Ahead().TakeProof(link, timeoutMs, &proof);
  // What the last reader did not take is not for the next one (but what a
  // proof's lookup hands on).
  link.Ahead().Drop(link, !proven.empty());

  Protocol* protocol = link.Speaks();
  if (!protocol) return std::nullopt;
  const std::optional<std::string> shown = protocol->TabTitleOf(windowTitle);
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
  // Proven with the views read next, and settled as the page the title
  // names by the browser's events or the answer itself.
  if (!proven.empty() && proven == guess.uniqueId &&
      protocol->Settles(link.State(), tabTitle, guess, proof)) {
    link.Ahead().KeepNextViews(link, guess, true);
    next.kept = true;
    link.foundAt = link.Traffic();
    Trace("page \"" + tabTitle + "\": world " + guess.uniqueId + ", as its last answer says");
    return guess;
  }
  const bool watched = !guess.uniqueId.empty() && link.Ahead().HasNextViews();
  const Script question = watched ? Script(WithStamp(std::string("(key) => (") + kPingAndWatch + ")(key)"),
                                           json::array({link.ReaderKey()}))
                                  : Script(scripts::kPing);
  const int ping = !guess.uniqueId.empty() ? link.Start(link.Evaluation(guess, question, true)) : 0;
  // The walk that takes the page's markup read ahead goes on to its frames:
  // asked now, their answers come with the page's.
  if (ping && watched && link.readNextViews) link.Ahead().StartNextFrames(link, guess);
  std::optional<Reply> pinged;
  std::vector<std::string> candidates;
  // The page found last time, when it is still the only one with the title
  // in the list the browser's events keep, needs no list asked for. The
  // answer comes through the browser after the news of its pages it sent
  // before, so the list is looked at once the answer is in.
  if (ping && protocol->KnownTabs(link.State(), tabTitle)) {
    pinged = link.Finish(ping, guess.session, Left(deadline));
    candidates = protocol->KnownTabs(link.State(), tabTitle).value_or(std::vector<std::string>());
    // Of two with the title the browser's own list tells which was used last.
    if (candidates.size() != 1 || candidates.front() != guess.frameId) candidates.clear();
  } else if (ping) {
    // No list kept: the page's own answer may settle it, before every tab
    // of the browser is asked for its title.
    pinged = link.Finish(ping, guess.session, Left(deadline));
    const auto answer = link.Result(*pinged);
    if (answer && answer->contains("value") &&
        protocol->Settles(link.State(), tabTitle, guess, (*answer)["value"]))
      candidates = {guess.frameId};
  }
  if (candidates.empty())
    candidates = protocol->ListTabs(link, tabTitle, Left(deadline)).value_or(std::vector<std::string>());
  if (candidates.empty()) {
    if (!pinged) link.Drop(ping);
    return std::nullopt;
  }

  if (ping && candidates.size() == 1 && candidates.front() == guess.frameId) {
    if (!pinged) pinged = link.Finish(ping, guess.session, Left(deadline));
    if (const auto answer = link.Result(*pinged)) {
      const json* value = watched ? &(*answer)["value"] : nullptr;
      if (value && value->is_array() && value->size() >= 2 && (*value)[1] == false) {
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
    std::vector<std::string> sameBounds = protocol->InWindow(link, candidates, geometry, Left(deadline));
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
