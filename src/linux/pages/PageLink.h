// The link to one browser host, kept open across lookups, in whichever
// protocol the browser speaks: requests and their time-outs, sessions that
// stopped answering, our functions sent once per world, and the slices of
// long strings. The sessions and worlds themselves are the protocol's to make;
// what the link keeps between reads lives in BrowserState, fed by the
// browser's events.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/pages/BrowserState.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Protocol.h"
#include "linux/pages/ReadAhead.h"

namespace live {

// How long one read of a page may take. Large pages move tens of megabytes
// through the protocol, so this is generous; a page that lets it pass is not
// asked again through the same link.
constexpr int kReadTimeoutMs = 10000;

class PageLink {
 public:
  explicit PageLink(std::unique_ptr<Protocol> protocol);
  ~PageLink();
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;

  // A session whose last request let its time-out pass, and that has not
  // answered it since, is stuck: it is not asked again until it has.
  Reply Call(const std::string& method, const json& params, const std::string& session,
             int timeoutMs = kReadTimeoutMs);
  // Sends every request at once, then gathers the replies, in order.
  std::vector<Reply> CallAll(const std::vector<Request>& requests, int timeoutMs = kReadTimeoutMs);
  // A request sent now and waited for later with Finish (or let go of with
  // Drop); 0 when it was not sent (the host is gone, the session is stuck).
  int Start(const Request& request);
  Reply Finish(int id, const std::string& session, int timeoutMs = kReadTimeoutMs);
  void Drop(int id);
  // A request whose reply nobody needs.
  void Post(const std::string& method, const json& params, const std::string& session);
  void Post(const Request& request);
  bool Broken() const;  // the host is gone
  // The session let a request's time-out pass and has not answered it yet.
  bool Stuck(const std::string& session);
  // Takes in the events that have arrived, so that the state is current.
  void Catch();
  // Grows with every request sent and every event heard: the same count
  // means nothing was asked or told in between.
  long long Traffic() const { return heard_ + (protocol_ ? protocol_->Sent() : 0); }
  // The traffic when the last lookup found its page.
  long long foundAt = -1;
  // Long work on a large answer (megabytes converted or copied) lets the
  // window run between its steps, as a wait does.
  void LetWindowRun();

  // A session on the target whose id is given (a page, or an out-of-process
  // frame), with the browser telling it of its contexts and frames.
  std::optional<std::string> Attach(const std::string& targetId, int timeoutMs = kReadTimeoutMs);
  // Our isolated world in a frame: in the session given when the frame lives
  // there, else in a session of the frame's own (an out-of-process frame).
  std::optional<FrameContext> OpenFrame(const std::string& session, const std::string& frameId,
                                        int timeoutMs = kReadTimeoutMs);
  // Worlds for several frames of one session, with as few waits as can be.
  std::vector<std::optional<FrameContext>> OpenFrames(const std::string& session,
                                                      const std::vector<std::string>& frameIds,
                                                      int timeoutMs = kReadTimeoutMs);
  // The frame's world once the browser said the old one is gone.
  std::optional<FrameContext> Reopen(const FrameContext& frame, int timeoutMs = kReadTimeoutMs);

  // The further slices of a long string, asked for together with the
  // request (head) that reads it; let go of with the head.
  struct Slices {
    json key;              // where our world keeps the string meanwhile
    std::vector<int> ids;  // slices 1, 2, ...
    std::string what;      // the value read, whose length is remembered
    FrameContext frame;    // whose world
    // A view the world may answer {same: token} for: the reader's copy, and
    // the token it came with.
    bool reusable = false;
    std::shared_ptr<const KeptText> known;
    long long knownToken = 0;
    bool withMarks = false;  // the reply is [the read, the frame's marks]
  };
  long long NextSliceKey() { return nextSliceKey_++; }
  void AddSlices(int head, Slices slices);
  Slices TakeSlices(int head);

  // This link's name in the worlds it reads in, which other programs' links
  // may read in too.
  const std::string& ReaderKey() const { return readerKey_; }
  BrowserState& State() { return state_; }
  // How the browser is spoken to (null when there is no browser).
  Protocol* Speaks() const { return protocol_.get(); }
  // A call in a frame's world, and what its answer says, in the protocol's words.
  Request Evaluation(const FrameContext& frame, const Script& script, bool byValue,
                     const char* group = nullptr) const;
  std::optional<json> Result(const Reply& reply) const;
  bool WorldGone(const Reply& reply) const;
  long long SliceAbove() const { return protocol_ ? protocol_->SliceAbove() : scripts::kSliceAbove; }
  ReadAhead& Ahead() { return ahead_; }
  bool readNextViews = true;  // off for a caller that reads one view alone
  // Views read are kept to be used again by the next cycle; off for a caller
  // that reads once.
  bool keepViews = true;

 private:
  std::unique_ptr<Protocol> protocol_;
  BrowserState state_;
  ReadAhead ahead_;
  std::map<std::string, int> stuck_;  // session to the late request
  std::map<int, Slices> slices_;      // by head request
  long long nextSliceKey_ = 1;
  long long heard_ = 0;  // events
  std::string readerKey_;
};

}  // namespace live
