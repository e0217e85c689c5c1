// The page access over DevTools, for the Chromium family: calls in our
// isolated world of each frame (Page.createIsolatedWorld), sessions on tabs
// and out-of-process frames, the browser's targets as its discovery events
// keep them, and the served source from the frame's resources.
#pragma once

#include <memory>

#include "linux/pages/PageScripts.h"
#include "linux/pages/Protocol.h"
#include "linux/pages/devtools/DevTools.h"

namespace live {

class DevToolsProtocol : public Protocol {
 public:
  explicit DevToolsProtocol(std::unique_ptr<devtools::Connection> connection)
      : connection_(std::move(connection)) {}

  bool Alive() const override { return connection_ && connection_->Alive(); }
  int Send(const Request& request) override;
  Reply Wait(int id, int timeoutMs, const std::function<bool()>& abandon) override;
  void Post(const Request& request) override;
  void Forget(int id) override { connection_->Forget(id); }
  bool Late(int id) const override { return connection_->Late(id); }
  void Pump() override { connection_->Pump(0); }
  long long Sent() const override { return connection_ ? connection_->LastId() : 0; }
  void RunWaitHookIfDue() override { connection_->RunWaitHookIfDue(); }
  void Listen(std::function<void(const json& event)> handler) override;
  void Apply(const json& event, BrowserState& state) const override;
  void Leave(const BrowserState& state) override;

  Request Evaluation(const FrameContext& world, const Script& script, bool byValue,
                     const char* group) const override;
  std::string* FunctionOf(Request& request) const override;
  std::optional<json> Result(const Reply& reply) const override;
  bool Threw(const Reply& reply, const char* text) const override;
  bool WorldGone(const Reply& reply) const override;
  bool SessionGone(const Reply& reply) const override;

  std::optional<std::string> Attach(PageLink& link, const std::string& targetId, int timeoutMs) override;
  std::vector<std::optional<FrameContext>> OpenFrames(PageLink& link, const std::string& session,
                                                      const std::vector<std::string>& frameIds,
                                                      int timeoutMs) override;
  bool FrameIds(PageLink& link, FrameContext& frame, const std::vector<std::size_t>& indexes,
                std::vector<std::string>& frameIds) override;

  std::optional<std::string> TabTitleOf(const std::string& windowTitle) const override;
  std::optional<std::vector<std::string>> KnownTabs(const BrowserState& state,
                                                    const std::string& title) const override;
  bool Settles(const BrowserState& state, const std::string& title, const FrameContext& page,
               const json& answer) const override;
  std::optional<std::vector<std::string>> ListTabs(PageLink& link, const std::string& title,
                                                   int timeoutMs) override;
  std::vector<std::string> InWindow(PageLink& link, const std::vector<std::string>& tabs,
                                    const Geometry& window, int timeoutMs) override;

  // Chromium's renderer makes a megabyte in one message with about three
  // times the work it spends on the same text in slices of 64 Ki.
  long long SliceAbove() const override { return scripts::kSliceAbove; }
  Request SourceRequest(const FrameContext& frame, const std::string& url) const override;
  std::optional<std::string> SourceOf(Reply& reply, const std::string& charset,
                                      bool* unserved) const override;

 private:
  std::unique_ptr<devtools::Connection> connection_;
};

}  // namespace live
