// The browser's document model over the DevTools protocol: the objects that
// ObjectFromLresult hands to the core, and the lookup that finds the page a
// browser window shows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
  std::string session;  // where the world lives
  std::string frameId;
  int contextId = 0;
  std::string via;  // the session the frame was asked for in (its parent's)
};

// One request of a batch.
struct Request {
  std::string method;
  json params;
  std::string session;
};

// The connection to one browser host, kept open across lookups, with what it
// learnt about the browser: a session per target and our isolated world per
// frame, each made once and made again only when the browser dropped it.
class PageLink {
 public:
  explicit PageLink(std::unique_ptr<devtools::Connection> connection);
  ~PageLink();
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;

  // A session whose last request let its time-out pass, and that has not
  // answered it since, is stuck: it is not asked again until it has.
  devtools::Reply Call(const std::string& method, const json& params, const std::string& session,
                       int timeoutMs = kReadTimeoutMs);
  // Sends every request at once, then gathers the replies, in order.
  std::vector<devtools::Reply> CallAll(const std::vector<Request>& requests, int timeoutMs = kReadTimeoutMs);
  // A request sent now and waited for later with Finish (or let go of with
  // Drop); 0 when it was not sent (the host is gone, the session is stuck).
  int Start(const Request& request);
  devtools::Reply Finish(int id, const std::string& session, int timeoutMs = kReadTimeoutMs);
  void Drop(int id);
  // A request whose reply nobody needs.
  void Post(const std::string& method, const json& params, const std::string& session);
  bool Broken() const;  // the host is gone

  // A session on the target whose id is given (a page, or an out-of-process
  // frame).
  std::optional<std::string> Attach(const std::string& targetId, int timeoutMs = kReadTimeoutMs);
  // Our isolated world in a frame: in the session given when the frame lives
  // there, else in a session of the frame's own (an out-of-process frame).
  std::optional<FrameContext> OpenFrame(const std::string& session, const std::string& frameId,
                                        int timeoutMs = kReadTimeoutMs);
  // Worlds for several frames of one session, with as few waits as can be.
  std::vector<std::optional<FrameContext>> OpenFrames(const std::string& session,
                                                      const std::vector<std::string>& frameIds,
                                                      int timeoutMs = kReadTimeoutMs);
  // The frame's world once the browser said it is gone (the frame navigated).
  std::optional<FrameContext> Reopen(const FrameContext& frame, int timeoutMs = kReadTimeoutMs);
  // Page.enable, once per session.
  bool EnablePage(const std::string& session);
  bool PageEnabled(const std::string& session) const;
  // Requests sent ahead of the reader who will want them (what: the value
  // they read in the frame); let go of at the next lookup.
  void StartAhead(const FrameContext& frame, const std::string& what, const Request& request);
  int TakeAhead(const FrameContext& frame, const std::string& what);  // 0 when none
  // A string property read ahead, in slices when long.
  void StartAheadRead(const FrameContext& frame, const std::string& what);
  void DropAhead();
  // The page's views that the next readers of the cycle will want, asked for
  // while the first reads the page: they outlive the lookups between readers
  // for as long as the page's document has not changed, which our world
  // watches from the moment they are asked for. TakeAhead hands them out.
  void StartNextViews(const FrameContext& page);
  bool HasNextViews() const { return !next_.empty(); }
  // After a lookup: kept when the lookup found the page they were read from
  // and its document has not changed since; else let go of.
  void KeepNextViews(const FrameContext& found, bool unchanged);
  void DropNextViews();
  bool readNextViews = true;  // off for a caller that reads one view alone
  // The further slices of a long string, asked for together with the
  // request (head) that reads it; let go of with the head.
  struct Slices {
    json key;              // where our world keeps the string meanwhile
    std::vector<int> ids;  // slices 1, 2, ...
    std::string what;      // the value read, whose length is remembered
    FrameContext frame;    // whose world
  };
  long long NextSliceKey() { return nextSliceKey_++; }
  void AddSlices(int head, Slices slices);
  Slices TakeSlices(int head);
  // The length, in UTF-16 units, of the value the last read of it in the
  // frame's world gave, if it came in slices; else 0.
  long long ExpectedLength(const FrameContext& frame, const std::string& what) const;
  void RememberLength(const FrameContext& frame, const std::string& what, long long length);

  // The frame id of the frame that a document's world marked so.
  const std::string* FrameOfMark(const FrameContext& parent, long long mark) const;
  void RememberFrameMark(const FrameContext& parent, long long mark, const std::string& frameId);
  // The address whose served source a frame's last read gave.
  const std::string* SourceAddress(const std::string& frameId) const;
  void RememberSourceAddress(const std::string& frameId, const std::string& url);

 private:
  bool Stuck(const std::string& session);
  void Forget(const std::string& session);

  std::unique_ptr<devtools::Connection> connection_;
  std::map<std::string, std::string> sessions_;                         // target id to session id
  std::map<std::pair<std::string, std::string>, FrameContext> worlds_;  // (via, frame id)
  std::map<std::string, int> stuck_;                                    // session to the late request
  std::set<std::string> pageEnabled_;
  std::map<std::string, std::string> sourceAddresses_;                         // frame id to address
  std::map<std::tuple<std::string, int, long long>, std::string> frameMarks_;  // (session, world, mark)
  std::map<std::tuple<std::string, int, std::string>, int> ahead_;  // (session, world, what) to request
  std::map<std::tuple<std::string, int, std::string>, int> next_;   // the same, across lookups
  long long nextKey_ = 1LL << 40;  // keys of element lists kept ahead, apart from the page's own
  std::pair<FrameContext, long long> nextList_;  // the list kept ahead: its world and key
  std::map<int, Slices> slices_;                 // by head request
  long long nextSliceKey_ = 1;
  std::map<std::tuple<std::string, int, std::string>, long long> lengths_;  // (session, world, what)

 public:
  // The body property the current reader reads ("outerText", ...).
  std::string bodyRead;
  // The page the last lookup found, and the tab title it was found by.
  std::string lastTitle;
  FrameContext lastPage;
};

// Finds the page that a browser window shows: the page target whose title is
// the window title less the browser's " - Name" suffix; among several, the one
// in a browser window of the same bounds (asked for only then), then a visible
// one. The page's main frame, unless the page answered nothing within timeoutMs.
std::optional<FrameContext> FindPage(PageLink& link, const std::string& windowTitle,
                                     const std::function<bool(Geometry*)>& geometryOf, int timeoutMs);

// The document of the page's main frame, asked for riid.
HRESULT NewPageDocument(const std::shared_ptr<PageLink>& link, const FrameContext& top, REFIID riid,
                        void** ppv);

}  // namespace live
