// What Firefox's events say about its pages, kept without any I/O: the tree
// of browsing contexts, their navigations, our sandbox's realms, open user
// prompts, crashed tabs, and the response each document was served by.
// Keys are what BiDi keeps unique: context ids and realm ids. A document gets
// new realms after every navigation, same-site too, and back/forward brings
// frames back under their old context ids with new realms.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Bidi.h"

namespace bidi {

// What the state is fed: session.subscribe these.
extern const char* const kPageEvents[];
extern const size_t kPageEventCount;

class PageState {
 public:
  struct Context {
    std::string id;
    std::string parent;                 // empty for a top-level context
    std::vector<std::string> children;  // in document order
    std::string url;
    std::string clientWindow;
    std::string navigation;  // the navigation that brought its current document
    bool loaded = false;     // that document's load event came
    bool prompt = false;     // a user prompt is open (top-level contexts)
    bool crashed = false;    // its content process died; no script runs until it navigates
    bool tab = false;        // listed by getTree: the hidden preloaded new tab is not
  };
  struct Response {
    std::string request;
    size_t bodySize = kSizeUnknown;
  };

  // One event as it came: {"method", "params"}.
  void Feed(const nlohmann::json& event);
  // browsingContext.getTree's result for the whole browser: what it lists is
  // so; a tab or frame it no longer lists is gone; a top-level context it
  // never listed is no tab.
  void Seed(const nlohmann::json& tree);

  const Context* Find(const std::string& id) const;
  // The tabs, in getTree's order.
  std::vector<std::string> Tabs() const;
  // Every top-level context known, tabs or not (the preloaded new tab is one).
  std::vector<std::string> TopLevel() const;
  // The top-level context above id (id itself when it is one); empty when unknown.
  std::string TopOf(const std::string& id) const;
  bool PromptOpen(const std::string& id) const;
  bool RealmGone(const std::string& realm) const { return gone_.count(realm) > 0; }
  // The realm of our sandbox in a context's current document, when one was made.
  std::string Sandbox(const std::string& context) const;
  // Counts the times a context's document went (navigated away from,
  // restored from history, destroyed, crashed): a call begun at one count and
  // answered at another ran in a document that is no more.
  uint64_t Generation(const std::string& id) const;
  // The response that served a context's current document, when it was seen.
  const Response* ResponseOf(const std::string& context) const;

 private:
  struct Realm {
    std::string context;
    std::string sandbox;
  };
  void Created(const nlohmann::json& params);
  void Destroyed(const std::string& id);
  void Navigated(const std::string& id, const std::string& navigation, const std::string& url);
  void RealmCreated(const nlohmann::json& params);
  void RealmDestroyed(const std::string& realm);
  void SeedOne(const nlohmann::json& entry, const std::string& parent, std::set<std::string>* listed);
  void Bump(const std::string& id) { ++generations_[id]; }

  std::map<std::string, Context> contexts_;
  std::vector<std::string> tabs_;
  std::map<std::string, Realm> realms_;  // alive
  std::set<std::string> gone_;           // realms destroyed, the latest kGoneKept
  std::deque<std::string> goneOrder_;
  std::map<std::string, uint64_t> generations_;
  std::map<std::string, Response> responses_;  // by navigation id
  std::deque<std::string> responseOrder_;
};

}  // namespace bidi
