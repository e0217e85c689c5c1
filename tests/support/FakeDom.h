// A scriptable document model: browser, document, element, collections,
// window. Every call can be told to fail, to give an empty reference or to
// answer S_FALSE, and every object counts its references so a test can check
// that nothing was left unreleased.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ComPtr.h"
#include "platform/WinApi.h"

// How one call answers.
enum class Outcome {
  Ok,      // S_OK with its result
  Fail,    // E_FAIL, nothing stored
  Empty,   // S_OK with an empty reference (or a null text)
  SFalse,  // S_FALSE with its result
  // RPC_E_CALL_CANCELED, nothing stored: a call into a browser that stopped
  // answering, which the system cancelled
  Cancelled,
};

// The base of every fake: reference count, call outcomes, call counts.
class FakeObject {
 public:
  FakeObject();
  virtual ~FakeObject();
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;

  // Sets how a call answers; calls are named as in the interface ("get_body",
  // "QueryInterface:IHTMLWindow2", ...).
  void Set(const std::string& call, Outcome outcome) { outcomes_[call] = outcome; }
  int Calls(const std::string& call) const;
  // Runs at every call, before it answers; tests use it to let time pass or post input.
  std::function<void(const std::string& call)> onCall;
  ULONG Refs() const { return refs_; }

  // Drops every link to other objects, so cycles cannot outlive a test.
  virtual void Unlink() {}

  // The sum of references over every live fake, and how many are alive.
  static long TotalRefs();
  static long Alive();
  static void UnlinkAll();

 protected:
  Outcome Answer(const std::string& call);
  ULONG DoAddRef() { return ++refs_; }
  ULONG DoRelease();
  // QueryInterface over a table of (IID, name, pointer) that the object offers.
  struct Offer {
    const IID* iid;
    const char* name;
    IUnknown* pointer;
  };
  HRESULT DoQueryInterface(REFIID riid, void** ppv, std::initializer_list<Offer> offers);
  // Stores a reference per outcome and returns the status.
  template <class T>
  HRESULT Give(const std::string& call, std::type_identity_t<T>* value, T** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const Outcome o = Answer(call);
    if (o == Outcome::Fail) return E_FAIL;
    if (o == Outcome::Cancelled) return RPC_E_CALL_CANCELED;
    if (o == Outcome::Empty || !value) return S_OK;
    value->AddRef();
    *out = value;
    return o == Outcome::SFalse ? S_FALSE : S_OK;
  }
  HRESULT GiveText(const std::string& call, const std::u16string& value, BSTR* out);

 private:
  ULONG refs_ = 1;
  std::map<std::string, Outcome> outcomes_;
  std::map<std::string, int> calls_;
};

#define FAKE_IUNKNOWN_REFS                       \
  ULONG AddRef() override { return DoAddRef(); } \
  ULONG Release() override { return DoRelease(); }

class FakeDocument;

class FakeElement final : public FakeObject, public IHTMLElement {
 public:
  FakeElement() = default;
  explicit FakeElement(std::u16string tag, std::u16string outerHtml = {})
      : tagName(std::move(tag)), outerHTML(std::move(outerHtml)) {}
  std::u16string tagName, outerText, innerHTML, outerHTML;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
  HRESULT get_tagName(BSTR* p) override { return GiveText("get_tagName", tagName, p); }
  HRESULT get_outerText(BSTR* p) override { return GiveText("get_outerText", outerText, p); }
  HRESULT get_innerHTML(BSTR* p) override { return GiveText("get_innerHTML", innerHTML, p); }
  HRESULT get_outerHTML(BSTR* p) override { return GiveText("get_outerHTML", outerHTML, p); }
};

// A dispatch object that is not an element nor a window.
class FakeDispatch final : public FakeObject, public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
};

class FakeElementCollection final : public FakeObject, public IHTMLElementCollection {
 public:
  std::vector<ComPtr<IDispatch>> items;  // an empty entry gives an empty item
  std::optional<LONG> length;            // the count reported, when not items.size()
  std::map<LONG, Outcome> itemOutcomes;  // per position
  std::vector<std::pair<VARIANT, VARIANT>> itemArgs;

  void Add(ComPtr<IDispatch> item) { items.push_back(std::move(item)); }
  void Unlink() override { items.clear(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
  HRESULT get_length(LONG* p) override;
  HRESULT item(VARIANT name, VARIANT index, IDispatch** pdisp) override;
};

class FakeWindow;

class FakeFrames final : public FakeObject, public IHTMLFramesCollection2 {
 public:
  struct Entry {
    ComPtr<IDispatch> dispatch;
    VARTYPE vt = VT_DISPATCH;
    Outcome outcome = Outcome::Ok;
  };
  std::vector<Entry> entries;
  std::optional<LONG> length;

  void Add(ComPtr<IDispatch> window, Outcome outcome = Outcome::Ok, VARTYPE vt = VT_DISPATCH) {
    entries.push_back({std::move(window), vt, outcome});
  }
  void Unlink() override { entries.clear(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
  HRESULT item(VARIANT* pvarIndex, VARIANT* pvarResult) override;
  HRESULT get_length(LONG* p) override;
};

class FakeBrowser;

class FakeWindow final : public FakeObject, public IHTMLWindow2, public IServiceProvider {
 public:
  ComPtr<IHTMLDocument2> document;
  ComPtr<IWebBrowser2> browser;  // what the service query gives

  void Unlink() override {
    document.Reset();
    browser.Reset();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
  HRESULT item(VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT get_length(LONG*) override { return E_NOTIMPL; }
  HRESULT get_document(IHTMLDocument2** p) override { return Give("get_document", document.Get(), p); }
  HRESULT QueryService(REFGUID guidService, REFIID riid, void** ppv) override;
};

class FakeDocument final : public FakeObject, public IHTMLDocument2, public IPersistStreamInit {
 public:
  ComPtr<FakeElement> body;
  ComPtr<FakeFrames> frames;
  ComPtr<FakeElementCollection> all;
  ComPtr<IHTMLWindow2> parentWindow;
  std::string saved;       // the bytes Save writes
  std::u16string charset;  // what get_charset names
  bool dirty = true;
  std::vector<BOOL> clearDirtyArgs;

  void Unlink() override {
    body.Reset();
    frames.Reset();
    all.Reset();
    parentWindow.Reset();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
  HRESULT get_all(IHTMLElementCollection** p) override { return Give("get_all", all.Get(), p); }
  HRESULT get_body(IHTMLElement** p) override { return Give("get_body", body.Get(), p); }
  HRESULT get_charset(BSTR* p) override { return GiveText("get_charset", charset, p); }
  HRESULT get_frames(IHTMLFramesCollection2** p) override { return Give("get_frames", frames.Get(), p); }
  HRESULT get_parentWindow(IHTMLWindow2** p) override {
    return Give("get_parentWindow", parentWindow.Get(), p);
  }
  HRESULT Save(LPSTREAM pStm, BOOL fClearDirty) override;
};

class FakeBrowser final : public FakeObject, public IWebBrowser2 {
 public:
  ComPtr<IDispatch> parent;    // the located browser object
  ComPtr<IDispatch> document;  // what get_Document gives

  void Unlink() override {
    parent.Reset();
    document.Reset();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  FAKE_IUNKNOWN_REFS
  HRESULT get_Parent(IDispatch** p) override { return Give("get_Parent", parent.Get(), p); }
  HRESULT get_Document(IDispatch** p) override { return Give("get_Document", document.Get(), p); }
};

template <class T, class... Args>
ComPtr<T> Make(Args&&... args) {
  ComPtr<T> p;
  *p.Put() = new T(std::forward<Args>(args)...);
  return p;
}

// A page as a browser shows it: the located browser object (app), the
// browser the server window leads to (tab), the window and the document.
struct FakePage {
  ComPtr<FakeBrowser> app;
  ComPtr<FakeBrowser> tab;
  ComPtr<FakeWindow> window;
  ComPtr<FakeDocument> document;
};
FakePage MakePage(ComPtr<FakeDocument> document = {});
// A document whose body has the given outer text and inner markup.
ComPtr<FakeDocument> MakeDocument(std::u16string text, std::u16string html = {});
// Adds a frame window showing child to parent's frames collection.
ComPtr<FakeWindow> AddFrame(FakeDocument& parent, ComPtr<FakeDocument> child, Outcome entry = Outcome::Ok);
