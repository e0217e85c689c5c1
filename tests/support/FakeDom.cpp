/*
 * Plays a browser's document objects from memory. Calls pass through Answer, which counts them,
 * runs the test's hook and looks up the scripted outcome; the method then turns that into a status
 * and, where it gives an object, a reference the caller must release. Live fakes share one
 * registry, from which references are summed and links are cut. A test builds a page with MakePage
 * and AddFrame, scripts it, runs the code under test, and calls UnlinkAll before expecting Alive
 * to drop, because a page's links form a cycle.
 */
#include "support/FakeDom.h"

#include <algorithm>
#include <set>

#include "platform/Ole.h"

namespace {
// Holds plain pointers and no references, so being listed never keeps a fake alive. The static is
// built on first use, so it is ready for the first fake constructed.
std::set<FakeObject*>& Registry() {
  static std::set<FakeObject*> all;
  return all;
}
}  // namespace

FakeObject::FakeObject() { Registry().insert(this); }
FakeObject::~FakeObject() { Registry().erase(this); }

long FakeObject::TotalRefs() {
  long total = 0;
  for (FakeObject* o : Registry()) total += long(o->refs_);
  return total;
}

long FakeObject::Alive() { return long(Registry().size()); }

void FakeObject::UnlinkAll() {
  // Unlinking can destroy objects, so walk a snapshot that keeps them alive.
  std::vector<FakeObject*> all(Registry().begin(), Registry().end());
  // Three separate passes: releasing inside the unlink loop could destroy a fake that stands later
  // in the snapshot, before its own turn.
  for (FakeObject* o : all) o->DoAddRef();
  for (FakeObject* o : all) o->Unlink();
  for (FakeObject* o : all) o->DoRelease();
}

int FakeObject::Calls(const std::string& call) const {
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// The count goes up first, so the hook already sees this call in Calls. The outcome is looked up
// after the hook, so a hook that calls Set changes the reply to the very call that triggered it.
Outcome FakeObject::Answer(const std::string& call) {
  ++calls_[call];
  if (onCall) onCall(call);
  auto it = outcomes_.find(call);
  return it == outcomes_.end() ? Outcome::Ok : it->second;
}

ULONG FakeObject::DoRelease() {
  // The count is copied because refs_ is gone once the object deletes itself.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT FakeObject::DoQueryInterface(REFIID riid, void** ppv, std::initializer_list<Offer> offers) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The first offer doubles as the object's identity: a query for IUnknown gives the same pointer
  // each time, as COM requires for comparing objects. The offer list must therefore not be empty.
  IUnknown* identity = offers.begin()->pointer;
  const Offer* found = nullptr;
  Offer unknown{&IID_IUnknown, "IUnknown", identity};
  if (riid == IID_IUnknown) found = &unknown;
  for (const Offer& o : offers)
    if (riid == *o.iid) found = &o;
  // An interface that is not offered is refused before Answer, so it is neither counted nor seen
  // by the hook.
  if (!found) return E_NOINTERFACE;
  const Outcome outcome = Answer(std::string("QueryInterface:") + found->name);
  if (outcome == Outcome::Fail) return E_NOINTERFACE;
  if (outcome == Outcome::Empty) return S_OK;
  found->pointer->AddRef();
  *ppv = found->pointer;
  return outcome == Outcome::SFalse ? S_FALSE : S_OK;
}

HRESULT FakeObject::GiveText(const std::string& call, const std::u16string& value, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const Outcome o = Answer(call);
  if (o == Outcome::Fail) return E_FAIL;
  if (o == Outcome::Cancelled) return RPC_E_CALL_CANCELED;
  // Empty leaves a null BSTR, while an empty value under Ok gives an allocated string of length
  // zero, so a test can tell the two apart.
  if (o == Outcome::Empty) return S_OK;
  *out = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.data()), UINT(value.size()));
  return o == Outcome::SFalse ? S_FALSE : S_OK;
}

HRESULT FakeElement::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(riid, ppv,
                          {{&IID_IHTMLElement, "IHTMLElement", static_cast<IHTMLElement*>(this)},
                           {&IID_IDispatch, "IDispatch", static_cast<IDispatch*>(this)}});
}

HRESULT FakeDispatch::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(riid, ppv, {{&IID_IDispatch, "IDispatch", static_cast<IDispatch*>(this)}});
}

HRESULT FakeElementCollection::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(
      riid, ppv,
      {{&IID_IHTMLElementCollection, "IHTMLElementCollection", static_cast<IHTMLElementCollection*>(this)},
       {&IID_IDispatch, "IDispatch", static_cast<IDispatch*>(this)}});
}

HRESULT FakeElementCollection::get_length(LONG* p) {
  if (Answer("get_length") == Outcome::Fail) return E_FAIL;
  *p = length ? *length : LONG(items.size());
  return S_OK;
}

HRESULT FakeElementCollection::item(VARIANT name, VARIANT index, IDispatch** pdisp) {
  itemArgs.emplace_back(name, index);
  if (!pdisp) return E_POINTER;
  *pdisp = nullptr;
  if (Answer("item") == Outcome::Fail) return E_FAIL;
  // The position is read from name; index is only recorded. A position outside the items, such as
  // 2 in a collection of two, succeeds with a null pointer instead of failing.
  if (name.vt != VT_I4 || name.lVal < 0 || std::size_t(name.lVal) >= items.size()) return S_OK;
  auto it = itemOutcomes.find(name.lVal);
  const Outcome o = it == itemOutcomes.end() ? Outcome::Ok : it->second;
  if (o == Outcome::Fail) return E_FAIL;
  if (o == Outcome::Empty) return S_OK;
  if (IDispatch* d = items[std::size_t(name.lVal)].Get()) {
    d->AddRef();
    *pdisp = d;
  }
  return o == Outcome::SFalse ? S_FALSE : S_OK;
}

HRESULT FakeFrames::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(
      riid, ppv,
      {{&IID_IHTMLFramesCollection2, "IHTMLFramesCollection2", static_cast<IHTMLFramesCollection2*>(this)},
       {&IID_IDispatch, "IDispatch", static_cast<IDispatch*>(this)}});
}

HRESULT FakeFrames::get_length(LONG* p) {
  if (Answer("get_length") == Outcome::Fail) return E_FAIL;
  *p = length ? *length : LONG(entries.size());
  return S_OK;
}

HRESULT FakeFrames::item(VARIANT* pvarIndex, VARIANT* pvarResult) {
  Answer("item");
  if (!pvarIndex || !pvarResult) return E_POINTER;
  VariantInit(pvarResult);
  if (pvarIndex->vt != VT_I4 || pvarIndex->lVal < 0 || std::size_t(pvarIndex->lVal) >= entries.size())
    return E_INVALIDARG;
  const Entry& e = entries[std::size_t(pvarIndex->lVal)];
  if (e.outcome == Outcome::Fail) return E_FAIL;
  if (e.outcome == Outcome::Cancelled) return RPC_E_CALL_CANCELED;
  // The type is set before the object is looked at, so an Empty entry still reports its type
  // although no reference is added.
  pvarResult->vt = e.vt;
  if (e.outcome == Outcome::Empty || (e.vt != VT_DISPATCH && e.vt != VT_UNKNOWN)) return S_OK;
  if (IDispatch* d = e.dispatch.Get()) {
    d->AddRef();
    pvarResult->pdispVal = d;
  }
  return e.outcome == Outcome::SFalse ? S_FALSE : S_OK;
}

HRESULT FakeWindow::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(
      riid, ppv,
      {{&IID_IHTMLWindow2, "IHTMLWindow2", static_cast<IHTMLWindow2*>(this)},
       {&IID_IHTMLFramesCollection2, "IHTMLFramesCollection2", static_cast<IHTMLWindow2*>(this)},
       {&IID_IDispatch, "IDispatch", static_cast<IHTMLWindow2*>(this)},
       {&IID_IServiceProvider, "IServiceProvider", static_cast<IServiceProvider*>(this)}});
}

HRESULT FakeWindow::QueryService(REFGUID guidService, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const Outcome o = Answer("QueryService");
  // A query for another service or interface is counted too, but is refused whatever outcome is
  // set.
  if (guidService != SID_SWebBrowserApp || riid != IID_IWebBrowser2) return E_NOINTERFACE;
  if (o == Outcome::Fail) return E_FAIL;
  if (o == Outcome::Empty || !browser) return S_OK;
  browser->AddRef();
  *ppv = browser.Get();
  return o == Outcome::SFalse ? S_FALSE : S_OK;
}

HRESULT FakeDocument::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(
      riid, ppv,
      {{&IID_IHTMLDocument2, "IHTMLDocument2", static_cast<IHTMLDocument2*>(this)},
       {&IID_IDispatch, "IDispatch", static_cast<IHTMLDocument2*>(this)},
       {&IID_IPersistStreamInit, "IPersistStreamInit", static_cast<IPersistStreamInit*>(this)}});
}

HRESULT FakeDocument::Save(LPSTREAM pStm, BOOL fClearDirty) {
  clearDirtyArgs.push_back(fClearDirty);
  const Outcome o = Answer("Save");
  if (o == Outcome::Fail) return E_FAIL;
  if (!pStm) return E_POINTER;
  // Written in pieces, as a document writes itself out.
  constexpr std::size_t kPiece = 1 << 16;
  // With 150000 bytes saved, the writes are 65536, 65536 and 18928 bytes. A short write ends the
  // save and leaves dirty as it was; empty content writes nothing and succeeds.
  for (std::size_t at = 0; at < saved.size(); at += kPiece) {
    const ULONG n = ULONG(std::min(kPiece, saved.size() - at));
    ULONG written = 0;
    if (FAILED(pStm->Write(saved.data() + at, n, &written)) || written != n) return STG_E_MEDIUMFULL;
  }
  if (fClearDirty) dirty = false;
  return o == Outcome::SFalse ? S_FALSE : S_OK;
}

HRESULT FakeBrowser::QueryInterface(REFIID riid, void** ppv) {
  return DoQueryInterface(riid, ppv,
                          {{&IID_IWebBrowser2, "IWebBrowser2", static_cast<IWebBrowser2*>(this)},
                           {&IID_IDispatch, "IDispatch", static_cast<IWebBrowser2*>(this)}});
}

// The links run document to window, window to tab, tab to app, and app back to document. That is
// the path a caller follows from a document to its browser, and also a reference cycle that only
// unlinking breaks.
FakePage MakePage(ComPtr<FakeDocument> document) {
  FakePage page;
  page.app = Make<FakeBrowser>();
  page.tab = Make<FakeBrowser>();
  page.window = Make<FakeWindow>();
  page.document = document ? document : Make<FakeDocument>();
  page.tab->parent = ComPtr<IDispatch>::Share(page.app.Get());
  page.app->document = ComPtr<IDispatch>::Share(static_cast<IHTMLDocument2*>(page.document.Get()));
  page.window->browser = ComPtr<IWebBrowser2>::Share(page.tab.Get());
  page.document->parentWindow = ComPtr<IHTMLWindow2>::Share(page.window.Get());
  return page;
}

// The frames collection exists but is empty, so it reports zero frames. The all collection stays
// unset, and get_all then succeeds with a null reference.
ComPtr<FakeDocument> MakeDocument(std::u16string text, std::u16string html) {
  auto doc = Make<FakeDocument>();
  doc->body = Make<FakeElement>(u"BODY");
  doc->body->outerText = std::move(text);
  doc->body->innerHTML = std::move(html);
  doc->frames = Make<FakeFrames>();
  return doc;
}

// A null child gives a window whose get_document succeeds with nothing. The entry outcome applies
// to fetching the window from the collection, not to calls on the window itself.
ComPtr<FakeWindow> AddFrame(FakeDocument& parent, ComPtr<FakeDocument> child, Outcome entry) {
  auto window = Make<FakeWindow>();
  if (child) window->document = ComPtr<IHTMLDocument2>::Share(child.Get());
  if (!parent.frames) parent.frames = Make<FakeFrames>();
  parent.frames->Add(ComPtr<IDispatch>::Share(static_cast<IHTMLWindow2*>(window.Get())), entry);
  return window;
}
