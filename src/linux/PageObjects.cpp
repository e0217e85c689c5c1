#include "linux/PageObjects.h"

#include <errno.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "linux/Utf.h"

namespace live {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kWorldName[] = "tarnwick";

// Reads one string property of an element, this (index < 0) or this[index].
// JSON cannot carry a lone surrogate, so each one crosses as U+FFFD with its
// position and value beside the text.
constexpr char kReadString[] = R"(function(index, name) {
  const element = index < 0 ? this : this[index];
  const text = '' + element[name];
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  if (!lone.test(text)) return text;
  const fix = [];
  return {text: text.replace(lone, (m, at) => { fix.push(at, m.charCodeAt(0)); return '\ufffd'; }), fix};
})";

// The same for a value computed in the document.
constexpr char kEncodeString[] = R"((text) => {
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  if (!lone.test(text)) return text;
  const fix = [];
  return {text: text.replace(lone, (m, at) => { fix.push(at, m.charCodeAt(0)); return '\ufffd'; }), fix};
})";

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

std::optional<json> Evaluate(PageLink& link, const FrameContext& frame, const std::string& expression,
                             bool byValue) {
  return RemoteResult(link.Call("Runtime.evaluate",
                                {{"expression", expression},
                                 {"contextId", frame.contextId},
                                 {"returnByValue", byValue},
                                 {"silent", true}},
                                frame.session));
}

std::optional<json> CallOn(PageLink& link, const std::string& session, const std::string& objectId,
                           const char* function, json arguments, bool byValue) {
  return RemoteResult(link.Call("Runtime.callFunctionOn",
                                {{"functionDeclaration", function},
                                 {"objectId", objectId},
                                 {"arguments", std::move(arguments)},
                                 {"returnByValue", byValue},
                                 {"silent", true}},
                                session));
}

std::optional<std::string> ObjectId(const std::optional<json>& remote) {
  if (!remote) return std::nullopt;
  auto id = remote->find("objectId");
  if (id == remote->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The text of a by-value result made by kReadString or kEncodeString.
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

HRESULT ToBstr(const std::optional<std::u16string>& text, BSTR* out) {
  if (!text) return E_FAIL;
  *out = SysAllocStringLen(text->data(), UINT(text->size()));
  return *out || text->empty() ? S_OK : E_OUTOFMEMORY;
}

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

// ---- Element: the element itself, or one position of an array of elements
// held in our world.

class Element final : public ComObject<IHTMLElement> {
 public:
  Element(std::shared_ptr<PageLink> link, std::string session, std::string holder, int index,
          std::optional<std::u16string> tagName = std::nullopt)
      : link_(std::move(link)),
        session_(std::move(session)),
        holder_(std::move(holder)),
        index_(index),
        tagName_(std::move(tagName)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_tagName(BSTR* p) override { return tagName_ ? ToBstr(tagName_, p) : Read("tagName", p); }
  HRESULT get_outerText(BSTR* p) override { return Read("outerText", p); }
  HRESULT get_innerHTML(BSTR* p) override { return Read("innerHTML", p); }
  HRESULT get_outerHTML(BSTR* p) override { return Read("outerHTML", p); }

 private:
  HRESULT Read(const char* name, BSTR* p) {
    if (!p) return E_POINTER;
    *p = nullptr;
    return ToBstr(TextOf(CallOn(*link_, session_, holder_, kReadString,
                                json::array({{{"value", index_}}, {{"value", name}}}), true)),
                  p);
  }

  std::shared_ptr<PageLink> link_;
  std::string session_;
  std::string holder_;
  int index_;
  std::optional<std::u16string> tagName_;
};

// ---- Every element of a document, in document order: the elements stay in
// our world, their tag names come in one round trip, markup on demand.

class ElementCollection final : public ComObject<IHTMLElementCollection> {
 public:
  static HRESULT Fetch(const std::shared_ptr<PageLink>& link, const FrameContext& frame,
                       IHTMLElementCollection** out) {
    const auto holder =
        ObjectId(Evaluate(*link, frame, "Array.from(document.getElementsByTagName('*'))", false));
    if (!holder) return E_FAIL;
    const auto tags = CallOn(*link, frame.session, *holder,
                             "function() { return this.map((e) => e.tagName); }", json::array(), true);
    if (!tags || !tags->contains("value") || !(*tags)["value"].is_array()) return E_FAIL;
    std::vector<std::u16string> names;
    names.reserve((*tags)["value"].size());
    for (const json& name : (*tags)["value"])
      names.push_back(name.is_string() ? Utf8ToUtf16(name.get_ref<const std::string&>()) : std::u16string());
    return Create<ElementCollection>(out, link, frame.session, *holder, std::move(names));
  }

  ElementCollection(std::shared_ptr<PageLink> link, std::string session, std::string holder,
                    std::vector<std::u16string> tagNames)
      : link_(std::move(link)),
        session_(std::move(session)),
        holder_(std::move(holder)),
        tagNames_(std::move(tagNames)) {}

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
    const HRESULT hr = Create<Element>(&element, link_, session_, holder_, int(name.lVal),
                                       tagNames_[std::size_t(name.lVal)]);
    *pdisp = element;
    return hr;
  }

 private:
  std::shared_ptr<PageLink> link_;
  std::string session_;
  std::string holder_;
  std::vector<std::u16string> tagNames_;
};

class Browser;
class Window;

// ---- Document

class Document final : public ComObject<IHTMLDocument2, IPersistStreamInit> {
 public:
  Document(std::shared_ptr<PageLink> link, FrameContext frame)
      : link_(std::move(link)), frame_(std::move(frame)) {}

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
    const auto body = Evaluate(*link_, frame_, "document.body", false);
    if (!body) return E_FAIL;
    const auto id = ObjectId(body);
    // A document without a body: no element, as the document model says.
    if (!id) return S_OK;
    return Create<Element>(p, link_, frame_.session, *id, -1);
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
    const auto facts =
        Evaluate(*link_, frame_, "[document.URL.replace(/#.*$/s, ''), document.characterSet]", true);
    if (!facts || !(*facts)["value"].is_array() || (*facts)["value"].size() != 2) return std::nullopt;
    const std::string url = (*facts)["value"][0].is_string() ? (*facts)["value"][0].get<std::string>() : "";
    const std::string charset =
        (*facts)["value"][1].is_string() ? (*facts)["value"][1].get<std::string>() : "";

    if (link_->Call("Page.enable", json::object(), frame_.session).ok) {
      const devtools::Reply content =
          link_->Call("Page.getResourceContent", {{"frameId", frame_.frameId}, {"url", url}}, frame_.session);
      if (content.ok && content.result.contains("content") && content.result["content"].is_string()) {
        const std::string& text = content.result["content"].get_ref<const std::string&>();
        if (content.result.value("base64Encoded", false)) return Base64Decode(text);
        return Encode(Utf8ToUtf16(text), charset);
      }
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
};

// ---- The browser: what a window's service query gives, and whose document
// is the page's main frame.

class Browser final : public ComObject<IWebBrowser2> {
 public:
  explicit Browser(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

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
    const HRESULT hr = Create<Document>(&document, link_, link_->top);
    *ppDisp = document;
    return hr;
  }

 private:
  std::shared_ptr<PageLink> link_;
};

// ---- Window of a frame (or of the page).

class Window final : public ComObject<IHTMLWindow2, IServiceProvider> {
 public:
  Window(std::shared_ptr<PageLink> link, FrameContext frame)
      : link_(std::move(link)), frame_(std::move(frame)) {}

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
    return Create<Document>(p, link_, frame_);
  }
  HRESULT QueryService(REFGUID service, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (service != SID_SWebBrowserApp) return E_NOINTERFACE;
    IWebBrowser2* browser = nullptr;
    const HRESULT created = Create<Browser>(&browser, link_);
    if (FAILED(created)) return created;
    const HRESULT hr = browser->QueryInterface(riid, ppv);
    browser->Release();
    return hr;
  }

 private:
  std::shared_ptr<PageLink> link_;
  FrameContext frame_;
};

// ---- Frames of a document, in the index order of window.frames.

class Frames final : public ComObject<IHTMLFramesCollection2> {
 public:
  static HRESULT Fetch(const std::shared_ptr<PageLink>& link, const FrameContext& frame,
                       IHTMLFramesCollection2** out) {
    const auto owners = ObjectId(Evaluate(*link, frame, kFrameOwners, false));
    if (!owners) return E_FAIL;
    const auto length =
        CallOn(*link, frame.session, *owners, "function() { return this.length; }", json::array(), true);
    const auto count = length ? Whole((*length)["value"]) : std::nullopt;
    if (!count || *count < 0 || *count > 0x7FFFFFFF) return E_FAIL;
    return Create<Frames>(out, link, frame, *owners, LONG(*count));
  }

  Frames(std::shared_ptr<PageLink> link, FrameContext frame, std::string owners, LONG length)
      : link_(std::move(link)), frame_(std::move(frame)), owners_(std::move(owners)), length_(length) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLFramesCollection2)
      return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_length(LONG* p) override {
    if (!p) return E_POINTER;
    *p = length_;
    return S_OK;
  }
  HRESULT item(VARIANT* index, VARIANT* result) override {
    if (!index || !result) return E_POINTER;
    VariantInit(result);
    if (index->vt != VT_I4 || index->lVal < 0 || index->lVal >= length_) return E_INVALIDARG;
    const auto owner = ObjectId(CallOn(*link_, frame_.session, owners_, "function(i) { return this[i]; }",
                                       json::array({{{"value", index->lVal}}}), false));
    if (!owner) return E_FAIL;
    const devtools::Reply node = link_->Call("DOM.describeNode", {{"objectId", *owner}}, frame_.session);
    if (!node.ok || !node.result.contains("node") || !node.result["node"].contains("frameId") ||
        !node.result["node"]["frameId"].is_string())
      return E_FAIL;
    const auto child = link_->OpenFrame(frame_.session, node.result["node"]["frameId"].get<std::string>());
    if (!child) return E_FAIL;
    IHTMLWindow2* window = nullptr;
    const HRESULT hr = Create<Window>(&window, link_, *child);
    if (FAILED(hr)) return hr;
    result->vt = VT_DISPATCH;
    result->pdispVal = window;
    return S_OK;
  }

 private:
  std::shared_ptr<PageLink> link_;
  FrameContext frame_;
  std::string owners_;
  LONG length_;
};

HRESULT Document::get_frames(IHTMLFramesCollection2** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  return Frames::Fetch(link_, frame_, p);
}

HRESULT Document::get_parentWindow(IHTMLWindow2** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  return Create<Window>(p, link_, frame_);
}

}  // namespace

// ---- PageLink

PageLink::PageLink(std::unique_ptr<devtools::Connection> connection) : connection_(std::move(connection)) {}

PageLink::~PageLink() {
  // Sessions belong to the browser's end of the pipe, not to our socket:
  // leave none behind, a stuck page's included (the browser answers for it).
  // Nobody waits for the answers.
  if (!connection_ || !connection_->Alive()) return;
  for (const auto& [target, session] : sessions_)
    connection_->Send("Target.detachFromTarget", {{"sessionId", session}});
}

devtools::Reply PageLink::Call(const std::string& method, const json& params, const std::string& session,
                               int timeoutMs) {
  if (broken_ || !connection_) {
    devtools::Reply failed;
    failed.error = "not answering";
    return failed;
  }
  devtools::Reply reply = connection_->Call(method, params, session, timeoutMs);
  // A page that let a call time out is stuck; a closed link stays closed.
  if (!reply.ok && (reply.error == "timeout" || reply.error == "closed" || !connection_->Alive()))
    broken_ = true;
  return reply;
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
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto world = [&](const std::string& in) -> std::optional<FrameContext> {
    const devtools::Reply reply = Call("Page.createIsolatedWorld",
                                       {{"frameId", frameId}, {"worldName", kWorldName}}, in, Left(deadline));
    const auto context = reply.ok && reply.result.contains("executionContextId")
                             ? Whole(reply.result["executionContextId"])
                             : std::nullopt;
    if (!context || *context <= 0 || *context > 0x7FFFFFFF) return std::nullopt;
    return FrameContext{in, frameId, int(*context)};
  };
  if (auto here = world(session)) return here;
  if (broken_) return std::nullopt;
  // Not in this session's process: an out-of-process frame is a target of its
  // own, whose id is the frame's.
  const auto own = Attach(frameId, Left(deadline));
  if (!own || *own == session) return std::nullopt;
  return world(*own);
}

// ---- Lookup

std::shared_ptr<PageLink> FindPage(const devtools::Host& host, const std::string& windowTitle,
                                   const Geometry& geometry, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string error;
  auto connection = devtools::Connection::Open(host.socketPath, &error);
  if (!connection) return nullptr;
  auto link = std::make_shared<PageLink>(std::move(connection));

  // The window shows "<tab title> - <browser name>".
  const std::size_t dash = windowTitle.rfind(" - ");
  if (dash == std::string::npos) return nullptr;
  const std::string tabTitle = windowTitle.substr(0, dash);

  const devtools::Reply targets = link->Call("Target.getTargets", json::object(), {}, Left(deadline));
  if (!targets.ok || !targets.result.contains("targetInfos") || !targets.result["targetInfos"].is_array())
    return nullptr;
  std::vector<std::string> candidates;
  for (const json& info : targets.result["targetInfos"])
    if (info.value("type", "") == "page" && info.value("title", "") == tabTitle && info.contains("targetId"))
      candidates.push_back(info["targetId"].get<std::string>());
  if (candidates.empty()) return nullptr;

  if (candidates.size() > 1) {
    std::vector<std::string> sameBounds;
    for (const std::string& id : candidates) {
      const devtools::Reply window =
          link->Call("Browser.getWindowForTarget", {{"targetId", id}}, {}, Left(deadline));
      if (!window.ok || !window.result.contains("bounds")) continue;
      const json& b = window.result["bounds"];
      if (b.value("left", -1) == geometry.x && b.value("top", -1) == geometry.y &&
          b.value("width", -1) == geometry.width && b.value("height", -1) == geometry.height)
        sameBounds.push_back(id);
    }
    if (!sameBounds.empty()) candidates = std::move(sameBounds);
  }

  // Tabs that share a window and a title: the one in front is visible.
  for (const std::string& id : candidates) {
    const auto session = link->Attach(id, Left(deadline));
    if (!session) continue;
    const auto frame = link->OpenFrame(*session, id, Left(deadline));
    if (!frame) continue;
    link->top = *frame;
    if (candidates.size() == 1) return link;
    const auto visible = Evaluate(*link, *frame, "document.visibilityState", true);
    if (visible && visible->value("value", "") == "visible") return link;
  }
  return link->top.contextId ? link : nullptr;
}

HRESULT NewPageDocument(const std::shared_ptr<PageLink>& link, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!link || !link->top.contextId) return E_FAIL;
  IHTMLDocument2* document = nullptr;
  const HRESULT created = Create<Document>(&document, link, link->top);
  if (FAILED(created)) return created;
  const HRESULT hr = document->QueryInterface(riid, ppv);
  document->Release();
  return hr;
}

}  // namespace live
