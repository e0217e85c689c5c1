// Firefox's pages read straight over one connection to the browser host, for
// the tests: the tabs and their titles, a function called in a frame's
// sandbox, the frame an iframe element shows, the bytes a document was
// served as. It pins down what Firefox does, which the page access
// (BidiProtocol, behind PageLink's bookkeeping) relies on. Synchronous, as
// the connection is: every wait is bounded by the caller's time-out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Bidi.h"
#include "PageState.h"

namespace bidi {

// Our sandbox's name: what a page script can reach is not in it.
constexpr char kSandbox[] = "tarnwick";

// The title of the Firefox window that shows a page with this document.title.
std::string FirefoxWindowTitle(const std::string& pageTitle);

// Where one read runs: a frame's browsing context and, once the first call
// there has answered, our sandbox's realm in its document. Later calls go to
// that realm, so that a read that outlives its document fails instead of
// going on in the next one. A new read takes a new World.
struct World {
  std::string context;
  std::string realm;
};

struct CallResult {
  enum class Kind { kValue, kWorldGone, kError, kTimeout };
  Kind kind = Kind::kError;
  nlohmann::json value;  // plain JSON (Values.h), when a value
  std::string error;     // why not, otherwise
  bool ok() const { return kind == Kind::kValue; }
};

// Whether Firefox's error code means the realm or its context went: the call
// did not run, or ran in a document that is no more.
bool WorldGone(const std::string& code);

struct Tab {
  std::string context;
  std::string title;  // document.title as our sandbox reads it
  std::string url;
  std::string clientWindow;
  bool visible = false;   // the selected tab of its window
  bool answered = false;  // the title was read; else why says why not
  std::string why;
};

struct Source {
  enum class Kind { kBytes, kNoData, kError };
  Kind kind = Kind::kError;
  std::string bytes;  // as served, decompressed
  std::string error;  // for kNoData too: the caller serialises the document instead
};

class PageAccess {
 public:
  // A call begun and not yet finished. Holds the World it runs in, which
  // must outlive it. Finish or Drop every call begun: the connection keeps
  // an answer until one of them takes it.
  class Pending {
   public:
    Pending() = default;

   private:
    friend class PageAccess;
    int id = 0;
    World* world = nullptr;
    std::string realm;  // the realm it was sent to; empty when sent by context
    uint64_t generation = 0;
    CallResult early;  // the answer when it was never sent
  };

  // Takes the connection's events for itself, until it goes.
  explicit PageAccess(Connection& connection);
  ~PageAccess();
  PageAccess(const PageAccess&) = delete;
  PageAccess& operator=(const PageAccess&) = delete;

  // Subscribes to what the state needs, then takes the tree as it is.
  bool Start(int timeoutMs, std::string* error);
  // browsingContext.getTree again: which tabs there are, and their frames.
  bool Refresh(int timeoutMs, std::string* error);
  // Takes in the events that came, waiting at most timeoutMs for more.
  void Pump(int timeoutMs) { connection_.Pump(timeoutMs); }
  const PageState& state() const { return state_; }

  // Every tab with its title, all asked at once and waited for together.
  bool Tabs(int timeoutMs, std::vector<Tab>* tabs, std::string* error);

  // Our function (its source text) called with plain JSON arguments in the
  // world's sandbox; awaited when it gives a promise.
  Pending Begin(World* world, const std::string& function,
                const nlohmann::json& arguments = nlohmann::json::array());
  CallResult Finish(Pending* call, int timeoutMs);
  void Drop(Pending* call);
  CallResult Call(World* world, const std::string& function, const nlohmann::json& arguments, int timeoutMs);

  // The bytes the context's current document was served as.
  Source ServedSource(const std::string& context, int timeoutMs);

 private:
  Connection& connection_;
  PageState state_;
};

}  // namespace bidi
