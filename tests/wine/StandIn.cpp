// A stand-in browser for the Windows tests. Each page file given on the
// command line becomes one top-level window with the browser's chain of child
// windows; its server window answers "WM_HTML_GETOBJECT" with a document of
// our own, built afresh from the page file at every request, so a test can
// rewrite the file between two capture cycles. Documents built before the
// file was last written give none of their frames any more, like those of a
// page that navigated away: a walk still under way over them ends quickly.
//
// Page file (UTF-8): directive lines, then sections.
//   title TEXT            the top-level window's name (read once, at start)
//   layout tabbed|classic the chain of child windows (read once, at start)
//   layout edge [N|plain] a window like Edge's, class "Chrome_WidgetWin_1",
//                         whose server window lies N levels down (3 to 5;
//                         4 when not given) through windows of other classes,
//                         or, with plain, a page of its own engine: no
//                         server window at all (read once, at start)
//   tab FILE              in an Edge-like window, a background tab showing
//                         FILE, with a hidden server window ahead of the
//                         visible one (read once, at start)
//   hang                  the server window stops answering until the line goes
//   stall frames N        the document stops answering when asked for its
//                         frame N (from 0), as a hung page does, until the
//                         file is written again
//   stall release         the same, once the program lets go of the body of
//                         the document: inside a Release
//   refuse CALL           CALL fails: IPersistStreamInit, IServiceProvider,
//                         parentWindow, Document, Save, charset, object (no
//                         document at all)
//   sfalse CALL           CALL answers S_FALSE and still does its work:
//                         QueryService, Save
//   == text               the body's outer text
//   == html               the body's inner markup
//   charset CP            the code page the document saves itself in: 936,
//                         1252, ... or 1200 (UTF-16 with its byte-order mark);
//                         without it the saved form keeps the file's UTF-8.
//                         The document names it as the browser does
//                         ("gb2312", "utf-8", ...)
//   == saved              the text the document writes when saved
//   == element TAG        one element of the document's "all" collection
//   == frame FILE         a frame whose document is described by FILE
//   == frame up N         a frame showing the document N levels above the one
//                         holding it (0: that document itself), as a page can
//                         by framing its own address
//   == frames N           N frames, the i-th (from 1) with the text "frame i"
//                         and the markup "<P>frame i</P>"
// A section's lines are joined with CR LF; its last line break is not part of it.
// clang-format off
#include <windows.h>
#include <exdisp.h>
#include <mshtml.h>
#include <oleacc.h>
#include <servprov.h>
#include <shlguid.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ComStubs.h"
#include "TypeLibraries.h"

namespace {

// ---- Page files

enum class Layout { Tabbed, Classic, Edge };

struct Page {
  std::wstring title;
  Layout layout = Layout::Tabbed;
  int depth = 4;  // Edge-like: levels from the top-level window down to the server, 0 for none
  std::string backgroundTab;
  bool hang = false;
  int stallFrames = -1;  // the frame whose request stalls, or none
  bool stallRelease = false;
  std::set<std::string> refused, sfalse;
  std::wstring text, html;
  UINT charset = CP_UTF8;
  std::string saved;                                            // in the page's charset
  std::vector<std::pair<std::wstring, std::wstring>> elements;  // tag, outer markup
  std::vector<std::shared_ptr<Page>> frames;
  int up = -1;         // as a frame: shows the document this many levels above its holder
  std::string source;  // the page file that the top document was read from
  FILETIME written{};  // when that file was written, as read
};

FILETIME WriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

bool Replaced(const Page& page) {
  const FILETIME now = WriteTime(page.source);
  return CompareFileTime(&now, &page.written) != 0;
}

// Marks a page and its frames with the file they came from.
void Stamp(Page& page, const std::string& source, FILETIME written) {
  page.source = source;
  page.written = written;
  for (const auto& frame : page.frames) Stamp(*frame, source, written);
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring w(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
  return w;
}

// UTF-8 text in a code page, as a document saved in that charset holds it.
std::string Encode(const std::string& utf8, UINT codePage) {
  if (codePage == CP_UTF8) return utf8;
  const std::wstring wide = Widen(utf8);
  if (codePage == 1200) {
    std::string bytes("\xFF\xFE", 2);
    bytes.append(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return bytes;
  }
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(std::size_t(n), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), bytes.data(), n, nullptr, nullptr);
  return bytes;
}

std::string Directory(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::shared_ptr<Page> ReadPage(const std::string& path, int depth = 0) {
  auto page = std::make_shared<Page>();
  const FILETIME written = WriteTime(path);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return page;
  std::string all;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) all.append(buffer, n);
  std::fclose(f);

  std::string section, body;
  bool inSection = false, firstLine = true;
  auto finish = [&] {
    if (!inSection) return;
    if (section == "text") {
      page->text = Widen(body);
    } else if (section == "html") {
      page->html = Widen(body);
    } else if (section == "saved") {
      page->saved = Encode(body, page->charset);
    } else if (section.rfind("element ", 0) == 0) {
      page->elements.emplace_back(Widen(section.substr(8)), Widen(body));
    } else if (section.rfind("frame up ", 0) == 0) {
      auto back = std::make_shared<Page>();
      back->up = std::stoi(section.substr(9));
      page->frames.push_back(back);
    } else if (section.rfind("frame ", 0) == 0 && depth < 8) {
      page->frames.push_back(ReadPage(Directory(path) + section.substr(6), depth + 1));
    } else if (section.rfind("frames ", 0) == 0) {
      for (int i = 1, n = std::stoi(section.substr(7)); i <= n; ++i) {
        auto frame = std::make_shared<Page>();
        frame->text = L"frame " + std::to_wstring(i);
        frame->html = L"<P>" + frame->text + L"</P>";
        page->frames.push_back(frame);
      }
    }
  };
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("== ", 0) == 0) {
      finish();
      section = line.substr(3);
      body.clear();
      inSection = true;
      firstLine = true;
    } else if (inSection) {
      if (at > all.size() && line.empty()) break;  // the file's last line break
      if (!firstLine) body += "\r\n";
      body += line;
      firstLine = false;
    } else if (line.rfind("title ", 0) == 0) {
      page->title = Widen(line.substr(6));
    } else if (line == "layout classic") {
      page->layout = Layout::Classic;
    } else if (line.rfind("layout edge", 0) == 0) {
      page->layout = Layout::Edge;
      const std::string depth = line.size() > 12 ? line.substr(12) : "4";
      page->depth = depth == "plain" ? 0 : std::stoi(depth);
    } else if (line.rfind("tab ", 0) == 0) {
      page->backgroundTab = Directory(path) + line.substr(4);
    } else if (line.rfind("charset ", 0) == 0) {
      page->charset = UINT(std::stoul(line.substr(8)));
    } else if (line == "hang") {
      page->hang = true;
    } else if (line.rfind("stall frames ", 0) == 0) {
      page->stallFrames = std::stoi(line.substr(13));
    } else if (line == "stall release") {
      page->stallRelease = true;
    } else if (line.rfind("refuse ", 0) == 0) {
      page->refused.insert(line.substr(7));
    } else if (line.rfind("sfalse ", 0) == 0) {
      page->sfalse.insert(line.substr(7));
    }
  }
  finish();
  if (depth == 0) Stamp(*page, path, written);
  return page;
}

// Answers nothing, handles no message, until the page file is written again.
void Stall(const Page& page) {
  std::printf("stalled\n");  // for the test to time the window's cancel from
  std::fflush(stdout);
  for (int waited = 0; !Replaced(page) && waited < 120000; waited += 100) Sleep(100);
}

// What the page says a call answers.
HRESULT Answer(const Page& page, const char* call, HRESULT refusal = E_FAIL) {
  if (page.refused.count(call)) return refusal;
  return page.sfalse.count(call) ? S_FALSE : S_OK;
}

BSTR Bstr(const std::wstring& s) { return SysAllocStringLen(s.data(), UINT(s.size())); }

// The browser's name for a code page; empty for one it has no name for here.
std::wstring CharsetName(UINT codePage) {
  switch (codePage) {
    case CP_UTF8:
      return L"utf-8";
    case 1200:
      return L"unicode";
    case 936:
      return L"gb2312";
    case 950:
      return L"big5";
    case 932:
      return L"shift_jis";
    case 1252:
      return L"windows-1252";
    default:
      return L"";
  }
}

// ---- COM objects

#define STANDIN_UNKNOWN                                                       \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { \
    if (!out) return E_POINTER;                                               \
    *out = Query(iid);                                                        \
    if (!*out) return E_NOINTERFACE;                                          \
    AddRef();                                                                 \
    return S_OK;                                                              \
  }                                                                           \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }               \
  ULONG STDMETHODCALLTYPE Release() override {                                \
    const ULONG n = --refs_;                                                  \
    if (!n) delete this;                                                      \
    return n;                                                                 \
  }                                                                           \
                                                                              \
 private:                                                                     \
  ULONG refs_ = 1;                                                            \
                                                                              \
 public:

class Element : public IHTMLElementStub {
 public:
  STANDIN_UNKNOWN
  Element(std::wstring tag, std::wstring outerHtml, std::wstring outerText, std::wstring innerHtml,
          std::shared_ptr<Page> stallsOnRelease = nullptr)
      : tag_(std::move(tag)),
        outerHtml_(std::move(outerHtml)),
        outerText_(std::move(outerText)),
        innerHtml_(std::move(innerHtml)),
        stallsOnRelease_(std::move(stallsOnRelease)) {}
  virtual ~Element() {
    if (stallsOnRelease_) Stall(*stallsOnRelease_);
  }

  HRESULT STDMETHODCALLTYPE get_tagName(BSTR* p) override { return *p = Bstr(tag_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_outerHTML(BSTR* p) override { return *p = Bstr(outerHtml_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_outerText(BSTR* p) override { return *p = Bstr(outerText_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_innerHTML(BSTR* p) override { return *p = Bstr(innerHtml_), S_OK; }

 private:
  void* Query(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IHTMLElement)
      return static_cast<IHTMLElement*>(this);
    return nullptr;
  }
  std::wstring tag_, outerHtml_, outerText_, innerHtml_;
  std::shared_ptr<Page> stallsOnRelease_;
};

class Elements : public IHTMLElementCollectionStub {
 public:
  STANDIN_UNKNOWN
  explicit Elements(std::shared_ptr<Page> page) : page_(std::move(page)) {}
  virtual ~Elements() = default;

  HRESULT STDMETHODCALLTYPE get_length(LONG* p) override { return *p = LONG(page_->elements.size()), S_OK; }
  // By position: name holds the position as a number.
  HRESULT STDMETHODCALLTYPE item(VARIANT name, VARIANT, IDispatch** p) override {
    *p = nullptr;
    if (name.vt != VT_I4 || name.lVal < 0 || std::size_t(name.lVal) >= page_->elements.size()) return S_OK;
    const auto& [tag, outer] = page_->elements[std::size_t(name.lVal)];
    *p = new Element(tag, outer, L"", L"");
    return S_OK;
  }

 private:
  void* Query(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IHTMLElementCollection)
      return static_cast<IHTMLElementCollection*>(this);
    return nullptr;
  }
  std::shared_ptr<Page> page_;
};

IHTMLDocument2* NewDocument(std::shared_ptr<Page> page, IWebBrowser2* browser,
                            IHTMLDocument2* holder = nullptr);
// The document LEVELS levels above this one, or the outermost; the caller gets a reference.
IHTMLDocument2* Ancestor(IHTMLDocument2* document, int levels);
const std::shared_ptr<Page>& PageOf(IHTMLDocument2* document);

// The browser object: its Parent is itself, as for a top-level browser.
class Browser : public IWebBrowser2Stub {
 public:
  STANDIN_UNKNOWN
  explicit Browser(std::shared_ptr<Page> page) : page_(std::move(page)) {}
  virtual ~Browser() = default;

  HRESULT STDMETHODCALLTYPE get_Parent(IDispatch** p) override {
    *p = static_cast<IWebBrowser2*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Document(IDispatch** p) override {
    *p = nullptr;
    const HRESULT hr = Answer(*page_, "Document");
    if (FAILED(hr)) return hr;
    *p = NewDocument(page_, this);
    return hr;
  }

 private:
  void* Query(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IWebBrowser || iid == IID_IWebBrowserApp ||
        iid == IID_IWebBrowser2)
      return static_cast<IWebBrowser2*>(this);
    return nullptr;
  }
  std::shared_ptr<Page> page_;
};

// A document's window, which is also its collection of frames.
class Window : public IHTMLWindow2Stub, public IServiceProvider {
 public:
  STANDIN_UNKNOWN
  Window(std::shared_ptr<Page> page, IHTMLDocument2* document, IWebBrowser2* browser)
      : page_(std::move(page)), document_(document), browser_(browser) {
    document_->AddRef();
    if (browser_) browser_->AddRef();
  }
  virtual ~Window() {
    document_->Release();
    if (browser_) browser_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_document(IHTMLDocument2** p) override {
    *p = document_;
    document_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_length(LONG* p) override { return *p = LONG(page_->frames.size()), S_OK; }
  HRESULT STDMETHODCALLTYPE item(VARIANT* index, VARIANT* result) override {
    VariantInit(result);
    if (index->vt != VT_I4 || index->lVal < 0 || std::size_t(index->lVal) >= page_->frames.size())
      return E_INVALIDARG;
    if (index->lVal == page_->stallFrames) Stall(*page_);
    if (Replaced(*page_)) return E_FAIL;
    const auto& frame = page_->frames[std::size_t(index->lVal)];
    // A frame leading back shows the very object of its ancestor, as the
    // program sees a document it is already walking.
    IHTMLDocument2* document =
        frame->up >= 0 ? Ancestor(document_, frame->up) : NewDocument(frame, nullptr, document_);
    auto* window = new Window(PageOf(document), document, nullptr);
    document->Release();
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IHTMLWindow2*>(window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryService(REFGUID service, REFIID iid, void** out) override {
    *out = nullptr;
    if (!browser_ || service != SID_SWebBrowserApp) return E_NOINTERFACE;
    const HRESULT hr = browser_->QueryInterface(iid, out);
    return FAILED(hr) ? hr : Answer(*page_, "QueryService");
  }

 private:
  void* Query(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IHTMLFramesCollection2 ||
        iid == IID_IHTMLWindow2)
      return static_cast<IHTMLWindow2*>(this);
    if (iid == IID_IServiceProvider && !page_->refused.count("IServiceProvider"))
      return static_cast<IServiceProvider*>(this);
    return nullptr;
  }
  std::shared_ptr<Page> page_;
  IHTMLDocument2* document_;
  IWebBrowser2* browser_;
};

class Document : public IHTMLDocument2Stub, public IPersistStreamInitStub {
 public:
  STANDIN_UNKNOWN
  Document(std::shared_ptr<Page> page, IWebBrowser2* browser, IHTMLDocument2* holder)
      : page_(std::move(page)), browser_(browser), holder_(holder) {
    if (browser_) browser_->AddRef();
    if (holder_) holder_->AddRef();
  }
  virtual ~Document() {
    if (browser_) browser_->Release();
    if (holder_) holder_->Release();
  }

  IHTMLDocument2* Up(int levels) {
    Document* at = this;
    for (; levels > 0 && at->holder_; --levels) at = static_cast<Document*>(at->holder_);
    at->AddRef();
    return at;
  }
  const std::shared_ptr<Page>& page() const { return page_; }

  HRESULT STDMETHODCALLTYPE get_body(IHTMLElement** p) override {
    std::wstring outer = L"<BODY>" + page_->html + L"</BODY>";
    for (const auto& [tag, markup] : page_->elements)
      if (tag == L"BODY") outer = markup;
    *p = new Element(L"BODY", outer, page_->text, page_->html, page_->stallRelease ? page_ : nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_all(IHTMLElementCollection** p) override {
    *p = new Elements(page_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_parentWindow(IHTMLWindow2** p) override {
    *p = nullptr;
    const HRESULT hr = Answer(*page_, "parentWindow");
    if (FAILED(hr)) return hr;
    *p = new Window(page_, this, browser_);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE get_frames(IHTMLFramesCollection2** p) override {
    *p = new Window(page_, this, browser_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_charset(BSTR* p) override {
    *p = nullptr;
    const std::wstring name = CharsetName(page_->charset);
    if (name.empty()) return E_NOTIMPL;
    const HRESULT hr = Answer(*page_, "charset");
    if (SUCCEEDED(hr)) *p = Bstr(name);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Save(LPSTREAM stream, WINBOOL) override {
    const HRESULT hr = Answer(*page_, "Save");
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    const HRESULT wrote = stream->Write(page_->saved.data(), ULONG(page_->saved.size()), &written);
    return FAILED(wrote) ? wrote : hr;
  }

 private:
  void* Query(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IHTMLDocument || iid == IID_IHTMLDocument2)
      return static_cast<IHTMLDocument2*>(this);
    if ((iid == IID_IPersist || iid == IID_IPersistStreamInit) && !page_->refused.count("IPersistStreamInit"))
      return static_cast<IPersistStreamInit*>(this);
    return nullptr;
  }
  std::shared_ptr<Page> page_;
  IWebBrowser2* browser_;
  IHTMLDocument2* holder_;  // the document whose frame this is
};

IHTMLDocument2* NewDocument(std::shared_ptr<Page> page, IWebBrowser2* browser, IHTMLDocument2* holder) {
  return new Document(std::move(page), browser, holder);
}

IHTMLDocument2* Ancestor(IHTMLDocument2* document, int levels) {
  return static_cast<Document*>(document)->Up(levels);
}

const std::shared_ptr<Page>& PageOf(IHTMLDocument2* document) {
  return static_cast<Document*>(document)->page();
}

// ---- Interfaces kept served

// Wine's RPC server loses a wake-up when the last object serving an interface
// goes while a call on that interface is still being finished: the release
// (RemRelease) then waits in RpcServerUnregisterIf for ever, and the program
// that released waits for it. Each frame's objects here come and go, taking
// their interfaces down with them; one object of each kind, marshaled for the
// stand-in's life, keeps every interface served, as a browser's own open
// pages do. The objects of each request still come and go as before.
void KeepInterfacesServed() {
  auto page = std::make_shared<Page>();
  auto* browser = new Browser(page);
  IHTMLDocument2* document = NewDocument(page, browser);
  auto* window = new Window(page, document, browser);
  auto* element = new Element(L"BODY", L"", L"", L"");
  auto* elements = new Elements(page);
  // clang-format off
  const std::pair<REFIID, IUnknown*> kept[] = {
      {IID_IWebBrowser2, static_cast<IWebBrowser2*>(browser)},
      {IID_IDispatch, static_cast<IWebBrowser2*>(browser)},
      {IID_IHTMLDocument2, document},
      {IID_IPersistStreamInit, document},
      {IID_IHTMLWindow2, static_cast<IHTMLWindow2*>(window)},
      {IID_IHTMLFramesCollection2, static_cast<IHTMLWindow2*>(window)},
      {IID_IServiceProvider, static_cast<IHTMLWindow2*>(window)},
      {IID_IHTMLElement, static_cast<IHTMLElement*>(element)},
      {IID_IHTMLElementCollection, static_cast<IHTMLElementCollection*>(elements)},
  };
  // clang-format on
  for (const auto& [iid, object] : kept) {
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) ||
        FAILED(CoMarshalInterface(stream, iid, object, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG)))
      std::fprintf(stderr, "an interface is not kept served\n");
    // The stream and the objects stay for the stand-in's life.
  }
}

// ---- Windows

struct PageWindow {
  std::string path;
  std::wstring title;
};
std::vector<PageWindow> g_pages;
UINT g_getObject = 0;

// The server window answers with a document built from the page file as it is now.
LRESULT AnswerGetObject(const PageWindow& window, WPARAM wParam) {
  std::shared_ptr<Page> page = ReadPage(window.path);
  for (int waited = 0; page->hang && waited < 120000; waited += 100) {
    Sleep(100);  // hung: no message is handled meanwhile
    page = ReadPage(window.path);
  }
  if (page->refused.count("object")) return 0;
  auto* browser = new Browser(page);
  IHTMLDocument2* document = NewDocument(page, browser);
  const LRESULT result = LresultFromObject(IID_IHTMLDocument2, wParam, document);
  document->Release();
  browser->Release();
  return result;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto index = std::size_t(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == g_getObject && g_getObject && index < g_pages.size())
    return AnswerGetObject(g_pages[index], wParam);
  switch (message) {
    case WM_SIZE:
      // Each level fills its parent, as the browser's own windows do.
      for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        MoveWindow(child, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    case WM_PAINT:
      if (!GetWindow(hwnd, GW_CHILD) && index < g_pages.size()) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        InflateRect(&r, -8, -8);
        const std::wstring text = ReadPage(g_pages[index].path)->text;
        DrawTextW(dc, text.c_str(), int(text.size()), &r, DT_LEFT | DT_WORDBREAK);
        EndPaint(hwnd, &ps);
        return 0;
      }
      break;
    case WM_DESTROY:
      if (!GetParent(hwnd)) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void RegisterLevelClass(const wchar_t* name) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = name;
  RegisterClassW(&wc);
}

HWND MakeWindow(const wchar_t* windowClass, const wchar_t* name, HWND parent, std::size_t index,
                bool visible = true) {
  const DWORD style = parent ? WS_CHILD | (visible ? WS_VISIBLE : 0) : WS_OVERLAPPEDWINDOW;
  const int at = 20 + 60 * int(index);  // top-level windows in a cascade
  HWND hwnd = CreateWindowExW(0, windowClass, name, style, at, at, 640, 480, parent, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(index));
  return hwnd;
}

// Makes the chain of windows below parent, each a child of the one before.
HWND MakeChain(HWND parent, const std::vector<const wchar_t*>& chain, std::size_t index,
               bool visible = true) {
  HWND level = parent;
  for (const wchar_t* windowClass : chain) {
    level = MakeWindow(windowClass, L"", level, index, visible);
    visible = true;  // the first level alone hides the rest
  }
  return level;
}

// Edge's window: its own drawing, the background tab's hidden server window,
// then the visible one, through windows whose classes say nothing.
void MakeEdgeLevels(HWND window, const Page& page, std::size_t index) {
  MakeWindow(L"StandInDrawing", L"", window, index);
  std::vector<const wchar_t*> chain = {L"StandInTab"};
  for (int level = 2; level < page.depth; ++level) chain.push_back(L"StandInView");
  if (page.depth) chain.push_back(L"Internet Explorer_Server");
  if (!page.backgroundTab.empty()) {
    g_pages.push_back({page.backgroundTab, L""});
    MakeChain(window, chain, g_pages.size() - 1, false);
  }
  MakeChain(window, page.depth ? chain : std::vector<const wchar_t*>{L"StandInTab", L"StandInView"}, index);
}

// Makes the windows and answers their messages until the last one closes.
void Serve(int argc, char** argv) {
  g_getObject = RegisterWindowMessageW(L"WM_HTML_GETOBJECT");
  for (const wchar_t* name :
       {L"StandInFrame", L"Frame Tab", L"TabWindowClass", L"Shell DocObject View",
        L"Internet Explorer_Server", L"Chrome_WidgetWin_1", L"StandInDrawing", L"StandInTab", L"StandInView"})
    RegisterLevelClass(name);

  std::vector<std::shared_ptr<Page>> pages;
  for (int i = 1; i < argc; ++i) {
    pages.push_back(ReadPage(argv[i]));
    g_pages.push_back({argv[i], pages.back()->title});
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& page = *pages[i];
    HWND window = MakeWindow(page.layout == Layout::Edge ? L"Chrome_WidgetWin_1" : L"StandInFrame",
                             page.title.c_str(), nullptr, i);
    if (page.layout == Layout::Edge)
      MakeEdgeLevels(window, page, i);
    else if (page.layout == Layout::Classic)
      MakeChain(window, {L"Shell DocObject View", L"Internet Explorer_Server"}, i);
    else
      MakeChain(window,
                {L"Frame Tab", L"TabWindowClass", L"Shell DocObject View", L"Internet Explorer_Server"}, i);
    ShowWindow(window, SW_SHOW);
    RECT r;
    GetClientRect(window, &r);
    SendMessageW(window, WM_SIZE, 0, MAKELPARAM(r.right, r.bottom));
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: standin PAGE-FILE...\n");
    return 2;
  }
  CoInitialize(nullptr);
  {
    const HeldTypeLibraries typeLibraries;  // for the stand-in's life: each marshaled call stays cheap
    KeepInterfacesServed();
    Serve(argc, argv);
  }
  CoUninitialize();
  return 0;
}
