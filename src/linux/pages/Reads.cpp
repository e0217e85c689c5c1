#include "linux/pages/Reads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "linux/pages/PageScripts.h"
#include "linux/pages/Utf.h"
#include "platform/posix/HugePages.h"

namespace live {

using namespace scripts;

std::optional<long long> Whole(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<long long>(d)))
      return static_cast<long long>(d);
  }
  return std::nullopt;
}

int Left(Clock::time_point deadline) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 1 ? 1 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::optional<json> Evaluate(PageLink& link, FrameContext& frame, const Script& script, bool byValue,
                             int timeoutMs, const char* group) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int attempt = 0;; ++attempt) {
    const Request request = link.Evaluation(frame, script, byValue, group);
    const Reply reply = link.CallAll({request}, Left(deadline)).front();
    if (attempt == 0 && link.WorldGone(reply)) {
      Trace("world " + frame.uniqueId + " of frame " + frame.frameId + " gone: " + reply.error);
      if (auto again = link.Reopen(frame, Left(deadline))) {
        frame = std::move(*again);
        continue;
      }
    }
    return link.Result(reply);
  }
}

std::optional<std::string> ObjectId(const std::optional<json>& remote) {
  if (!remote) return std::nullopt;
  auto id = remote->find("objectId");
  if (id == remote->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

void PostEvaluation(PageLink& link, const FrameContext& frame, const std::string& expression) {
  if (link.Broken() || frame.uniqueId.empty()) return;
  link.Post(link.Evaluation(frame, Script(expression), true));
}

void ForgetList(PageLink& link, const FrameContext& frame, long long key) {
  PostEvaluation(link, frame, "tarnwickKept.lists.delete(" + std::to_string(key) + ")");
}

// UTF-8 text as a BSTR, through a buffer that is never cleared first:
// megabytes of text are copied as few times as can be.
HRESULT Utf8ToBstr(const std::string& text, BSTR* out) {
  if (text.size() > 0x7ffffff0u / sizeof(char16_t)) return E_OUTOFMEMORY;
  std::unique_ptr<char16_t[]> units(new (std::nothrow) char16_t[text.size() + 1]);
  if (!units) return E_OUTOFMEMORY;
  const std::size_t count = Utf8ToUtf16(text, units.get());
  *out = SysAllocStringLen(units.get(), UINT(count));
  return *out || count == 0 ? S_OK : E_OUTOFMEMORY;
}

// Puts back the lone surrogates that crossed as U+FFFD (kEncodeString's
// "fix": position, unit, ...); false when the list is malformed.
bool PutBackLoneSurrogates(const json& fix, KeptText& text) {
  if (!fix.is_array()) return false;
  for (std::size_t i = 0; i + 1 < fix.size(); i += 2) {
    const auto at = Whole(fix[i]), unit = Whole(fix[i + 1]);
    if (!at || !unit || *at < 0 || *unit < 0xD800 || *unit > 0xDFFF) return false;
    if (std::size_t(*at) < text.size()) text[std::size_t(*at)] = char16_t(*unit);
  }
  return true;
}

// The text of a by-value result made by kEncodeString.
std::optional<KeptText> TextOf(const std::optional<json>& remote) {
  if (!remote) return std::nullopt;
  auto value = remote->find("value");
  if (value == remote->end()) return std::nullopt;
  if (value->is_string()) return Utf8ToUtf16<KeptText>(value->get_ref<const std::string&>());
  if (!value->is_object() || !value->contains("text") || !(*value)["text"].is_string()) return std::nullopt;
  KeptText text = Utf8ToUtf16<KeptText>((*value)["text"].get_ref<const std::string&>());
  if (!PutBackLoneSurrogates((*value)["fix"], text)) return std::nullopt;
  return text;
}

HRESULT ToBstr(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBstr(const std::optional<KeptText>& text, BSTR* out) {
  return text ? ToBstr(std::u16string_view(*text), out) : E_FAIL;
}

HRESULT ToBstr(std::shared_ptr<const KeptText> text, BSTR* out) {
  if (!text) return E_FAIL;
  const bool empty = text->empty();
  *out = LendBstr(std::move(text));
  return *out || empty ? S_OK : E_OUTOFMEMORY;
}

// A by-value result made by kEncodeString, as a BSTR. A plain string (the
// usual case) goes from UTF-8 into a buffer that is never cleared first, then
// once into the BSTR: megabytes of text are copied as few times as can be.
HRESULT ResultToBstr(const std::optional<json>& remote, BSTR* out) {
  const json* value = nullptr;
  if (remote) {
    const auto found = remote->find("value");
    if (found != remote->end()) value = &*found;
  }
  if (!value || !value->is_string()) return ToBstr(TextOf(remote), out);
  return Utf8ToBstr(value->get_ref<const std::string&>(), out);
}

// A string property, as kEncodeString hands it over.
std::string ReadExpression(const std::string& what) {
  return std::string("(") + kEncodeString + ")('' + " + what + ")";
}

std::string WithStamp(const std::string& script) {
  static const std::pair<std::string, std::string> calls[] = {
      {"STAMP()", std::string("(") + kTreeStamp + ")()"},
      {"PARTS()", std::string("(") + kParts + ")()"},
      {"DIFFER(", std::string("(") + kDiffer + ")("},
      {"CHANGE(", std::string("(") + kChange + ")("},
      {"VIEWS_OF(", std::string("(") + kViewsOf + ")("}};
  std::string out = script;
  for (const auto& [name, call] : calls) {
    std::string filled;
    filled.reserve(out.size() + 2 * call.size());
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(name, from)) != std::string::npos; from = at + name.size())
      filled.append(out, from, at - from).append(call);
    out = filled.append(out, from);
  }
  return out;
}

Reuse ReuseOf(const std::string& what) {
  const std::string body = std::string(kBody) + ".";
  if (what == kSerialised) return Reuse::kWatched;
  if (what.rfind(body, 0) != 0) return Reuse::kNone;
  return what == body + "outerText" ? Reuse::kCompared : Reuse::kWatched;
}

// The element list kept in our world, under key when one is given; the root
// elements' markup comes sliced when long.
Script KeepAllScript(long long sliceAbove, std::optional<long long> key, const std::string& reader,
                     long long known) {
  return {WithStamp(std::string("(key, reader, known) => (") + kKeepAll + ")((text, at) => (" + kReadSliced +
                    ")(" + kEncodeString + ", text, at, " + std::to_string(kSliceUnits) + ", " +
                    std::to_string(sliceAbove) + "), key ?? undefined, reader, known)"),
          json::array({key ? json(*key) : json(), reader.empty() ? json() : json(reader), known})};
}

// Lets go of a string kReadSliced kept, for a reader that will not finish it.
void ForgetSliced(PageLink& link, const FrameContext& frame, const json& key) {
  PostEvaluation(link, frame, "globalThis.tarnwickSlices && tarnwickSlices.delete(" + key.dump() + ")");
}

// A key of our world's slice store, as the expression that names it.
// A function, not an expression: its text crosses once per world.
Script FrameMarksScript() { return {std::string("() => ") + kFrameMarks, json::array()}; }

Request FramesRequest(PageLink& link, const FrameContext& frame) {
  return link.Evaluation(frame, FrameMarksScript(), true);
}

Request SliceRequest(PageLink& link, const FrameContext& frame, const json& key, long long i) {
  static const std::string slice =
      std::string("(key, i) => (") + kSlice + ")(key, i, " + std::to_string(kSliceUnits) + ")";
  return link.Evaluation(frame, Script(slice, json::array({key, i})), true);
}

bool SlicedText::AskRest(PageLink& link, const FrameContext& frame) {
  const auto length = Whole((*value)["length"]);
  if (!length || *length <= 0 || !(*value)["head"].is_string() || !(*value)["fix"].is_array()) {
    DropFrom(link, 0);
    return false;
  }
  count = (*length + kSliceUnits - 1) / kSliceUnits;
  while (static_cast<long long>(ids.size()) + 1 < count)
    ids.push_back(
        link.Start(SliceRequest(link, frame, (*value)["key"], static_cast<long long>(ids.size()) + 1)));
  DropFrom(link, std::size_t(count - 1));
  return true;
}
std::optional<KeptText> SlicedText::GatherText(PageLink& link, const FrameContext& frame) {
  KeptText text;
  hugepages::Reserve(text, std::size_t(std::max(Length(), 0LL)) + 1);
  // Converted in place while the reserved room takes the slice's bytes: a
  // slice of wider characters near the end would otherwise double the whole.
  const auto append = [&text](const std::string& utf8) {
    const std::size_t at = text.size();
    if (at + utf8.size() <= text.capacity()) {
      text.resize(at + utf8.size());
      text.resize(at + Utf8ToUtf16(utf8, text.data() + at));
      return;
    }
    text += Utf8ToUtf16<KeptText>(utf8);
  };
  append((*value)["head"].get_ref<const std::string&>());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Reply part = ids[i] ? link.Finish(ids[i], frame.session) : Reply{};
    const auto remote = link.Result(part);
    const auto found = remote ? remote->find("value") : json::const_iterator();
    if (!remote || found == remote->end() || !found->is_string()) {
      DropFrom(link, i + 1);
      ForgetSliced(link, frame, (*value)["key"]);
      return std::nullopt;
    }
    append(found->get_ref<const std::string&>());
  }
  ids.clear();
  if (!PutBackLoneSurrogates(Fix(), text)) return std::nullopt;
  return text;
}

long long SlicedText::Length() const { return Whole((*value)["length"]).value_or(0); }

void SlicedText::DropFrom(PageLink& link, std::size_t from) {
  for (std::size_t i = from; i < ids.size(); ++i) link.Drop(ids[i]);
  ids.resize(std::min(from, ids.size()));
}

namespace {

// The markup kept in parts (kParts) that stands for a view, as a function
// that gives its pieces (null when the parts have none); "null" for a view
// that is not markup kept so.
std::string KeptPieces(const std::string& what) {
  const char* view = what == std::string(kBody) + ".innerHTML" ? "body"
                     : what == kSerialised                     ? "document"
                                                               : nullptr;
  return view ? std::string("() => (PARTS() || {pieces: () => null}).pieces('") + view + "')" : "null";
}

}  // namespace

int StartRead(PageLink& link, const FrameContext& frame, const std::string& what, const char* first,
              bool withMarks) {
  const long long key = link.NextSliceKey();
  const Reuse reuse = link.keepViews ? ReuseOf(what) : Reuse::kNone;
  const KeptView* kept = reuse == Reuse::kNone ? nullptr : link.State().View(frame, what);
  // The values that change from read to read are the function's arguments.
  const std::string sliced = std::string("(") + kReadSliced + ")(" + kEncodeString + ", " +
                             (reuse == Reuse::kNone ? "'' + " + what : std::string("text")) + ", key, " +
                             std::to_string(kSliceUnits) + ", " + std::to_string(link.SliceAbove()) + ")";
  const std::string read = reuse == Reuse::kNone
                               ? sliced
                               : std::string("(") + kReadKept + ")(() => '' + " + what + ", reader, " +
                                     json(what).dump() + ", known, " +
                                     (reuse == Reuse::kWatched ? "true" : "false") + ", (text) => " + sliced +
                                     ", " + KeptPieces(what) + ")";
  std::string body = "(" + (first ? std::string(first) + ", " : std::string()) + read + ")";
  if (withMarks) body = "[" + body + ", " + kFrameMarks + "]";
  const Script script(WithStamp("(key, reader, known) => " + body),
                      json::array({key, link.ReaderKey(), kept && kept->text ? kept->token : 0}));
  const int head = link.Start(link.Evaluation(frame, script, true));
  if (!head) return 0;
  PageLink::Slices slices{key,
                          {},
                          what,
                          frame,
                          reuse != Reuse::kNone,
                          kept ? kept->text : nullptr,
                          kept && kept->text ? kept->token : 0,
                          withMarks};
  // A copy that may be used again is the likely answer: no slices for it.
  const long long expected = slices.known ? 0 : link.State().ExpectedLength(frame, what);
  for (long long i = 1; i * kSliceUnits < expected; ++i)
    slices.ids.push_back(link.Start(SliceRequest(link, frame, key, i)));
  link.AddSlices(head, std::move(slices));
  return head;
}

namespace {

// The text a read handed over, as UTF-16: the value kReadSliced made, its
// further slices asked for and gathered.
std::optional<KeptText> TextRead(PageLink& link, const FrameContext& frame, json* value, std::vector<int> ids,
                                 const std::string& what) {
  SlicedText sliced{value, std::move(ids)};
  if (!value || !SlicedText::Is(*value)) {
    sliced.DropFrom(link, 0);
    if (!what.empty()) link.State().RememberLength(frame, what, 0);
    return value ? TextOf(json{{"value", std::move(*value)}}) : std::nullopt;
  }
  if (!sliced.AskRest(link, frame)) return std::nullopt;
  std::optional<KeptText> text = sliced.GatherText(link, frame);
  if (text) link.State().RememberLength(frame, what, sliced.Length());
  return text;
}

}  // namespace

std::shared_ptr<const KeptText> FinishText(PageLink& link, int head, const FrameContext& frame, bool* gone) {
  PageLink::Slices slices = link.TakeSlices(head);
  const Reply reply = link.Finish(head, frame.session);
  *gone = link.WorldGone(reply);
  std::optional<json> remote = link.Result(reply);
  json* value = nullptr;
  if (remote) {
    const auto found = remote->find("value");
    if (found != remote->end()) value = &*found;
  }
  if (slices.withMarks) {
    // [the read, the frame marks]: the marks wait for the walk's next step.
    if (value && value->is_array() && value->size() == 2) {
      link.Ahead().KeepMarks(frame, std::move((*value)[1]));
      value = &(*value)[0];
    } else {
      value = nullptr;
    }
  }
  // Not made const: a copy only the state and this read hold may take its
  // next change in place (below).
  const auto shared = [](std::optional<KeptText>&& text) -> std::shared_ptr<const KeptText> {
    return text ? std::make_shared<KeptText>(std::move(*text)) : nullptr;
  };
  if (!slices.reusable) {
    auto text =
        shared(TextRead(link, frame, value, std::move(slices.ids), *gone ? std::string() : slices.what));
    link.LetWindowRun();
    return text;
  }

  // {same: token} or {token, value}.
  if (!value || !value->is_object()) {
    for (int id : slices.ids) link.Drop(id);
    return nullptr;
  }
  if (const auto same = value->find("same"); same != value->end()) {
    for (int id : slices.ids) link.Drop(id);
    if (slices.known && Whole(*same) == slices.knownToken) {
      Trace(slices.what + " in world " + frame.uniqueId + ": the same as read before");
      if (slices.what == std::string(kBody) + ".innerHTML") link.Ahead().NoteStill(frame);
      return slices.known;
    }
    // Not the copy we hold: read it plainly.
    FrameContext world = frame;
    return shared(TextOf(Evaluate(link, world, ReadExpression(slices.what), true)));
  }
  const auto token = Whole(value->value("token", json()));
  json* read = value->contains("value") ? &(*value)["value"] : nullptr;
  std::shared_ptr<const KeptText> text;
  if (value->contains("at")) {
    // The change against our copy.
    std::optional<KeptText> inserted = TextRead(link, frame, read, std::move(slices.ids), std::string());
    if (inserted && slices.known) {
      // Held by the state and this read alone, the change is made in it: the
      // state has it under the world's new token below.
      const KeptView* held = link.State().View(frame, slices.what);
      const bool alone = slices.known.use_count() == 2 && held && held->text == slices.known;
      text = WithChange(slices.known, alone, *value, *inserted);
    }
    if (!text) {
      Trace(slices.what + " in world " + frame.uniqueId + ": a change that does not apply to our copy");
      FrameContext world = frame;
      return shared(TextOf(Evaluate(link, world, ReadExpression(slices.what), true)));
    }
    Trace(slices.what + " in world " + frame.uniqueId + ": " + std::to_string(inserted->size()) +
          " units changed at " + value->value("at", json()).dump());
    link.State().RememberLength(
        frame, slices.what,
        static_cast<long long>(text->size()) > link.SliceAbove() ? static_cast<long long>(text->size()) : 0);
  } else {
    text = shared(TextRead(link, frame, read, std::move(slices.ids), slices.what));
  }
  if (!text) return nullptr;
  KeptView view;
  view.token = token.value_or(0);
  view.text = text;
  link.State().RememberView(frame, slices.what, std::move(view));
  link.LetWindowRun();
  return text;
}

std::optional<KeptText> Changed(const KeptText& base, const json& change, std::u16string_view inserted) {
  const auto at = Whole(change.value("at", json())), remove = Whole(change.value("remove", json()));
  if (!at || !remove || *at < 0 || *remove < 0 || std::size_t(*at) > base.size() ||
      std::size_t(*remove) > base.size() - std::size_t(*at))
    return std::nullopt;
  const std::size_t kept = std::size_t(*at) + std::size_t(*remove);
  KeptText text;
  hugepages::Reserve(text, base.size() - std::size_t(*remove) + inserted.size() + 1);
  text.append(base, 0, std::size_t(*at)).append(inserted).append(base, kept, KeptText::npos);
  return text;
}

std::shared_ptr<const KeptText> WithChange(const std::shared_ptr<const KeptText>& base, bool alone,
                                           const json& change, std::u16string_view inserted) {
  if (!alone) {
    auto made = Changed(*base, change, inserted);
    return made ? std::make_shared<const KeptText>(std::move(*made)) : nullptr;
  }
  return ChangeInPlace(const_cast<KeptText&>(*base), change, inserted) ? base : nullptr;
}

bool ChangeInPlace(KeptText& text, const json& change, std::u16string_view inserted) {
  const auto at = Whole(change.value("at", json())), remove = Whole(change.value("remove", json()));
  if (!at || !remove || *at < 0 || *remove < 0 || std::size_t(*at) > text.size() ||
      std::size_t(*remove) > text.size() - std::size_t(*at))
    return false;
  text.replace(std::size_t(*at), std::size_t(*remove), inserted);
  return true;
}

HRESULT FinishRead(PageLink& link, int head, const FrameContext& frame, BSTR* out, bool* gone) {
  return ToBstr(FinishText(link, head, frame, gone), out);
}

}  // namespace live
