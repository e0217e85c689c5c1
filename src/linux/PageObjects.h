// The browser's document model over the DevTools protocol: the objects that
// ObjectFromLresult hands to the core, and the lookup that finds the page a
// browser window shows.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "linux/X11.h"
#include "linux/devtools/DevTools.h"
#include "platform/WinApi.h"

namespace live {

using json = nlohmann::json;

// How long one read of a page may take. Large pages move tens of megabytes
// through the protocol, so this is generous; a page that lets it pass is not
// asked again through the same link.
constexpr int kReadTimeoutMs = 10000;

// A frame as the protocol addresses it, with our isolated world in it.
struct FrameContext {
  std::string session;
  std::string frameId;
  int contextId = 0;
};

// One connection to a browser host, shared by the objects that one lookup
// hands out, and closed when the last of them goes.
class PageLink {
 public:
  explicit PageLink(std::unique_ptr<devtools::Connection> connection);
  ~PageLink();
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;

  devtools::Reply Call(const std::string& method, const json& params, const std::string& session,
                       int timeoutMs = kReadTimeoutMs);
  bool Broken() const { return broken_; }

  // A session on the target whose id is given (a page, or an out-of-process
  // frame), attached once per link.
  std::optional<std::string> Attach(const std::string& targetId, int timeoutMs = kReadTimeoutMs);
  // Our isolated world in a frame: in the session given when the frame lives
  // there, else in a session of the frame's own (an out-of-process frame).
  std::optional<FrameContext> OpenFrame(const std::string& session, const std::string& frameId,
                                        int timeoutMs = kReadTimeoutMs);

  FrameContext top;  // the page's main frame

 private:
  std::unique_ptr<devtools::Connection> connection_;
  bool broken_ = false;
  std::map<std::string, std::string> sessions_;  // target id to session id
};

// Finds the page that a browser window shows: the page target whose title is
// the window title less the browser's " - Name" suffix; among several, the one
// in a browser window of the same bounds, then a visible one. Null unless the
// page answered within timeoutMs.
std::shared_ptr<PageLink> FindPage(const devtools::Host& host, const std::string& windowTitle,
                                   const Geometry& geometry, int timeoutMs);

// The document of the page's main frame, asked for riid.
HRESULT NewPageDocument(const std::shared_ptr<PageLink>& link, REFIID riid, void** ppv);

}  // namespace live
