// Reading values in our isolated world of a frame: one evaluation, a world
// opened again when the browser dropped it, and long strings in slices.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/pages/PageLink.h"
#include "linux/pages/Trace.h"
#include "platform/WinApi.h"

namespace live {

using Clock = std::chrono::steady_clock;

// What views read ahead are kept under (besides "document.body.<property>").
inline constexpr char kBody[] = "document.body";
inline constexpr char kMarks[] = "frames";
inline constexpr char kAll[] = "all";
inline constexpr char kRootMarkup[] = "root markup";  // of the first element, as the list gives it
inline std::string SourceWhat(const std::string& address) { return "source " + address; }
// The document as the browser serialises it: its saved form when the served
// source is not held.
inline constexpr char kSerialised[] =
    "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "
    "document.documentElement.outerHTML";

// A whole number however the protocol encoded it: a browser speaking CBOR
// hands JavaScript numbers over as doubles.
std::optional<long long> Whole(const json& value);
// Milliseconds left until deadline, at least 1.
int Left(Clock::time_point deadline);

// What runs in a frame's world: an expression, or a function with the values
// to call it with. A function's text is the same from call to call, and the
// page compiles it once; an expression with the values written into it is a
// new text each time, compiled again each time.
struct Script {
  Script(std::string expression) : text(std::move(expression)) {}
  Script(const char* expression) : text(expression) {}
  Script(std::string function, json arguments) : text(std::move(function)), arguments(std::move(arguments)) {}

  std::string text;
  json arguments;  // null for an expression, else the values, in order
};

// Evaluates in the frame's world, and once more in a new world when the
// browser dropped the old one; frame then names the new world.
std::optional<json> Evaluate(PageLink& link, FrameContext& frame, const Script& script, bool byValue,
                             int timeoutMs = kReadTimeoutMs, const char* group = nullptr);
std::optional<std::string> ObjectId(const std::optional<json>& remote);
// A request whose reply nobody needs, in the frame's world.
void PostEvaluation(PageLink& link, const FrameContext& frame, const std::string& expression);

// A string property (what: an expression), as text that JSON can carry.
std::string ReadExpression(const std::string& what);
// A script with its STAMP() calls filled in.
std::string WithStamp(const std::string& script);
// How a view read again may be used again (kReadKept): a document's markup
// (the serialised document's too) while its tree keeps its stamp, its
// rendered text when it came out the same.
enum class Reuse { kNone, kWatched, kCompared };
Reuse ReuseOf(const std::string& what);
// Every element kept in our world (under key when one is given), their tag
// names, and the root elements' markup, sliced when long; {same: known} when
// the list read under that token is still the document's.
// reader: the link's key when it keeps views, else empty.
Script KeepAllScript(long long sliceAbove, std::optional<long long> key = std::nullopt,
                     const std::string& reader = {}, long long known = 0);
// The frame marks of a document's frames.
Script FrameMarksScript();
Request FramesRequest(PageLink& link, const FrameContext& frame);

// Lets go of a list that KeepAllScript left in a frame's world.
void ForgetList(PageLink& link, const FrameContext& frame, long long key);
// A list kept in a frame's world, let go of with its last reader.
struct Kept {
  Kept(std::shared_ptr<PageLink> link, FrameContext frame, long long key)
      : link(std::move(link)), frame(std::move(frame)), key(key) {}
  ~Kept() { ForgetList(*link, frame, key); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  std::shared_ptr<PageLink> link;
  FrameContext frame;
  long long key;
};

// Text as the reads hand it over, as UTF-16 and as BSTRs.
std::optional<KeptText> TextOf(const std::optional<json>& remote);
HRESULT ToBstr(std::u16string_view text, BSTR* out);
HRESULT ToBstr(const std::optional<KeptText>& text, BSTR* out);
// A kept text as a BSTR, lent rather than copied (LendBstr).
HRESULT ToBstr(std::shared_ptr<const KeptText> text, BSTR* out);
HRESULT Utf8ToBstr(const std::string& text, BSTR* out);
HRESULT ResultToBstr(const std::optional<json>& remote, BSTR* out);

// Lets go of a string kept for its slices, for a reader that will not finish it.
void ForgetSliced(PageLink& link, const FrameContext& frame, const json& key);
Request SliceRequest(PageLink& link, const FrameContext& frame, const json& key, long long i);

// A string that was read in slices: the value the head gave, with the ids of
// the requests for its further slices (slice i at ids[i - 1]).
struct SlicedText {
  json* value = nullptr;
  std::vector<int> ids;
  long long count = 0;  // slices in all, the head's included

  static bool Is(const json& value) { return value.is_object() && value.contains("key"); }
  // Asks for the slices not asked for yet; lets go of those past the end.
  bool AskRest(PageLink& link, const FrameContext& frame);
  // The whole text as the reads hand it over, once AskRest was: each slice
  // converted as it comes, between the waits for the next ones.
  std::optional<KeptText> GatherText(PageLink& link, const FrameContext& frame);
  long long Length() const;
  const json& Fix() const { return (*value)["fix"]; }
  void DropFrom(PageLink& link, std::size_t from);
};

// Asks for a string property (what) in the frame's world, after the
// expression first when one is given (in which reader names the link's
// key); as many slices as the last read of it had are asked for at once,
// unless a copy kept from that read may be used again. With withMarks, the
// frame marks of the document's frames come in the same reply, and reading
// the text leaves them with the read-ahead (ReadAhead::TakeMarks). The head
// request's id, 0 when not sent.
int StartRead(PageLink& link, const FrameContext& frame, const std::string& what, const char* first = nullptr,
              bool withMarks = false);
// The string a request read: from StartRead (with its slices), or a plain
// read. *gone when the browser had dropped the world. A view used again is
// the very copy kept from its earlier read.
std::shared_ptr<const KeptText> FinishText(PageLink& link, int head, const FrameContext& frame, bool* gone);
HRESULT FinishRead(PageLink& link, int head, const FrameContext& frame, BSTR* out, bool* gone);

// A copy with a change a world handed over ({at, remove}, and the text
// inserted) made in it; none when the change does not fit the copy.
std::optional<KeptText> Changed(const KeptText& base, const json& change, std::u16string_view inserted);
// The same change made in text itself; false, and text as it was, when the
// change does not fit it.
bool ChangeInPlace(KeptText& text, const json& change, std::u16string_view inserted);
// base with the change: made in base itself when alone (nothing but its
// holder sees it, so a copy of megabytes is not made every cycle), else in a
// fresh copy; null, and base as it was, when the change does not fit.
std::shared_ptr<const KeptText> WithChange(const std::shared_ptr<const KeptText>& base, bool alone,
                                           const json& change, std::u16string_view inserted);

}  // namespace live
