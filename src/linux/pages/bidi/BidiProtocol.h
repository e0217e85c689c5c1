// The page access over WebDriver BiDi, for Firefox: calls in a sandbox realm
// of our own in each frame, the tab standing for the session that worlds
// answer through, frames by the browsing contexts their windows are, and the
// served source from the network data the browser collected for the document.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Bidi.h"
#include "PageState.h"
#include "linux/pages/Protocol.h"

namespace live {

// The tab's title in a Firefox window title, "<title> — Mozilla Firefox"
// (U+2014), and "" for the exact "Mozilla Firefox" of a page without one.
std::optional<std::string> FirefoxTabTitle(const std::string& windowTitle);

class BidiProtocol : public Protocol {
 public:
  // Asks for the events the state is kept by, at once.
  explicit BidiProtocol(std::unique_ptr<bidi::Connection> connection);

  bool Alive() const override { return connection_ && connection_->Alive(); }
  int Send(const Request& request) override;
  Reply Wait(int id, int timeoutMs, const std::function<bool()>& abandon) override;
  void Post(const Request& request) override;
  void Forget(int id) override {
    connection_->Forget(id);
    worldOf_.erase(id);
  }
  bool Late(int id) const override { return connection_->Late(id); }
  void Pump() override { connection_->Pump(0); }
  long long Sent() const override { return sent_; }
  void RunWaitHookIfDue() override { connection_->RunWaitHookIfDue(); }
  void Listen(std::function<void(const json& event)> handler) override;
  void Apply(const json& event, BrowserState& state) const override;
  void Leave(const BrowserState&) override {}  // the host undoes what a client asked when it goes

  Request Evaluation(const FrameContext& world, const Script& script, bool byValue,
                     const char* group) const override;
  std::string* FunctionOf(Request& request) const override;
  std::optional<json> Result(const Reply& reply) const override;
  bool Threw(const Reply& reply, const char* text) const override;
  bool WorldGone(const Reply& reply) const override;
  bool SessionGone(const Reply&) const override { return false; }

  std::optional<std::string> Attach(PageLink& link, const std::string& targetId, int timeoutMs) override;
  std::vector<std::optional<FrameContext>> OpenFrames(PageLink& link, const std::string& session,
                                                      const std::vector<std::string>& frameIds,
                                                      int timeoutMs) override;
  bool FrameIds(PageLink& link, FrameContext& frame, const std::vector<std::size_t>& indexes,
                std::vector<std::string>& frameIds) override;

  std::optional<std::string> TabTitleOf(const std::string& windowTitle) const override {
    return FirefoxTabTitle(windowTitle);
  }
  std::optional<std::vector<std::string>> KnownTabs(const BrowserState&, const std::string&) const override {
    return std::nullopt;  // titles are not told by events: asked for every time
  }
  bool Settles(const BrowserState& state, const std::string& title, const FrameContext& page,
               const json& answer) const override;
  std::optional<std::vector<std::string>> ListTabs(PageLink& link, const std::string& title,
                                                   int timeoutMs) override;
  std::vector<std::string> InWindow(PageLink& link, const std::vector<std::string>& tabs,
                                    const Geometry& window, int timeoutMs) override;

  // Firefox carries ten million characters whole in 0.7 s, and a slice's
  // command costs it about a millisecond; but a message of tens of megabytes
  // is taken in at once, the window waiting meanwhile, and held twice
  // while it is: a fresh capture of ten million characters peaked 30 MB
  // higher whole than in slices, in the same time. Below a million, whole.
  long long SliceAbove() const override { return 1 << 20; }
  Request SourceRequest(const FrameContext& frame, const std::string& url) const override;
  std::optional<std::string> SourceOf(Reply& reply, const std::string& charset,
                                      bool* unserved) const override;

 private:
  std::unique_ptr<bidi::Connection> connection_;
  long long sent_ = 0;
  // What the events told (Apply is the state's; these the protocol's own).
  mutable bidi::PageState pages_;
  mutable std::map<std::string, std::string> realmSession_;  // our realm to its session
  mutable int nextNumber_ = 1;                               // numbers our worlds carry
  std::map<int, std::string> worldOf_;                       // a call's world, by its id
};

}  // namespace live
