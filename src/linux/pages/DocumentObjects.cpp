// The document model's objects over DevTools: what ObjectFromLresult hands
// to the core. Each is a thin adapter: it names a frame's world and what to
// read there; the reads, and what is kept between them, live elsewhere.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "linux/pages/PageObjects.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"
#include "linux/pages/SavedSource.h"
#include "linux/pages/Utf.h"

namespace live {

namespace {

using namespace scripts;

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

// What the elements of one list share: made once per list, so that an
// element of a list of a hundred thousand costs one small object.
struct ListState {
  std::shared_ptr<PageLink> link;
  FrameContext frame;
  std::shared_ptr<const Kept> kept;  // null for a list read before, found again by index
  KeptView view;                     // tag names, and the markup that came with the list
};

// ---- Element: the body of a document, or one of a list kept in our world,
// read where it is each time. A document without a body gives an empty text.

// A page that failed a read may not answer at all now: asking it whether it
// has a body must not cost a read's whole time-out again.
constexpr int kNoBodyTimeoutMs = 1000;

class Element final : public ComObject<IHTMLElement> {
 public:
  // The body of the frame's document.
  Element(std::shared_ptr<PageLink> link, FrameContext frame)
      : body_(std::make_unique<Body>(Body{std::move(link), std::move(frame)})) {}
  // Element index of a list.
  Element(std::shared_ptr<const ListState> list, long index) : list_(std::move(list)), index_(index) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElement) return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_tagName(BSTR* p) override {
    if (p && list_) return ToBstr((*list_->view.tagNames)[std::size_t(index_)], p);
    return Read("tagName", p);
  }
  HRESULT get_outerText(BSTR* p) override { return Read("outerText", p); }
  HRESULT get_innerHTML(BSTR* p) override { return Read("innerHTML", p); }
  HRESULT get_outerHTML(BSTR* p) override {
    if (p && list_) {
      // Read already, with the list.
      const auto root = list_->view.roots->find(index_);
      if (root != list_->view.roots->end()) {
        list_->link->LetWindowRun();
        return ToBstr(root->second, p);
      }
    }
    return Read("outerHTML", p);
  }

 private:
  struct Body {
    std::shared_ptr<PageLink> link;
    FrameContext frame;
  };

  HRESULT Read(const char* name, BSTR* p) {
    if (!p) return E_POINTER;
    *p = nullptr;
    if (list_) {
      // The element, as an expression in our world.
      const std::string index = std::to_string(index_);
      const std::string where =
          list_->kept ? "tarnwickKept.lists.get(" + std::to_string(list_->kept->key) + ")[" + index + "]"
                      : "document.getElementsByTagName('*')[" + index + "]";
      FrameContext frame = list_->frame;
      return ResultToBstr(Evaluate(*list_->link, frame, ReadExpression(where + "." + name), true), p);
    }
    PageLink& link = *body_->link;
    FrameContext& frame = body_->frame;
    const std::string what = std::string(kBody) + "." + name;
    link.Ahead().bodyRead = name;
    // Read ahead, when the document's frame was walked to.
    int head = link.Ahead().Take(frame, what);
    if (!head) {
      head = StartRead(link, frame, what);
      // The page's text is the first view a cycle reads; the views that
      // follow are asked for behind it, so the page makes them while this is
      // taken in.
      if (head && std::strcmp(name, "outerText") == 0 && link.readNextViews &&
          link.State().IsLastPage(frame)) {
        if (!link.Ahead().Moving(frame))
          link.Ahead().StartNextViews(link, frame);
        else
          Trace("world " + frame.uniqueId + ": its document moved under the views read ahead last time");
      }
    }
    // The frames the page had when last walked are most likely its frames
    // now: asked for at once, they cost the walk no wait per level.
    if (head && link.readNextViews && link.State().IsLastPage(frame)) {
      link.Ahead().StartFramesOf(link, frame, what);
      if (std::strcmp(name, "outerText") == 0) link.Ahead().StartProof(link, frame);
    }
    bool gone = !head;
    if (head) {
      const HRESULT hr = FinishRead(link, head, frame, p, &gone);
      if (!gone) return FAILED(hr) && HasNoBody(link, frame) ? S_OK : hr;
    }
    // Once more in a new world, when the browser dropped the old one.
    const HRESULT hr = ResultToBstr(Evaluate(link, frame, ReadExpression(what), true), p);
    return FAILED(hr) && HasNoBody(link, frame) ? S_OK : hr;
  }

  // A document without a body (an XML file, an image of SVG) is empty, not
  // unreadable: asked only once a read of the body failed.
  static bool HasNoBody(PageLink& link, FrameContext& frame) {
    const auto answer = Evaluate(link, frame, "document.body === null", true, kNoBodyTimeoutMs);
    return answer && answer->value("value", false) == true;
  }

  std::unique_ptr<Body> body_;
  std::shared_ptr<const ListState> list_;
  long index_ = 0;
};

// ---- Every element of a document, in document order: the elements stay in
// our world, their tag names come in the same round trip, markup on demand.

class ElementCollection final : public ComObject<IHTMLElementCollection> {
 public:
  static HRESULT Fetch(const std::shared_ptr<PageLink>& link, FrameContext& frame,
                       IHTMLElementCollection** out) {
    // A list read ahead and let go of is taken into our copy first: this
    // read then comes as the change since it.
    long long staleKey = 0;
    if (const int stale = link->Ahead().TakeStale(frame, kAll, &staleKey)) {
      IHTMLElementCollection* taken = nullptr;
      if (SUCCEEDED(Read(link, frame, stale, true, &taken)) && taken)
        taken->Release();
      else
        ForgetList(*link, frame, staleKey);
    }
    return Read(link, frame, link->Ahead().Take(frame, kAll), false, out);
  }

  // The list from the answer to a request sent ahead (ahead), else read now;
  // onlyAhead: from that answer alone, nothing read again when it will not do.
  static HRESULT Read(const std::shared_ptr<PageLink>& link, FrameContext& frame, int ahead, bool onlyAhead,
                      IHTMLElementCollection** out) {
    // The list read before in this world, which the world may say is still
    // the document's.
    const KeptView* keptView = link->keepViews ? link->State().View(frame, kAll) : nullptr;
    const std::string reader = link->keepViews ? link->ReaderKey() : "";
    KeptView known = keptView && keptView->tagNames ? *keptView : KeptView{};
    std::optional<json> list;
    // Read ahead, with the slices of the first element's markup as long as
    // the last read's was.
    PageLink::Slices rootSlices;
    if (ahead) {
      rootSlices = link->TakeSlices(ahead);
      const Reply reply = link->Finish(ahead, frame.session);
      if (!link->WorldGone(reply)) list = link->Result(reply);
    }
    struct DropUnused {
      PageLink& link;
      std::vector<int>& ids;
      ~DropUnused() {
        for (int id : ids) link.Drop(id);
      }
    } dropUnused{*link, rootSlices.ids};
    if (!list && onlyAhead) return E_FAIL;
    if (!list)
      list =
          Evaluate(*link, frame, KeepAllScript(link->SliceAbove(), std::nullopt, reader, known.token), true);
    json answer = list && list->contains("value") ? std::move((*list)["value"]) : json();
    if (answer.is_object() && answer.contains("same")) {
      if (Whole(answer["same"]) == known.token && known.token) {
        Trace(std::string("element list in world ") + frame.uniqueId + ": the same as read before");
        return Create<ElementCollection>(out, link, frame, known);
      }
      // Not the list we hold (read ahead before ours was replaced): read it whole.
      if (onlyAhead) return E_FAIL;
      list = Evaluate(*link, frame, KeepAllScript(link->SliceAbove(), std::nullopt, reader), true);
      answer = list && list->contains("value") ? std::move((*list)["value"]) : json();
    }
    if (answer.is_object() && Whole(answer.value("base", json())).value_or(0) != 0 &&
        Whole(answer["base"]) != known.token) {
      // Changes against a list we no longer hold: read it whole.
      if (onlyAhead) return E_FAIL;
      list = Evaluate(*link, frame, KeepAllScript(link->SliceAbove(), std::nullopt, reader), true);
      answer = list && list->contains("value") ? std::move((*list)["value"]) : json();
    }
    const long long token = answer.is_object() ? Whole(answer.value("token", json())).value_or(0) : 0;
    json value = answer.is_object() && answer.contains("value") ? std::move(answer["value"]) : json();
    if (!value.is_array() || value.size() != 3 || !value[2].is_array()) return E_FAIL;
    // No list and no names: ours is still the document's, and the roots'
    // markup comes as its changes.
    const bool sameList = value[0].is_null() && value[1].is_null();
    // Changes are against the list the world was told we hold.
    const bool onOurs =
        known.token && known.tagNames && known.roots && Whole(answer.value("base", json())) == known.token;
    if (sameList && !onOurs) return E_FAIL;
    const auto key = Whole(value[0]);
    if (!key && !sameList) return E_FAIL;
    std::shared_ptr<const Kept> kept = key ? std::make_shared<const Kept>(link, frame, *key) : nullptr;
    if (!sameList && !value[1].is_string()) return E_FAIL;
    auto names = std::make_shared<std::vector<std::u16string>>();
    if (sameList) {
      // Shared with the list we hold.
    } else if (const std::string& joined = value[1].get_ref<const std::string&>(); !joined.empty()) {
      names->reserve(std::size_t(std::count(joined.begin(), joined.end(), ' ')) + 1);
      for (std::size_t from = 0;;) {
        const std::size_t end = std::min(joined.find(' ', from), joined.size());
        names->push_back(Utf8ToUtf16(std::string_view(joined).substr(from, end - from)));
        if (end == joined.size()) break;
        from = end + 1;
      }
    }
    // A root's change: {at, remove, value}, the value read as a whole
    // root's markup is.
    const auto readOf = [](json& root) -> json& {
      return root.is_object() && root.contains("at") ? root["value"] : root;
    };
    // Long markup came as its first slice: the rest of every root's is asked
    // for at once.
    std::vector<SlicedText> sliced(value[2].size());
    for (std::size_t i = 1; i < value[2].size(); i += 2)
      if (SlicedText::Is(readOf(value[2][i]))) {
        sliced[i].value = &readOf(value[2][i]);
        if (i == 1 && Whole(value[2][0]) == 0) sliced[i].ids = std::exchange(rootSlices.ids, {});
        if (!sliced[i].AskRest(*link, frame)) return E_FAIL;
      }
    auto roots = std::make_shared<std::map<long, std::shared_ptr<const KeptText>>>();
    const std::vector<std::u16string>& tagNames = sameList ? *known.tagNames : *names;
    bool changedInPlace = false;
    for (std::size_t i = 0; i + 1 < value[2].size(); i += 2) {
      const auto index = Whole(value[2][i]);
      json& root = value[2][i + 1];
      const bool change = root.is_object() && root.contains("at");
      std::optional<KeptText> markup;
      if (sliced[i + 1].value) {
        markup = sliced[i + 1].GatherText(*link, frame);
      } else {
        markup = TextOf(json{{"value", std::move(readOf(root))}});
      }
      if (change && !onOurs) markup.reset();
      std::shared_ptr<const KeptText> changed;
      if (change && markup && index) {
        const auto found = known.roots->find(long(*index));
        if (found != known.roots->end()) {
          // Held by the state's list alone, the change is made in it: the
          // state has it under the new token below, or forgets it if this
          // read fails.
          const KeptView* held = link->State().View(frame, kAll);
          const bool alone = held && held->roots == known.roots && known.roots.use_count() == 2 &&
                             found->second.use_count() == 1;
          changed = WithChange(found->second, alone, root, *markup);
          changedInPlace = changedInPlace || (changed && changed == found->second);
        }
        if (!changed) markup.reset();
      }
      if (!index || !markup || *index < 0 || std::size_t(*index) >= tagNames.size()) {
        for (SlicedText& rest : sliced) rest.DropFrom(*link, 0);
        if (changedInPlace) link->State().ForgetView(frame, kAll);
        return E_FAIL;
      }
      (*roots)[long(*index)] = changed ? changed : std::make_shared<const KeptText>(std::move(*markup));
      if (*index == 0)
        link->State().RememberLength(frame, kRootMarkup, sliced[i + 1].value ? sliced[i + 1].Length() : 0);
    }
    KeptView view;
    view.token = token;
    view.tagNames = sameList ? known.tagNames : std::move(names);
    view.roots = std::move(roots);
    if (link->keepViews) link->State().RememberView(frame, kAll, view);
    if (!kept) return Create<ElementCollection>(out, link, frame, view);
    return Create<ElementCollection>(out, std::move(kept), view);
  }

  // A list our world keeps for as long as this collection and its elements
  // live.
  ElementCollection(std::shared_ptr<const Kept> kept, const KeptView& view)
      : list_(std::make_shared<const ListState>(ListState{kept->link, kept->frame, kept, view})) {}
  // The list read before, still the document's: its elements are found by
  // their index in it.
  ElementCollection(std::shared_ptr<PageLink> link, FrameContext frame, const KeptView& view)
      : list_(
            std::make_shared<const ListState>(ListState{std::move(link), std::move(frame), nullptr, view})) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHTMLElementCollection)
      return Hand(this, ppv);
    return NoInterface(ppv);
  }
  HRESULT get_length(LONG* p) override {
    if (!p) return E_POINTER;
    *p = LONG(list_->view.tagNames->size());
    return S_OK;
  }
  HRESULT item(VARIANT name, VARIANT, IDispatch** pdisp) override {
    if (!pdisp) return E_POINTER;
    *pdisp = nullptr;
    if (name.vt != VT_I4) return E_INVALIDARG;
    // Out of range is no error; there is just no element.
    if (name.lVal < 0 || std::size_t(name.lVal) >= list_->view.tagNames->size()) return S_OK;
    IHTMLElement* element = nullptr;
    const HRESULT hr = Create<Element>(&element, list_, long(name.lVal));
    *pdisp = element;
    return hr;
  }

 private:
  std::shared_ptr<const ListState> list_;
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
    link_->Ahead().Start(*link_, frame_, kMarks, FramesRequest(*link_, frame_));
    return Create<Element>(p, link_, frame_);
  }
  HRESULT get_frames(IHTMLFramesCollection2** p) override;
  HRESULT get_parentWindow(IHTMLWindow2** p) override;
  // The set the saved form is in, for the reader to convert it from.
  HRESULT get_charset(BSTR* p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    // Asked right after Save, which read it already.
    if (!savedCharset_.empty()) return Utf8ToBstr(savedCharset_, p);
    const auto facts = Evaluate(*link_, frame_, "document.characterSet", true);
    if (!facts || !(*facts)["value"].is_string()) return E_FAIL;
    return Utf8ToBstr(SavedCharset((*facts)["value"].get<std::string>()), p);
  }

  HRESULT Save(LPSTREAM stream, BOOL) override {
    if (!stream) return E_POINTER;
    const auto source = ServedSource(*link_, frame_, &savedCharset_);
    if (!source) return E_FAIL;
    link_->LetWindowRun();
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
  std::shared_ptr<PageLink> link_;
  FrameContext frame_;
  FrameContext top_;
  std::string savedCharset_;  // of the last Save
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
    if (auto marks = link->Ahead().TakeMarks(frame)) {
      list = json{{"value", std::move(*marks)}};
      if (started) link->Drop(started);
    } else if (started) {
      const Reply reply = link->Finish(started, frame.session);
      if (link->WorldGone(reply))
        started = 0;
      else
        list = link->Result(reply);
    }
    if (!list && !started) list = Evaluate(*link, frame, FrameMarksScript(), true);
    if (!list || !list->contains("value") || !(*list)["value"].is_array()) return E_FAIL;
    const json& marks = (*list)["value"];
    if (marks.size() > 0x7FFFFFFF) return E_FAIL;

    // Frames seen before are known by their marks; the others are looked up.
    std::vector<std::string> frameIds(marks.size());
    std::vector<std::size_t> unknown;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const auto mark = Whole(marks[i]);
      const auto known = mark ? link->State().FrameOfMark(frame, *mark) : std::nullopt;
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
    std::vector<FrameContext> walked;
    for (std::size_t i = 0; i < opened.size(); ++i) {
      contexts[indexes[i]] = opened[i];
      if (opened[i]) walked.push_back(*opened[i]);
    }
    link->State().RememberFrames(frame, std::move(walked));
    // A walk goes on to read each frame's body as it read this one's, then
    // its frames: all of that is asked for now, one request a frame, so that
    // a level of frames costs one wait, not one per frame.
    if (!link->Ahead().bodyRead.empty()) {
      const std::string what = std::string(kBody) + "." + link->Ahead().bodyRead;
      for (const auto& child : opened)
        if (child) link->Ahead().StartRead(*link, *child, what, true);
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
    const std::string world = frame.uniqueId;  // the world that gave the marks
    if (!link.Speaks() || !link.Speaks()->FrameIds(link, frame, unknown, frameIds)) return false;
    // A world made again meanwhile marks its frames afresh.
    if (frame.uniqueId != world) return true;
    for (std::size_t i : unknown)
      if (const auto mark = Whole(marks[i]); mark && !frameIds[i].empty())
        link.State().RememberFrameMark(frame, *mark, frameIds[i]);
    return true;
  }

  std::shared_ptr<PageLink> link_;
  std::vector<std::optional<FrameContext>> frames_;
  FrameContext top_;
};

HRESULT Document::get_frames(IHTMLFramesCollection2** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  return Frames::Fetch(link_, frame_, top_, link_->Ahead().Take(frame_, kMarks), p);
}

HRESULT Document::get_parentWindow(IHTMLWindow2** p) {
  if (!p) return E_POINTER;
  *p = nullptr;
  return Create<Window>(p, link_, frame_, top_);
}

}  // namespace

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
