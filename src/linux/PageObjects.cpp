#include "linux/PageObjects.h"

#include <errno.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "linux/Utf.h"

namespace live {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kWorldName[] = "tarnwick";

// A string computed in the document, as JSON can carry it: JSON cannot carry
// a lone surrogate, so each one crosses as U+FFFD with its position and value
// beside the text.
constexpr char kEncodeString[] = R"((text) => {
  // isWellFormed scans a megabyte in about a millisecond, the pattern in ten.
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  if (text.isWellFormed ? text.isWellFormed() : !lone.test(text)) return text;
  const fix = [];
  return {text: text.replace(lone, (m, at) => { fix.push(at, m.charCodeAt(0)); return '\ufffd'; }), fix};
})";

// Every element of the document kept in our world (which page scripts cannot
// reach) under a key, until the reader lets go; their tag names come along,
// and the markup of the root elements (tag "html" in any ASCII case), which
// is what a reader of the whole list goes on to read.
constexpr char kKeepAll[] = R"((read, key) => {
  const kept = globalThis.tarnwickKept || (globalThis.tarnwickKept = {next: 0, lists: new Map()});
  const all = Array.from(document.getElementsByTagName('*'));
  if (key === undefined) key = kept.next++;
  kept.lists.set(key, all);
  const roots = [];
  all.forEach((e, i) => { if (/^html$/i.test(e.tagName)) roots.push(i, read('' + e.outerHTML, 'r' + key + '.' + i)); });
  return [key, all.map((e) => e.tagName), roots];
})";

// Watches the document for any change from now on, as views read ahead of
// their readers are good only while it has none. The content of a template
// is a document of its own that no watch of this one sees: a document with
// templates counts as changed.
constexpr char kWatchStart[] = R"((() => {
  const w = globalThis.tarnwickWatch || (globalThis.tarnwickWatch = {});
  if (w.o) w.o.disconnect();
  w.changed = document.getElementsByTagName('template').length > 0;
  w.o = new MutationObserver(() => { w.changed = true; w.o.disconnect(); });
  w.o.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
})())";

// The lookup's question to the page it found last time, with whether its
// document changed since the watch began (a page never watched has).
constexpr char kPingAndWatch[] = R"([document.visibilityState, (() => {
  const w = globalThis.tarnwickWatch;
  if (!w || !w.o) return true;
  if (w.o.takeRecords().length) { w.changed = true; w.o.disconnect(); }
  return w.changed;
})()])";

// A mark for each frame of window.frames, in its index order: the same mark
// for as long as the frame is the same (its window stays the one object
// through the frame's navigations), kept in our world.
constexpr char kFrameMarks[] = R"((() => {
  const marks = globalThis.tarnwickFrameMarks || (globalThis.tarnwickFrameMarks = {next: 1, of: new WeakMap()});
  const found = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    let mark = marks.of.get(w);
    if (!mark) marks.of.set(w, mark = marks.next++);
    found.push(mark);
  }
  return found;
})())";

// The element that holds each frame of window.frames, in its index order
// (which is the order frames were attached, not always document order).
constexpr char kFrameOwners[] = R"((() => {
  const owners = Array.from(document.querySelectorAll('iframe, frame, object, embed'));
  const found = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    found.push(owners.find((o) => { try { return o.contentWindow === w; } catch (e) { return false; } }) || null);
  }
  return found;
})())";

// A whole number however the protocol encoded it: a browser speaking CBOR
// hands JavaScript numbers over as doubles.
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

// A Runtime result: the RemoteObject, unless the call or the script failed.
std::optional<json> RemoteResult(const devtools::Reply& reply) {
  if (!reply.ok || !reply.result.is_object() || reply.result.contains("exceptionDetails"))
    return std::nullopt;
  auto found = reply.result.find("result");
  if (found == reply.result.end() || !found->is_object()) return std::nullopt;
  return *found;
}

// The browser dropped the world (the frame navigated, or its document went).
bool ContextGone(const devtools::Reply& reply) {
  return !reply.ok && (reply.error.find("Cannot find context") != std::string::npos ||
                       reply.error.find("Execution context was destroyed") != std::string::npos);
}

Request Evaluation(const FrameContext& frame, const std::string& expression, bool byValue,
                   const char* group = nullptr) {
  json params = {{"expression", expression},
                 {"contextId", frame.contextId},
                 {"returnByValue", byValue},
                 {"silent", true}};
  if (group) params["objectGroup"] = group;
  return {"Runtime.evaluate", std::move(params), frame.session};
}

// Evaluates in the frame's world, and once more in a new world when the
// browser dropped the old one; frame then names the new world.
std::optional<json> Evaluate(PageLink& link, FrameContext& frame, const std::string& expression, bool byValue,
                             int timeoutMs = kReadTimeoutMs, const char* group = nullptr) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int attempt = 0;; ++attempt) {
    const Request request = Evaluation(frame, expression, byValue, group);
    const devtools::Reply reply = link.Call(request.method, request.params, request.session, Left(deadline));
    if (attempt == 0 && ContextGone(reply)) {
      if (auto again = link.Reopen(frame, Left(deadline))) {
        frame = std::move(*again);
        continue;
      }
    }
    return RemoteResult(reply);
  }
}

std::optional<std::string> ObjectId(const std::optional<json>& remote) {
  if (!remote) return std::nullopt;
  auto id = remote->find("objectId");
  if (id == remote->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Lets go of a list that kKeepAll left in a frame's world.
void ForgetList(PageLink& link, const FrameContext& frame, long long key) {
  if (link.Broken()) return;
  link.Post("Runtime.evaluate",
            {{"expression", "tarnwickKept.lists.delete(" + std::to_string(key) + ")"},
             {"contextId", frame.contextId}},
            frame.session);
}

// A list that kKeepAll left in a frame's world, let go of with its last reader.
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

// The text of a by-value result made by kEncodeString.
std::optional<std::u16string> TextOf(const std::optional<json>& remote) {
  if (!remote) return std::nullopt;
  auto value = remote->find("value");
  if (value == remote->end()) return std::nullopt;
  if (value->is_string()) return Utf8ToUtf16(value->get_ref<const std::string&>());
  if (!value->is_object() || !value->contains("text") || !(*value)["text"].is_string()) return std::nullopt;
  std::u16string text = Utf8ToUtf16((*value)["text"].get_ref<const std::string&>());
  const json& fix = (*value)["fix"];
  if (!fix.is_array()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < fix.size(); i += 2) {
    const auto at = Whole(fix[i]), unit = Whole(fix[i + 1]);
    if (!at || !unit || *at < 0 || *unit < 0xD800 || *unit > 0xDFFF) return std::nullopt;
    if (std::size_t(*at) < text.size()) text[std::size_t(*at)] = char16_t(*unit);
  }
  return text;
}

HRESULT ToBstr(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBstr(const std::optional<std::u16string>& text, BSTR* out) {
  return text ? ToBstr(*text, out) : E_FAIL;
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

// Long strings cross in slices: the browser makes one huge message far more
// slowly than many small ones (a megabyte of markup costs its renderer about
// three times the work as one message that it does as slices of 64 Ki).
// Up to 256 Ki units a string crosses whole: there a slice's request costs
// more than it saves.
constexpr long long kSliceUnits = 65536;
constexpr long long kSliceAbove = 262144;

// Reads a string as kEncodeString hands it over; one longer than above is
// kept in our world, and its first slice comes with its length. Slices end
// between the two halves of a surrogate pair never (the text is well formed).
constexpr char kReadSliced[] = R"((encode, text, key, size, above) => {
  const t = encode(text);
  const whole = typeof t === 'string' ? t : t.text;
  if (whole.length <= above) return t;
  const kept = globalThis.tarnwickSlices || (globalThis.tarnwickSlices = new Map());
  while (kept.size >= 64) kept.delete(kept.keys().next().value);
  kept.set(key, whole);
  const c = whole.charCodeAt(size - 1);
  const end = c >= 0xd800 && c < 0xdc00 ? size + 1 : size;
  return {key, length: whole.length, head: whole.slice(0, end), fix: typeof t === 'string' ? [] : t.fix};
})";

// Slice i of a string kReadSliced kept; null when there is none. The last
// slice lets go of the string.
constexpr char kSlice[] = R"((key, i, size) => {
  const kept = globalThis.tarnwickSlices;
  const whole = kept && kept.get(key);
  if (whole === undefined) return null;
  const cut = (x) => {
    if (x >= whole.length) return whole.length;
    const c = whole.charCodeAt(x - 1);
    return c >= 0xd800 && c < 0xdc00 ? x + 1 : x;
  };
  if ((i + 1) * size >= whole.length) kept.delete(key);
  return whole.slice(cut(i * size), cut((i + 1) * size));
})";

// Encodes text in a document's character set; a character the set cannot
// hold becomes '?'. An unknown set gives UTF-8.
std::string Encode(const std::u16string& text, const std::string& charset) {
  if (charset.empty() || strcasecmp(charset.c_str(), "UTF-8") == 0) return Utf16ToUtf8(text);
  iconv_t cd = iconv_open(charset.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Utf16ToUtf8(text);
  std::string out(text.size() * 2 + 16, '\0');
  std::size_t used = 0;
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
  std::size_t inLeft = text.size() * 2;
  while (inLeft > 0) {
    char* dst = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    used = out.size() - outLeft;
    if (r != std::size_t(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (out.size() - used < 8) out.resize(out.size() * 2);
    out[used++] = '?';
    char16_t c;
    std::memcpy(&c, in, 2);
    const std::size_t skip = c >= 0xD800 && c <= 0xDBFF && inLeft >= 4 ? 4 : 2;
    in += std::min(skip, inLeft);
    inLeft -= std::min(skip, inLeft);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Close any shift state the encoding holds open.
  char* dst = out.data() + used;
  std::size_t outLeft = out.size() - used;
  if (outLeft >= 8) {
    iconv(cd, nullptr, nullptr, &dst, &outLeft);
    used = out.size() - outLeft;
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

// The same for text that is UTF-8 already: as it is, when the set is UTF-8.
std::string Encode(const std::string& utf8, const std::string& charset) {
  if (charset.empty() || strcasecmp(charset.c_str(), "UTF-8") == 0) return utf8;
  return Encode(Utf8ToUtf16(utf8), charset);
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// ---- Reference counting shared by the objects below.

template <class Primary, class... Others>
class ComObject : public Primary, public Others... {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

  template <class As>
  HRESULT Hand(As* self, void** ppv) {
    *ppv = static_cast<void*>(self);
    AddRef();
    return S_OK;
  }

 private:
  ULONG refs_ = 1;
};

template <class Object, class Interface, class... Args>
HRESULT Create(Interface** out, Args&&... args) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) Object(std::forward<Args>(args)...);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT NoInterface(void** ppv) {
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// The owner elements of a document's frames, let go of as a group once their
// frames are known.
constexpr char kFramesGroup[] = "tarnwick-frames";

Request FramesRequest(const FrameContext& frame) { return Evaluation(frame, kFrameMarks, true); }

constexpr char kBody[] = "document.body";
constexpr char kMarks[] = "frames";
constexpr char kAll[] = "all";
constexpr char kRootMarkup[] = "root markup";  // of the first element, as the list gives it

// What a read of the served source at an address is kept ahead under.
std::string SourceWhat(const std::string& address) { return "source " + address; }

bool SameWorld(const FrameContext& a, const FrameContext& b) {
  return a.contextId && a.session == b.session && a.contextId == b.contextId;
}

// A string property, as kEncodeString hands it over.
std::string ReadExpression(const std::string& what) {
  return std::string("(") + kEncodeString + ")('' + " + what + ")";
}

// The element list kept in our world, under key when one is given; the root
// elements' markup comes sliced when long.
std::string KeepAllExpression(std::optional<long long> key = std::nullopt) {
  return std::string("(") + kKeepAll + ")((text, at) => (" + kReadSliced + ")(" + kEncodeString +
         ", text, at, " + std::to_string(kSliceUnits) + ", " + std::to_string(kSliceAbove) + ")" +
         (key ? ", " + std::to_string(*key) : std::string()) + ")";
}

// Lets go of a string kReadSliced kept, for a reader that will not finish it.
void ForgetSliced(PageLink& link, const FrameContext& frame, const json& key) {
  if (link.Broken() || !frame.contextId) return;
  link.Post("Runtime.evaluate",
            {{"expression", "globalThis.tarnwickSlices && tarnwickSlices.delete(" + key.dump() + ")"},
             {"contextId", frame.contextId}},
            frame.session);
}

// A key of our world's slice store, as the expression that names it.
Request SliceRequest(const FrameContext& frame, const json& key, long long i) {
  return Evaluation(frame,
                    std::string("(") + kSlice + ")(" + key.dump() + ", " + std::to_string(i) + ", " +
                        std::to_string(kSliceUnits) + ")",
                    true);
}

// A string that kReadSliced read: the value it gave, with the ids of the
// requests for its further slices (slice i at ids[i - 1]). The slices not
// asked for yet are asked for now, those past its end let go of.
struct SlicedText {
  json* value = nullptr;
  std::vector<int> ids;
  long long count = 0;  // slices in all, the head's included

  static bool Is(const json& value) { return value.is_object() && value.contains("key"); }

  bool AskRest(PageLink& link, const FrameContext& frame) {
    const auto length = Whole((*value)["length"]);
    if (!length || *length <= 0 || !(*value)["head"].is_string() || !(*value)["fix"].is_array()) {
      DropFrom(link, 0);
      return false;
    }
    count = (*length + kSliceUnits - 1) / kSliceUnits;
    while (static_cast<long long>(ids.size()) + 1 < count)
      ids.push_back(link.Start(SliceRequest(frame, (*value)["key"], static_cast<long long>(ids.size()) + 1)));
    DropFrom(link, std::size_t(count - 1));
    return true;
  }
  // The whole text, in UTF-8, once AskRest was.
  std::optional<std::string> Gather(PageLink& link, const FrameContext& frame) {
    std::string text = std::move((*value)["head"].get_ref<std::string&>());
    text.reserve(text.size() * std::size_t(count));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const devtools::Reply part = ids[i] ? link.Finish(ids[i], frame.session) : devtools::Reply{};
      const auto remote = RemoteResult(part);
      const auto found = remote ? remote->find("value") : json::const_iterator();
      if (!remote || found == remote->end() || !found->is_string()) {
        DropFrom(link, i + 1);
        ForgetSliced(link, frame, (*value)["key"]);
        return std::nullopt;
      }
      text += found->get_ref<const std::string&>();
    }
    ids.clear();
    return text;
  }
  long long Length() const { return Whole((*value)["length"]).value_or(0); }
  const json& Fix() const { return (*value)["fix"]; }

  void DropFrom(PageLink& link, std::size_t from) {
    for (std::size_t i = from; i < ids.size(); ++i) link.Drop(ids[i]);
    ids.resize(std::min(from, ids.size()));
  }
};

// Asks for a string property (what) in the frame's world, after the
// expression first when one is given; as many slices as the last read of it
// had are asked for at once. The head request's id.
int StartRead(PageLink& link, const FrameContext& frame, const std::string& what,
              const char* first = nullptr) {
  const long long key = link.NextSliceKey();
  const int head = link.Start(
      Evaluation(frame,
                 std::string("(") + (first ? std::string(first) + ", " : std::string()) + "(" + kReadSliced +
                     ")(" + kEncodeString + ", '' + " + what + ", " + std::to_string(key) + ", " +
                     std::to_string(kSliceUnits) + ", " + std::to_string(kSliceAbove) + "))",
                 true));
  if (!head) return 0;
  PageLink::Slices slices{key, {}, what, frame};
  const long long expected = link.ExpectedLength(frame, what);
  for (long long i = 1; i * kSliceUnits < expected; ++i)
    slices.ids.push_back(link.Start(SliceRequest(frame, key, i)));
  link.AddSlices(head, std::move(slices));
  return head;
}

// The string a request read: from StartRead (with its slices), or a plain
// read by kEncodeString. *gone when the browser had dropped the world.
HRESULT FinishRead(PageLink& link, int head, const FrameContext& frame, BSTR* out, bool* gone) {
  PageLink::Slices slices = link.TakeSlices(head);
  const devtools::Reply reply = link.Finish(head, frame.session);
  *gone = ContextGone(reply);
  std::optional<json> remote = RemoteResult(reply);
  json* value = nullptr;
  if (remote) {
    const auto found = remote->find("value");
    if (found != remote->end()) value = &*found;
  }
  SlicedText sliced{value, std::move(slices.ids)};
  if (!value || !SlicedText::Is(*value)) {
    sliced.DropFrom(link, 0);
    if (!*gone && !slices.what.empty()) link.RememberLength(frame, slices.what, 0);
    return ResultToBstr(remote, out);
  }
  if (!sliced.AskRest(link, frame)) return E_FAIL;
  std::optional<std::string> text = sliced.Gather(link, frame);
  if (!text) return E_FAIL;
  link.RememberLength(frame, slices.what, sliced.Length());
  if (sliced.Fix().empty()) return Utf8ToBstr(*text, out);
  return ToBstr(TextOf(json{{"value", {{"text", std::move(*text)}, {"fix", sliced.Fix()}}}}), out);
}

// ---- Element: the body of a document, or one of a list kept in our world,
// read where it is each time. A document without a body fails the read,
// which the reader takes as it takes a missing body.

class Element final : public ComObject<IHTMLElement> {
 public:
  Element(std::shared_ptr<PageLink> link, FrameContext frame, std::string where,
          std::optional<std::u16string> tagName = std::nullopt, std::shared_ptr<const Kept> kept = nullptr,
          std::shared_ptr<const std::u16string> outerHTML = nullptr)
      : link_(std::move(link)),
        frame_(std::move(frame)),
        where_(std::move(where)),
        tagName_(std::move(tagName)),
        kept_(std::move(kept)),
        outerHTML_(std::move(outerHTML)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_tagName(BSTR* p) override { return tagName_ ? ToBstr(tagName_, p) : Read("tagName", p); }
  HRESULT get_outerText(BSTR* p) override { return Read("outerText", p); }
  HRESULT get_innerHTML(BSTR* p) override { return Read("innerHTML", p); }
  HRESULT get_outerHTML(BSTR* p) override {
    if (p && outerHTML_) return ToBstr(*outerHTML_, p);
    return Read("outerHTML", p);
  }

 private:
  HRESULT Read(const char* name, BSTR* p) {
    if (!p) return E_POINTER;
    *p = nullptr;
    const std::string what = where_ + "." + name;
    if (where_ == kBody) link_->bodyRead = name;
    // Read ahead, when the document's frame was walked to.
    int head = link_->TakeAhead(frame_, what);
    if (!head) {
      head = StartRead(*link_, frame_, what);
      // The page's text is the first view a cycle reads; the views that
      // follow are asked for behind it, so the page makes them while this is
      // taken in.
      if (head && where_ == kBody && std::strcmp(name, "outerText") == 0 && link_->readNextViews &&
          SameWorld(frame_, link_->lastPage))
        link_->StartNextViews(frame_);
    }
    bool gone = !head;
    if (head) {
      const HRESULT hr = FinishRead(*link_, head, frame_, p, &gone);
      if (!gone) return hr;
    }
    // Once more in a new world, when the browser dropped the old one.
    return ResultToBstr(Evaluate(*link_, frame_, ReadExpression(what), true), p);
  }

  std::shared_ptr<PageLink> link_;
  FrameContext frame_;
  std::string where_;  // the element, as an expression in our world
  std::optional<std::u16string> tagName_;
  std::shared_ptr<const Kept> kept_;
  std::shared_ptr<const std::u16string> outerHTML_;  // read already, with the list
};

// ---- Every element of a document, in document order: the elements stay in
// our world, their tag names come in the same round trip, markup on demand.

class ElementCollection final : public ComObject<IHTMLElementCollection> {
 public:
  static HRESULT Fetch(const std::shared_ptr<PageLink>& link, FrameContext& frame,
                       IHTMLElementCollection** out) {
    std::optional<json> list;
    // Read ahead, with the slices of the first element's markup as long as
    // the last read's was.
    PageLink::Slices rootSlices;
    if (const int ahead = link->TakeAhead(frame, kAll)) {
      rootSlices = link->TakeSlices(ahead);
      const devtools::Reply reply = link->Finish(ahead, frame.session);
      if (!ContextGone(reply)) list = RemoteResult(reply);
    }
    struct DropUnused {
      PageLink& link;
      std::vector<int>& ids;
      ~DropUnused() {
        for (int id : ids) link.Drop(id);
      }
    } dropUnused{*link, rootSlices.ids};
    if (!list) list = Evaluate(*link, frame, KeepAllExpression(), true);
    json value = list && list->contains("value") ? std::move((*list)["value"]) : json();
    const auto key = value.is_array() && value.size() == 3 ? Whole(value[0]) : std::nullopt;
    if (!key) return E_FAIL;
    auto kept = std::make_shared<const Kept>(link, frame, *key);
    if (!value[1].is_array() || !value[2].is_array()) return E_FAIL;
    std::vector<std::u16string> names;
    names.reserve(value[1].size());
    for (const json& name : value[1])
      names.push_back(name.is_string() ? Utf8ToUtf16(name.get_ref<const std::string&>()) : std::u16string());
    // Long markup came as its first slice: the rest of every root's is asked
    // for at once.
    std::vector<SlicedText> sliced(value[2].size());
    for (std::size_t i = 1; i < value[2].size(); i += 2)
      if (SlicedText::Is(value[2][i])) {
        sliced[i].value = &value[2][i];
        if (i == 1 && Whole(value[2][0]) == 0) sliced[i].ids = std::exchange(rootSlices.ids, {});
        if (!sliced[i].AskRest(*link, frame)) return E_FAIL;
      }
    std::map<LONG, std::shared_ptr<const std::u16string>> roots;
    for (std::size_t i = 0; i + 1 < value[2].size(); i += 2) {
      const auto index = Whole(value[2][i]);
      json& read = value[2][i + 1];
      std::optional<std::u16string> markup;
      if (sliced[i + 1].value) {
        if (auto text = sliced[i + 1].Gather(*link, frame))
          markup = TextOf(json{{"value", {{"text", std::move(*text)}, {"fix", sliced[i + 1].Fix()}}}});
      } else {
        markup = TextOf(json{{"value", std::move(read)}});
      }
      if (!index || !markup || *index < 0 || std::size_t(*index) >= names.size()) {
        for (SlicedText& rest : sliced) rest.DropFrom(*link, 0);
        return E_FAIL;
      }
      roots[LONG(*index)] = std::make_shared<const std::u16string>(std::move(*markup));
      if (*index == 0)
        link->RememberLength(frame, kRootMarkup, sliced[i + 1].value ? sliced[i + 1].Length() : 0);
    }
    return Create<ElementCollection>(out, std::move(kept), std::move(names), std::move(roots));
  }

  ElementCollection(std::shared_ptr<const Kept> kept, std::vector<std::u16string> tagNames,
                    std::map<LONG, std::shared_ptr<const std::u16string>> roots)
      : kept_(std::move(kept)), tagNames_(std::move(tagNames)), roots_(std::move(roots)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElementCollection)
      return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_length(LONG* p) override {
    if (!p) return E_POINTER;
    *p = LONG(tagNames_.size());
    return S_OK;
  }
  HRESULT item(VARIANT name, VARIANT, IDispatch** pdisp) override {
    if (!pdisp) return E_POINTER;
    *pdisp = nullptr;
    if (name.vt != VT_I4) return E_INVALIDARG;
    // Out of range is no error; there is just no element.
    if (name.lVal < 0 || std::size_t(name.lVal) >= tagNames_.size()) return S_OK;
    IHTMLElement* element = nullptr;
    const auto root = roots_.find(name.lVal);
    const HRESULT hr = Create<Element>(
        &element, kept_->link, kept_->frame,
        "tarnwickKept.lists.get(" + std::to_string(kept_->key) + ")[" + std::to_string(name.lVal) + "]",
        tagNames_[std::size_t(name.lVal)], kept_, root != roots_.end() ? root->second : nullptr);
    *pdisp = element;
    return hr;
  }

 private:
  std::shared_ptr<const Kept> kept_;
  std::vector<std::u16string> tagNames_;
  std::map<LONG, std::shared_ptr<const std::u16string>> roots_;  // markup that came with the list
};

class Browser;
class Window;

// ---- Document

class Document final : public ComObject<IHTMLDocument2, IPersistStreamInit> {
 public:
  // top: the page's main frame, whose browser every window of the page serves.
  Document(std::shared_ptr<PageLink> link, FrameContext frame, FrameContext top)
      : link_(std::move(link)), frame_(std::move(frame)), top_(std::move(top)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLDocument2)
      return Hand(static_cast<IHTMLDocument2*>(this), ppv);
    if (riid == IID_IPersistStreamInit) return Hand(static_cast<IPersistStreamInit*>(this), ppv);
    return NoInterface(ppv);
  }

  HRESULT get_all(IHTMLElementCollection** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    return ElementCollection::Fetch(link_, frame_, p);
  }
  HRESULT get_body(IHTMLElement** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    // Whoever reads the body reads the frames next: ask for them now, so that
    // both answers come in one wait.
    link_->StartAhead(frame_, kMarks, FramesRequest(frame_));
    return Create<Element>(p, link_, frame_, kBody);
  }
  HRESULT get_frames(IHTMLFramesCollection2** p) override;
  HRESULT get_parentWindow(IHTMLWindow2** p) override;

  HRESULT Save(LPSTREAM stream, BOOL) override {
    if (!stream) return E_POINTER;
    const auto source = Source();
    if (!source) return E_FAIL;
    std::size_t written = 0;
    while (written < source->size()) {
      const ULONG chunk = ULONG(std::min<std::size_t>(source->size() - written, 1u << 30));
      ULONG done = 0;
      const HRESULT hr = stream->Write(source->data() + written, chunk, &done);
      if (FAILED(hr)) return hr;
      if (done == 0) return STG_E_MEDIUMFULL;
      written += done;
    }
    return S_OK;
  }

 private:
  // The document's source as it was served, in its own character set; its
  // serialised markup when nothing was served (or the browser kept nothing).
  std::optional<std::string> Source() {
    // The address is most likely the one of the last read: its content is
    // asked for at once, and taken if the address is still that.
    const std::string* known = link_->SourceAddress(frame_.frameId);
    const std::string guess = known ? *known : std::string();
    int early = known ? link_->TakeAhead(frame_, SourceWhat(guess)) : 0;
    if (!early && known && link_->PageEnabled(frame_.session))
      early = link_->Start(
          {"Page.getResourceContent", {{"frameId", frame_.frameId}, {"url", guess}}, frame_.session});
    const auto facts =
        Evaluate(*link_, frame_, "[document.URL.replace(/#.*$/s, ''), document.characterSet]", true);
    if (!facts || !(*facts)["value"].is_array() || (*facts)["value"].size() != 2) {
      link_->Drop(early);
      return std::nullopt;
    }
    const std::string url = (*facts)["value"][0].is_string() ? (*facts)["value"][0].get<std::string>() : "";
    const std::string charset =
        (*facts)["value"][1].is_string() ? (*facts)["value"][1].get<std::string>() : "";

    devtools::Reply content;
    if (early && guess == url) {
      content = link_->Finish(early, frame_.session);
    } else {
      link_->Drop(early);
      if (link_->EnablePage(frame_.session))
        content = link_->Call("Page.getResourceContent", {{"frameId", frame_.frameId}, {"url", url}},
                              frame_.session);
    }
    if (content.ok && content.result.contains("content") && content.result["content"].is_string()) {
      link_->RememberSourceAddress(frame_.frameId, url);
      const std::string& text = content.result["content"].get_ref<const std::string&>();
      if (content.result.value("base64Encoded", false)) return Base64Decode(text);
      return Encode(text, charset);
    }
    if (link_->Broken()) return std::nullopt;
    const auto markup = TextOf(Evaluate(*link_, frame_,
                                        std::string("(") + kEncodeString +
                                            ")((document.doctype ? new XMLSerializer().serializeToString("
                                            "document.doctype) : '') + document.documentElement.outerHTML)",
                                        true));
    if (!markup) return std::nullopt;
    return Encode(*markup, charset);
  }

  std::shared_ptr<PageLink> link_;
  FrameContext frame_;
  FrameContext top_;
};

// ---- The browser: what a window's service query gives, and whose document
// is the page's main frame.

class Browser final : public ComObject<IWebBrowser2> {
 public:
  Browser(std::shared_ptr<PageLink> link, FrameContext top) : link_(std::move(link)), top_(std::move(top)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebBrowserApp ||
        riid == IID_IWebBrowser2)
      return Hand(this, ppv);
    return NoInterface(ppv);
  }
  // A top-level browser is its own parent.
  HRESULT get_Parent(IDispatch** ppDisp) override {
    if (!ppDisp) return E_POINTER;
    *ppDisp = this;
    AddRef();
    return S_OK;
  }
  HRESULT get_Document(IDispatch** ppDisp) override {
    if (!ppDisp) return E_POINTER;
    *ppDisp = nullptr;
    IHTMLDocument2* document = nullptr;
    const HRESULT hr = Create<Document>(&document, link_, top_, top_);
    *ppDisp = document;
    return hr;
  }

 private:
  std::shared_ptr<PageLink> link_;
  FrameContext top_;
};

// ---- Window of a frame (or of the page).

class Window final : public ComObject<IHTMLWindow2, IServiceProvider> {
 public:
  Window(std::shared_ptr<PageLink> link, FrameContext frame, FrameContext top)
      : link_(std::move(link)), frame_(std::move(frame)), top_(std::move(top)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLWindow2)
      return Hand(static_cast<IHTMLWindow2*>(this), ppv);
    if (riid == IID_IServiceProvider) return Hand(static_cast<IServiceProvider*>(this), ppv);
    return NoInterface(ppv);
  }
  HRESULT item(VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT get_length(LONG*) override { return E_NOTIMPL; }
  HRESULT get_document(IHTMLDocument2** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    return Create<Document>(p, link_, frame_, top_);
  }
  HRESULT QueryService(REFGUID service, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (service != SID_SWebBrowserApp) return E_NOINTERFACE;
    IWebBrowser2* browser = nullptr;
    const HRESULT created = Create<Browser>(&browser, link_, top_);
    if (FAILED(created)) return created;
    const HRESULT hr = browser->QueryInterface(riid, ppv);
    browser->Release();
    return hr;
  }

 private:
  std::shared_ptr<PageLink> link_;
  FrameContext frame_;
  FrameContext top_;
};

// ---- Frames of a document, in the index order of window.frames, each
// resolved to our world in it when the collection is made: a few waits per
// document however many frames it has.

class Frames final : public ComObject<IHTMLFramesCollection2> {
 public:
  // started: the request for the frames' marks, when it was sent already.
  static HRESULT Fetch(const std::shared_ptr<PageLink>& link, FrameContext& frame, const FrameContext& top,
                       int started, IHTMLFramesCollection2** out) {
    std::optional<json> list;
    if (started) {
      const devtools::Reply reply = link->Finish(started, frame.session);
      if (ContextGone(reply))
        started = 0;
      else
        list = RemoteResult(reply);
    }
    if (!started) list = Evaluate(*link, frame, kFrameMarks, true);
    if (!list || !list->contains("value") || !(*list)["value"].is_array()) return E_FAIL;
    const json& marks = (*list)["value"];
    if (marks.size() > 0x7FFFFFFF) return E_FAIL;

    // Frames seen before are known by their marks; the others are looked up.
    std::vector<std::string> frameIds(marks.size());
    std::vector<std::size_t> unknown;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const auto mark = Whole(marks[i]);
      const std::string* known = mark ? link->FrameOfMark(frame, *mark) : nullptr;
      if (known)
        frameIds[i] = *known;
      else
        unknown.push_back(i);
    }
    if (!unknown.empty() && !LookUp(*link, frame, marks, unknown, frameIds)) return E_FAIL;

    std::vector<std::size_t> indexes;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < frameIds.size(); ++i) {
      if (frameIds[i].empty()) continue;
      indexes.push_back(i);
      ids.push_back(frameIds[i]);
    }
    std::vector<std::optional<FrameContext>> contexts(marks.size());
    const auto opened = link->OpenFrames(frame.session, ids);
    for (std::size_t i = 0; i < opened.size(); ++i) contexts[indexes[i]] = opened[i];
    // A walk goes on to read each frame's body as it read this one's, then
    // its frames: all of that is asked for now, so that a level of frames
    // costs one wait, not one per frame.
    if (!link->bodyRead.empty()) {
      const std::string what = std::string(kBody) + "." + link->bodyRead;
      for (const auto& child : opened) {
        if (!child) continue;
        link->StartAheadRead(*child, what);
        link->StartAhead(*child, kMarks, FramesRequest(*child));
      }
    }
    return Create<Frames>(out, link, std::move(contexts), top);
  }

  Frames(std::shared_ptr<PageLink> link, std::vector<std::optional<FrameContext>> frames, FrameContext top)
      : link_(std::move(link)), frames_(std::move(frames)), top_(std::move(top)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLFramesCollection2)
      return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_length(LONG* p) override {
    if (!p) return E_POINTER;
    *p = LONG(frames_.size());
    return S_OK;
  }
  HRESULT item(VARIANT* index, VARIANT* result) override {
    if (!index || !result) return E_POINTER;
    VariantInit(result);
    if (index->vt != VT_I4 || index->lVal < 0 || std::size_t(index->lVal) >= frames_.size())
      return E_INVALIDARG;
    const std::optional<FrameContext>& frame = frames_[std::size_t(index->lVal)];
    if (!frame) return E_FAIL;
    IHTMLWindow2* window = nullptr;
    const HRESULT hr = Create<Window>(&window, link_, *frame, top_);
    if (FAILED(hr)) return hr;
    result->vt = VT_DISPATCH;
    result->pdispVal = window;
    return S_OK;
  }

 private:
  // The frame ids of the frames at the given indexes, from their owner
  // elements, remembered by the frames' marks.
  static bool LookUp(PageLink& link, FrameContext& frame, const json& marks,
                     const std::vector<std::size_t>& unknown, std::vector<std::string>& frameIds) {
    const int world = frame.contextId;  // the world that gave the marks
    const auto owners = ObjectId(Evaluate(link, frame, kFrameOwners, false, kReadTimeoutMs, kFramesGroup));
    if (!owners) return false;
    struct Release {
      PageLink& link;
      const std::string& session;
      ~Release() {
        if (!link.Broken()) link.Post("Runtime.releaseObjectGroup", {{"objectGroup", kFramesGroup}}, session);
      }
    } release{link, frame.session};

    const devtools::Reply properties =
        link.Call("Runtime.getProperties", {{"objectId", *owners}, {"ownProperties", true}}, frame.session);
    if (!properties.ok || !properties.result.contains("result") || !properties.result["result"].is_array())
      return false;
    std::map<std::size_t, std::string> ownerOf;  // index to owner element
    for (const json& property : properties.result["result"]) {
      const std::string name = property.value("name", "");
      const json value = property.value("value", json::object());
      if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (value.contains("objectId") && value["objectId"].is_string())
        ownerOf[std::stoul(name)] = value["objectId"].get<std::string>();
    }

    std::vector<Request> describe;
    std::vector<std::size_t> described;
    for (std::size_t i : unknown) {
      const auto owner = ownerOf.find(i);
      if (owner == ownerOf.end()) continue;  // no owner element: the frame cannot be read
      describe.push_back({"DOM.describeNode", {{"objectId", owner->second}}, frame.session});
      described.push_back(i);
    }
    const std::vector<devtools::Reply> nodes = link.CallAll(describe);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const devtools::Reply& node = nodes[k];
      if (!node.ok || !node.result.contains("node") || !node.result["node"].contains("frameId") ||
          !node.result["node"]["frameId"].is_string())
        continue;
      const std::size_t i = described[k];
      frameIds[i] = node.result["node"]["frameId"].get<std::string>();
      // A world made again meanwhile marks its frames afresh.
      if (const auto mark = Whole(marks[i]); mark && frame.contextId == world)
        link.RememberFrameMark(frame, *mark, frameIds[i]);
    }
    return true;
  }

  std::shared_ptr<PageLink> link_;
  std::vector<std::optional<FrameContext>> frames_;
  FrameContext top_;
};

HRESULT Document::get_frames(IHTMLFramesCollection2** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  return Frames::Fetch(link_, frame_, top_, link_->TakeAhead(frame_, kMarks), p);
}

HRESULT Document::get_parentWindow(IHTMLWindow2** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  return Create<Window>(p, link_, frame_, top_);
}

std::optional<FrameContext> WorldFrom(const devtools::Reply& reply, const std::string& in,
                                      const std::string& frameId, const std::string& via) {
  const auto context = reply.ok && reply.result.contains("executionContextId")
                           ? Whole(reply.result["executionContextId"])
                           : std::nullopt;
  if (!context || *context <= 0 || *context > 0x7FFFFFFF) return std::nullopt;
  return FrameContext{in, frameId, int(*context), via};
}

json WorldParams(const std::string& frameId) { return {{"frameId", frameId}, {"worldName", kWorldName}}; }

bool SessionGone(const devtools::Reply& reply) {
  return !reply.ok && reply.error.find("Session with given id not found") != std::string::npos;
}

devtools::Reply Failure(const char* error) {
  devtools::Reply reply;
  reply.error = error;
  return reply;
}

}  // namespace

// ---- PageLink

PageLink::PageLink(std::unique_ptr<devtools::Connection> connection) : connection_(std::move(connection)) {}

PageLink::~PageLink() {
  // Sessions belong to the browser's end of the pipe, not to our socket:
  // leave none behind, a stuck page's included (the browser answers for it).
  // Nobody waits for the answers.
  if (Broken()) return;
  for (const auto& [target, session] : sessions_)
    connection_->Post("Target.detachFromTarget", {{"sessionId", session}});
}

bool PageLink::Broken() const { return !connection_ || !connection_->Alive(); }

bool PageLink::Stuck(const std::string& session) {
  const auto found = stuck_.find(session);
  if (found == stuck_.end()) return false;
  // Its late answer may be waiting to be read.
  if (connection_->Late(found->second)) connection_->Pump(0);
  if (connection_->Late(found->second)) return true;
  stuck_.erase(found);
  return false;
}

void PageLink::Forget(const std::string& session) {
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second == session ? sessions_.erase(it) : std::next(it);
  for (auto it = worlds_.begin(); it != worlds_.end();)
    it = it->second.session == session || it->first.first == session ? worlds_.erase(it) : std::next(it);
  pageEnabled_.erase(session);
}

devtools::Reply PageLink::Call(const std::string& method, const json& params, const std::string& session,
                               int timeoutMs) {
  std::vector<devtools::Reply> replies = CallAll({{method, params, session}}, timeoutMs);
  return std::move(replies.front());
}

std::vector<devtools::Reply> PageLink::CallAll(const std::vector<Request>& requests, int timeoutMs) {
  std::vector<int> ids(requests.size(), 0);
  for (std::size_t i = 0; i < requests.size(); ++i) ids[i] = Start(requests[i]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<devtools::Reply> replies(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    replies[i] = Finish(ids[i], requests[i].session, Left(deadline));
  return replies;
}

int PageLink::Start(const Request& request) {
  if (Broken() || Stuck(request.session)) return 0;
  return connection_->Send(request.method, request.params, request.session);
}

devtools::Reply PageLink::Finish(int id, const std::string& session, int timeoutMs) {
  if (!id) return Failure("not answering");
  devtools::Reply reply = connection_->Wait(id, timeoutMs);
  if (reply.error == "timeout") stuck_[session] = id;
  if (SessionGone(reply)) Forget(session);
  return reply;
}

void PageLink::Drop(int id) {
  if (id && connection_) connection_->Forget(id);
  const auto slices = slices_.find(id);
  if (slices == slices_.end()) return;
  for (int slice : slices->second.ids) Drop(slice);
  // A long string that nobody will read in full: let go of it in the page too.
  ForgetSliced(*this, slices->second.frame, slices->second.key);
  slices_.erase(slices);
}

void PageLink::AddSlices(int head, Slices slices) { slices_[head] = std::move(slices); }

PageLink::Slices PageLink::TakeSlices(int head) {
  const auto found = slices_.find(head);
  if (found == slices_.end()) return {};
  Slices slices = std::move(found->second);
  slices_.erase(found);
  return slices;
}

long long PageLink::ExpectedLength(const FrameContext& frame, const std::string& what) const {
  const auto found = lengths_.find(std::make_tuple(frame.session, frame.contextId, what));
  return found == lengths_.end() ? 0 : found->second;
}

void PageLink::RememberLength(const FrameContext& frame, const std::string& what, long long length) {
  const auto key = std::make_tuple(frame.session, frame.contextId, what);
  if (length <= 0) {
    lengths_.erase(key);
    return;
  }
  // Lengths of worlds long gone pile up on a link that lives long; start over.
  if (lengths_.size() >= 4096) lengths_.clear();
  lengths_[key] = length;
}

void PageLink::StartAheadRead(const FrameContext& frame, const std::string& what) {
  const auto key = std::make_tuple(frame.session, frame.contextId, what);
  if (ahead_.count(key) || next_.count(key)) return;
  if (const int id = StartRead(*this, frame, what)) ahead_[key] = id;
}

void PageLink::Post(const std::string& method, const json& params, const std::string& session) {
  if (connection_) connection_->Post(method, params, session);
}

void PageLink::StartAhead(const FrameContext& frame, const std::string& what, const Request& request) {
  const auto key = std::make_tuple(frame.session, frame.contextId, what);
  if (ahead_.count(key) || next_.count(key)) return;
  if (const int id = Start(request)) ahead_[key] = id;
}

int PageLink::TakeAhead(const FrameContext& frame, const std::string& what) {
  const auto key = std::make_tuple(frame.session, frame.contextId, what);
  for (auto* pending : {&ahead_, &next_}) {
    const auto found = pending->find(key);
    if (found == pending->end()) continue;
    const int id = found->second;
    pending->erase(found);
    return id;
  }
  return 0;
}

void PageLink::StartNextViews(const FrameContext& page) {
  DropNextViews();
  auto start = [&](const std::string& what, const Request& request) {
    if (const int id = Start(request)) next_[std::make_tuple(page.session, page.contextId, what)] = id;
  };
  // Requests of one session are answered in order: the watch begins, in the
  // first of them, before anything it vouches for is read.
  const std::string markup = std::string(kBody) + ".innerHTML";
  if (const int id = StartRead(*this, page, markup, kWatchStart))
    next_[std::make_tuple(page.session, page.contextId, markup)] = id;
  else
    return;
  start(kMarks, FramesRequest(page));
  if (const std::string* address = SourceAddress(page.frameId); address && PageEnabled(page.session))
    start(SourceWhat(*address),
          {"Page.getResourceContent", {{"frameId", page.frameId}, {"url", *address}}, page.session});
  nextList_ = {page, nextKey_++};
  const auto list = std::make_tuple(page.session, page.contextId, std::string(kAll));
  if (const int id = Start(Evaluation(page, KeepAllExpression(nextList_.second), true))) {
    next_[list] = id;
    Slices rest{"r" + std::to_string(nextList_.second) + ".0", {}, kRootMarkup, page};
    for (long long i = 1; i * kSliceUnits < ExpectedLength(page, kRootMarkup); ++i)
      rest.ids.push_back(Start(SliceRequest(page, rest.key, i)));
    AddSlices(id, std::move(rest));
  }
}

void PageLink::KeepNextViews(const FrameContext& found, bool unchanged) {
  const bool keep =
      unchanged && std::all_of(next_.begin(), next_.end(), [&](const auto& entry) {
        return std::get<0>(entry.first) == found.session && std::get<1>(entry.first) == found.contextId;
      });
  if (!keep) DropNextViews();
}

void PageLink::DropNextViews() {
  for (const auto& [key, id] : next_) {
    Drop(id);
    // The list kept for a reader who never came.
    if (std::get<2>(key) == kAll) ForgetList(*this, nextList_.first, nextList_.second);
  }
  next_.clear();
}

void PageLink::DropAhead() {
  for (const auto& [key, id] : ahead_) Drop(id);
  ahead_.clear();
  bodyRead.clear();
}

const std::string* PageLink::FrameOfMark(const FrameContext& parent, long long mark) const {
  const auto found = frameMarks_.find({parent.session, parent.contextId, mark});
  return found == frameMarks_.end() ? nullptr : &found->second;
}

void PageLink::RememberFrameMark(const FrameContext& parent, long long mark, const std::string& frameId) {
  // Marks of worlds long gone pile up on a link that lives long; start over.
  if (frameMarks_.size() >= 4096) frameMarks_.clear();
  frameMarks_[{parent.session, parent.contextId, mark}] = frameId;
}

bool PageLink::PageEnabled(const std::string& session) const { return pageEnabled_.count(session) > 0; }

const std::string* PageLink::SourceAddress(const std::string& frameId) const {
  const auto found = sourceAddresses_.find(frameId);
  return found == sourceAddresses_.end() ? nullptr : &found->second;
}

void PageLink::RememberSourceAddress(const std::string& frameId, const std::string& url) {
  // One page's frames; a link that sees many pages keeps only the latest ones.
  if (sourceAddresses_.size() >= 256) sourceAddresses_.clear();
  sourceAddresses_[frameId] = url;
}

bool PageLink::EnablePage(const std::string& session) {
  if (pageEnabled_.count(session)) return true;
  if (!Call("Page.enable", json::object(), session).ok) return false;
  pageEnabled_.insert(session);
  return true;
}

std::optional<std::string> PageLink::Attach(const std::string& targetId, int timeoutMs) {
  auto known = sessions_.find(targetId);
  if (known != sessions_.end()) return known->second;
  const devtools::Reply reply =
      Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, std::string(), timeoutMs);
  if (!reply.ok || !reply.result.contains("sessionId") || !reply.result["sessionId"].is_string())
    return std::nullopt;
  const std::string session = reply.result["sessionId"].get<std::string>();
  sessions_[targetId] = session;
  return session;
}

std::optional<FrameContext> PageLink::OpenFrame(const std::string& session, const std::string& frameId,
                                                int timeoutMs) {
  return OpenFrames(session, {frameId}, timeoutMs).front();
}

std::vector<std::optional<FrameContext>> PageLink::OpenFrames(const std::string& session,
                                                              const std::vector<std::string>& frameIds,
                                                              int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::optional<FrameContext>> worlds(frameIds.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < frameIds.size(); ++i) {
    const auto known = worlds_.find({session, frameIds[i]});
    if (known != worlds_.end())
      worlds[i] = known->second;
    else
      missing.push_back(i);
  }
  if (missing.empty()) return worlds;

  std::vector<Request> requests;
  for (std::size_t i : missing)
    requests.push_back({"Page.createIsolatedWorld", WorldParams(frameIds[i]), session});
  const std::vector<devtools::Reply> replies = CallAll(requests, Left(deadline));
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t i = missing[k];
    worlds[i] = WorldFrom(replies[k], session, frameIds[i], session);
    // Not in this session's process: an out-of-process frame is a target of
    // its own, whose id is the frame's.
    if (!worlds[i] && replies[k].error != "timeout" && replies[k].error != "not answering" && !Broken()) {
      const auto own = Attach(frameIds[i], Left(deadline));
      if (own && *own != session)
        worlds[i] =
            WorldFrom(Call("Page.createIsolatedWorld", WorldParams(frameIds[i]), *own, Left(deadline)), *own,
                      frameIds[i], session);
    }
    if (worlds[i]) worlds_[{session, frameIds[i]}] = *worlds[i];
  }
  return worlds;
}

std::optional<FrameContext> PageLink::Reopen(const FrameContext& frame, int timeoutMs) {
  const auto known = worlds_.find({frame.via, frame.frameId});
  if (known != worlds_.end()) {
    // Another reader of the frame made the new world already.
    if (known->second.contextId != frame.contextId) return known->second;
    worlds_.erase(known);
  }
  return OpenFrame(frame.via, frame.frameId, timeoutMs);
}

// ---- Lookup

std::optional<FrameContext> FindPage(PageLink& link, const std::string& windowTitle,
                                     const std::function<bool(Geometry*)>& geometryOf, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // What the last reader did not take is not for the next one.
  link.DropAhead();

  // The window shows "<tab title> - <browser name>".
  const std::size_t dash = windowTitle.rfind(" - ");
  if (dash == std::string::npos) return std::nullopt;
  const std::string tabTitle = windowTitle.substr(0, dash);

  // The page found last time is most likely the one again: it is asked to
  // answer while the browser lists its pages.
  const FrameContext guess = link.lastTitle == tabTitle ? link.lastPage : FrameContext{};
  // Views read ahead outlive this lookup only if it finds their page, which
  // says its document has not changed since.
  struct NextViews {
    PageLink& link;
    bool kept = false;
    ~NextViews() {
      if (!kept) link.DropNextViews();
    }
  } next{link};
  const bool watched = guess.contextId && link.HasNextViews();
  const int ping =
      guess.contextId
          ? link.Start(Evaluation(guess, watched ? kPingAndWatch : "document.visibilityState", true))
          : 0;
  const devtools::Reply targets = link.Call("Target.getTargets", json::object(), {}, Left(deadline));
  if (!targets.ok || !targets.result.contains("targetInfos") || !targets.result["targetInfos"].is_array())
    return std::nullopt;
  std::vector<std::string> candidates;
  for (const json& info : targets.result["targetInfos"])
    if (info.value("type", "") == "page" && info.value("title", "") == tabTitle &&
        info.contains("targetId") && info["targetId"].is_string())
      candidates.push_back(info["targetId"].get<std::string>());
  if (candidates.empty()) return std::nullopt;

  if (ping && candidates.size() == 1 && candidates.front() == guess.frameId) {
    if (const auto answer = RemoteResult(link.Finish(ping, guess.session, Left(deadline)))) {
      const json* value = watched ? &(*answer)["value"] : nullptr;
      if (value && value->is_array() && value->size() == 2 && (*value)[1] == false) {
        link.KeepNextViews(guess, true);
        next.kept = true;
      }
      return guess;
    }
  } else {
    link.Drop(ping);
  }

  if (candidates.size() > 1) {
    Geometry geometry;
    if (!geometryOf(&geometry)) return std::nullopt;  // the window is gone
    std::vector<Request> requests;
    for (const std::string& id : candidates)
      requests.push_back({"Browser.getWindowForTarget", {{"targetId", id}}, {}});
    const std::vector<devtools::Reply> windows = link.CallAll(requests, Left(deadline));
    std::vector<std::string> sameBounds;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!windows[i].ok || !windows[i].result.contains("bounds")) continue;
      const json& b = windows[i].result["bounds"];
      if (b.value("left", -1) == geometry.x && b.value("top", -1) == geometry.y &&
          b.value("width", -1) == geometry.width && b.value("height", -1) == geometry.height)
        sameBounds.push_back(candidates[i]);
    }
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
    link.lastTitle = tabTitle;
    link.lastPage = *found;
  }
  return found;
}

HRESULT NewPageDocument(const std::shared_ptr<PageLink>& link, const FrameContext& top, REFIID riid,
                        void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!link || !top.contextId) return E_FAIL;
  IHTMLDocument2* document = nullptr;
  const HRESULT created = Create<Document>(&document, link, top, top);
  if (FAILED(created)) return created;
  const HRESULT hr = document->QueryInterface(riid, ppv);
  document->Release();
  return hr;
}

}  // namespace live
