#include "ie/IeKz.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/Ansi.h"
#include "platform/MessagePump.h"
#include "platform/Ole.h"

namespace {

constexpr UINT kMessageTimeoutMs = 1000;
constexpr SIZE_T kSaveBufferSize = 16 * 1024 * 1024;

constexpr char kSeparatorBlock[] =
    "\r\n*--------------------------------------------------------------------------*\r\n";
constexpr std::size_t kSeparatorBlockSize = sizeof kSeparatorBlock - 1;
static_assert(kSeparatorBlockSize == 80);

// ---- Lookup

// GetWindowTextA is given 255 of the 256 bytes: a title holds 254 at most.
constexpr int kTitleBufferSize = 256;
constexpr int kTitleReadCount = 255;
constexpr std::size_t kTitleLimit = 254;
// The title line a tab's text may be given in front of the view.
constexpr std::size_t kTitleRoom = kTitleLimit + 2;

constexpr char kServerClass[] = "Internet Explorer_Server";

void ReadTitle(HWND window, char (&buffer)[kTitleBufferSize]) {
  buffer[0] = '\0';
  GetWindowTextA(window, buffer, kTitleReadCount);
  buffer[kTitleBufferSize - 1] = '\0';
}

struct TitleSearch {
  std::string_view title;
  HWND found = nullptr;
};

// The system calls these back from its own frames: they raise nothing.
BOOL CALLBACK MatchTitle(HWND window, LPARAM param) {
  auto& search = *reinterpret_cast<TitleSearch*>(param);
  char name[kTitleBufferSize];
  ReadTitle(window, name);
  if (search.title != name) return TRUE;
  search.found = window;
  return FALSE;
}

// The top-level window that bears the title as titles are read: the first
// whose name, read the same way, equals it. FindWindowA compares the title
// with the real names, which a title does not match when its characters
// were outside the code page (each one read as '?') or when it was cut.
HWND FindTopLevelWindow(const std::string& title) {
  // No title read is this long: such a title was given whole.
  if (title.size() > kTitleLimit) return FindWindowA(nullptr, title.c_str());
  TitleSearch search{title};
  EnumWindows(&MatchTitle, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Class names compare as the system compares them, ignoring ASCII case.
bool SameClass(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

HWND FindThroughChain(HWND window, std::initializer_list<const char*> chain) {
  for (const char* windowClass : chain) {
    window = FindWindowExA(window, nullptr, windowClass, nullptr);
    if (!window) return nullptr;
  }
  return window;
}

HWND FindTabbedServer(HWND top) {
  return FindThroughChain(top, {"Frame Tab", "TabWindowClass", "Shell DocObject View", kServerClass});
}

HWND FindClassicServer(HWND top) { return FindThroughChain(top, {"Shell DocObject View", kServerClass}); }

BOOL CALLBACK MatchVisibleServer(HWND window, LPARAM param) {
  char windowClass[256];
  if (GetClassNameA(window, windowClass, sizeof windowClass) <= 0 || !SameClass(windowClass, kServerClass) ||
      !IsWindowVisible(window))
    return TRUE;
  *reinterpret_cast<HWND*>(param) = window;
  return FALSE;
}

// A page hosted in another browser's window, several levels down through
// windows of its own: the first visible server window among all descendants
// (a background tab's is hidden).
HWND FindHostedServer(HWND top) {
  HWND found = nullptr;
  EnumChildWindows(top, &MatchVisibleServer, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The server windows that one lookup has reached: its last layout may come
// down to a window that a chain reached already, and a hung one would cost
// a second time-out for nothing.
using ServerWindows = std::vector<HWND>;

void FindBrowserInLayout(const std::string& title, HWND (*findServer)(HWND top), ServerWindows* reached,
                         ComPtr<IDispatch>& browser) {
  try {
    const HWND top = FindTopLevelWindow(title);
    if (!top) return;
    const HWND server = findServer(top);
    if (!server) return;
    if (reached) {
      if (std::find(reached->begin(), reached->end(), server) != reached->end()) return;
      reached->push_back(server);
    }
    ComPtr<IWebBrowser2> webBrowser;
    GetBrowserFromServerWindow(server, webBrowser);
    if (!webBrowser) return;
    OleCheck(webBrowser->get_Parent(browser.Put()));
  } catch (const ECallCancelled&) {
    browser.Reset();
    throw;
  } catch (...) {
    browser.Reset();
  }
}

class LibraryHandle {
 public:
  explicit LibraryHandle(HMODULE module) : module_(module) {}
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  ~LibraryHandle() {
    if (module_) FreeLibrary(module_);
  }
  HMODULE Get() const { return module_; }

 private:
  HMODULE module_;
};

// ---- Frame walk

enum class BodyProperty { OuterText, InnerHtml };

// The documents being walked on the current path, by COM identity.
using WalkPath = std::vector<IUnknown*>;

ComPtr<IUnknown> Identity(IHTMLDocument2* document) {
  ComPtr<IUnknown> identity;
  if (document->QueryInterface(IID_IUnknown, identity.PutVoid()) != S_OK || !identity)
    identity = ComPtr<IUnknown>::Share(document);
  return identity;
}

// How a document's own body was read: a document may really have none, which
// is not the same as a body we could not read.
enum class BodyRead { kRead, kNone, kFailed };

BodyRead ReadBody(IHTMLDocument2* document, BodyProperty property, std::string& gathered) {
  try {
    ComPtr<IHTMLElement> body;
    if (const HRESULT hr = document->get_body(body.Put()); FAILED(hr)) {
      if (hr == RPC_E_CALL_CANCELED) RaiseOleError(hr);
      return BodyRead::kFailed;
    }
    if (!body) return BodyRead::kNone;
    BStr bodyText;
    OleCheck(property == BodyProperty::OuterText ? body->get_outerText(bodyText.Put())
                                                 : body->get_innerHTML(bodyText.Put()));
    // Room for the text at its longest in the code page, the frames' texts
    // after it and the title line put in front: a text of megabytes is then
    // never moved to a larger block, and room never written is no memory used.
    gathered.clear();
    gathered.reserve(kSeparatorBlockSize + 3 * std::size_t(bodyText.Length()) + kTitleRoom);
    gathered.assign(kSeparatorBlock, kSeparatorBlockSize);
    AppendWideAsAnsi(WideView(bodyText.Data(), bodyText.Length()), gathered);
    return BodyRead::kRead;
  } catch (const ECallCancelled&) {
    throw;
  } catch (...) {
    gathered.clear();
    return BodyRead::kFailed;
  }
}

// pageBody, given for the page's own document, tells how its body was read;
// a page whose body could not be read is not walked further.
void Walk(IHTMLDocument2* document, BodyProperty property, WalkPath& path, std::string& text,
          BodyRead* pageBody = nullptr) {
  const ComPtr<IHTMLDocument2> held = ComPtr<IHTMLDocument2>::Share(document);
  std::string gathered;
  ComPtr<IUnknown> identity;
  bool onPath = false;
  if (held) {
    try {
      identity = Identity(held.Get());
      // Frames that lead back to a document already being walked would
      // recurse without end; such a document gives nothing.
      if (path.size() < kMaxFrameDepth && std::find(path.begin(), path.end(), identity.Get()) == path.end()) {
        path.push_back(identity.Get());
        onPath = true;
      }
    } catch (const ECallCancelled&) {
      throw;
    } catch (...) {
    }
  }
  if (onPath) {
    const BodyRead body = ReadBody(held.Get(), property, gathered);
    if (pageBody) *pageBody = body;
    if (pageBody && body == BodyRead::kFailed) {
      path.pop_back();
      text.clear();
      return;
    }

    try {
      ComPtr<IHTMLFramesCollection2> frames;
      OleCheck(held->get_frames(frames.Put()));
      if (!frames) throw EOleError(E_POINTER);
      LONG count = 0;
      OleCheck(frames->get_length(&count));
      for (LONG index = 0; index < count; ++index) {
        ProcessMessages();
        OleVariant indexArg(index);
        try {
          OleVariant entry;
          OleCheck(frames->item(indexArg.Ptr(), entry.Ptr()));
          if (entry.Get().vt != VT_DISPATCH || !entry.Get().pdispVal) throw EOleError(E_NOINTERFACE);
          const ComPtr<IHTMLWindow2> window = InterfaceCast<IHTMLWindow2>(entry.Get().pdispVal);
          ComPtr<IHTMLDocument2> frameDocument;
          OleCheck(window->get_document(frameDocument.Put()));
          std::string frameText;
          Walk(frameDocument.Get(), property, path, frameText);
          gathered.append(kSeparatorBlock, kSeparatorBlockSize);
          gathered += frameText;
        } catch (const ECallCancelled&) {
          throw;
        } catch (...) {
        }
      }
    } catch (const ECallCancelled&) {
      throw;
    } catch (...) {
    }
    path.pop_back();
  }
  text = std::move(gathered);
}

void CollectDocument(IHTMLDocument2* document, BodyProperty property, std::string& text) {
  WalkPath path;
  Walk(document, property, path, text);
}

// A page that cannot be reached, or whose body cannot be read, is no empty
// page: the view fails, and its tab keeps what it showed.
[[noreturn]] void PageUnreadable() { throw EOleError(E_FAIL); }

void ProduceFrameView(const std::string& title, BodyProperty property, std::string& text) {
  const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
  if (!document) PageUnreadable();
  WalkPath path;
  BodyRead body = BodyRead::kNone;
  std::string gathered;
  Walk(document.Get(), property, path, gathered, &body);
  if (body == BodyRead::kFailed) PageUnreadable();
  text = std::move(gathered);
}

// ---- Saved source

// The charset the document names for itself; empty when it names none.
std::string DocumentCharset(IHTMLDocument2* document) {
  BStr name;
  if (FAILED(document->get_charset(name.Put()))) return {};
  std::string charset;
  for (UINT i = 0; i < name.Length(); ++i) {
    if (name.Data()[i] >= 0x80) return {};  // no charset has such a name
    charset += char(name.Data()[i]);
  }
  return charset;
}

// UTF-16 code units from their bytes, an odd last byte left out; lone
// surrogates stay, for the conversion to turn into '?'.
WideString Utf16Units(std::string_view bytes, bool bigEndian) {
  WideString units(bytes.size() / 2, WCHAR(0));
  const std::size_t high = bigEndian ? 0 : 1;
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = WCHAR(static_cast<unsigned char>(bytes[2 * i + high]) << 8 |
                     static_cast<unsigned char>(bytes[2 * i + 1 - high]));
  return units;
}

// The text of a saved form in the ANSI code page. A form in UTF-16, known by
// its byte-order mark or its charset, is converted whole; any other form ends
// at its first zero byte and is converted from its charset when that is known
// and not the code page's own, else it keeps its bytes.
std::string SavedFormText(std::string_view form, const std::string& charset) {
  const UINT from = CodePageOfCharset(charset);
  WideString wide;
  if (form.size() >= 2 && form[0] == '\xFF' && form[1] == '\xFE') {
    wide = Utf16Units(form, false);
  } else if (from == 1200 || from == 1201) {
    wide = Utf16Units(form, from == 1201);
  } else {
    form = form.substr(0, form.find('\0'));
    if (!from || from == AnsiCodePage() || !CodePageToWide(form, from, wide)) return std::string(form);
  }
  WideView text(wide);
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  return WideToAnsi(text);
}

}  // namespace

std::string GetWindowTitle(HWND window) {
  char buffer[kTitleBufferSize];
  ReadTitle(window, buffer);
  return std::string(buffer);
}

void FindTabbedBrowser(const std::string& title, ComPtr<IDispatch>& browser) {
  FindBrowserInLayout(title, &FindTabbedServer, nullptr, browser);
}

void FindClassicBrowser(const std::string& title, ComPtr<IDispatch>& browser) {
  FindBrowserInLayout(title, &FindClassicServer, nullptr, browser);
}

void FindHostedBrowser(const std::string& title, ComPtr<IDispatch>& browser) {
  FindBrowserInLayout(title, &FindHostedServer, nullptr, browser);
}

void FindBrowserByTitle(const std::string& title, ComPtr<IDispatch>& browser) {
  try {
    ServerWindows reached;
    FindBrowserInLayout(title, &FindTabbedServer, &reached, browser);
    if (!browser) FindBrowserInLayout(title, &FindClassicServer, &reached, browser);
    if (!browser) FindBrowserInLayout(title, &FindHostedServer, &reached, browser);
  } catch (const ECallCancelled&) {
    throw;
  } catch (...) {
  }
}

void GetBrowserFromServerWindow(HWND serverWindow, ComPtr<IWebBrowser2>& browser) {
  const LibraryHandle library(LoadLibraryA("Oleacc.dll"));
  if (!library.Get()) return;
  const FARPROC entry = GetProcAddress(library.Get(), "ObjectFromLresult");
  if (!entry) return;
  const auto objectFromLresult = reinterpret_cast<LPFNOBJECTFROMLRESULT>(reinterpret_cast<void (*)()>(entry));

  const UINT message = RegisterWindowMessageA("WM_HTML_GETOBJECT");
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(serverWindow, message, 0, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs, &result)) return;

  ComPtr<IHTMLDocument2> document;
  if (objectFromLresult(static_cast<LRESULT>(result), IID_IHTMLDocument2, 0, document.PutVoid()) != S_OK ||
      !document)
    return;

  browser.Reset();
  ComPtr<IHTMLWindow2> window;
  OleCheck(document->get_parentWindow(window.Put()));
  if (!window) throw EOleError(E_POINTER);
  const ComPtr<IServiceProvider> provider = InterfaceCast<IServiceProvider>(window.Get());
  provider->QueryService(SID_SWebBrowserApp, IID_IWebBrowser2, browser.PutVoid());
}

ComPtr<IHTMLDocument2> GetPageDocument(const std::string& title) {
  try {
    ComPtr<IDispatch> located;
    FindBrowserByTitle(title, located);
    if (!located) return {};
    ComPtr<IWebBrowser2> browser;
    if (!SUCCEEDED(located->QueryInterface(IID_IWebBrowser2, browser.PutVoid())) || !browser) return {};
    ComPtr<IDispatch> document;
    OleCheck(browser->get_Document(document.Put()));
    return InterfaceCast<IHTMLDocument2>(document.Get());
  } catch (const ECallCancelled&) {
    throw;
  } catch (...) {
    return {};
  }
}

void CollectDocumentText(IHTMLDocument2* document, std::string& text) {
  CollectDocument(document, BodyProperty::OuterText, text);
}

void CollectDocumentBodyHtml(IHTMLDocument2* document, std::string& text) {
  CollectDocument(document, BodyProperty::InnerHtml, text);
}

void GetPageText(const std::string& title, std::string& text) {
  ProduceFrameView(title, BodyProperty::OuterText, text);
}

void GetPageBodyHtml(const std::string& title, std::string& text) {
  ProduceFrameView(title, BodyProperty::InnerHtml, text);
}

void GetPageSavedSource(const std::string& title, std::string& text) {
  const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
  if (!document) PageUnreadable();

  ComPtr<IPersistStreamInit> persist;
  OleCheck(document->QueryInterface(IID_IPersistStreamInit, persist.PutVoid()));
  if (!persist) throw EOleError(E_NOINTERFACE);

  std::string saved;
  {
    const HGLOBAL buffer = GlobalAlloc(GMEM_ZEROINIT | GMEM_FIXED, kSaveBufferSize);
    if (!buffer) throw EOSError(GetLastError());
    ComPtr<IStream> stream;
    const HRESULT created = CreateStreamOnHGlobal(buffer, TRUE, stream.Put());
    if (FAILED(created) || !stream) {
      GlobalFree(buffer);
      OleCheck(created);
      throw EOleError(E_POINTER);
    }
    OleCheck(persist->Save(stream.Get(), FALSE));
    const std::string charset = DocumentCharset(document.Get());

    // The saved form's length is where the stream's pointer stands, and its
    // bytes are in whatever block the stream holds now: a form too large for
    // the save buffer moves the stream to a larger block.
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    OleCheck(stream->Seek(zero, STREAM_SEEK_CUR, &end));
    HGLOBAL held = nullptr;
    OleCheck(GetHGlobalFromStream(stream.Get(), &held));
    const auto* bytes = static_cast<const char*>(GlobalLock(held));
    if (!bytes) throw EOSError(GetLastError());
    const std::size_t length = static_cast<std::size_t>(std::min<ULONGLONG>(end.QuadPart, GlobalSize(held)));
    try {
      saved = SavedFormText(std::string_view(bytes, length), charset);
    } catch (...) {
      GlobalUnlock(held);
      throw;
    }
    GlobalUnlock(held);
  }
  text = std::move(saved);
}

void GetPageRootHtml(const std::string& title, std::string& text) {
  text.clear();
  const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
  if (!document) PageUnreadable();

  ComPtr<IHTMLElementCollection> all;
  OleCheck(document->get_all(all.Put()));
  if (!all) throw EOleError(E_POINTER);
  LONG count = 0;
  OleCheck(all->get_length(&count));

  OleVariant name(0);
  const OleVariant index(0);
  ComPtr<IDispatch> item;
  ComPtr<IHTMLElement> element;
  for (LONG position = 0; position < count; ++position) {
    name.Ptr()->lVal = position;
    item.Reset();
    OleCheck(all->item(name.Get(), index.Get(), item.Put()));
    if (!item) throw EOleError(E_POINTER);
    element = InterfaceCast<IHTMLElement>(item.Get());

    BStr tagName;
    OleCheck(element->get_tagName(tagName.Put()));
    std::string tag = WideToAnsi(WideView(tagName.Data(), tagName.Length()));
    for (char& c : tag)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (tag != "HTML") continue;

    BStr outer;
    OleCheck(element->get_outerHTML(outer.Put()));
    // The first root converts alone: the same text, without a second wide copy of it.
    if (text.empty()) {
      text = WideToAnsi(WideView(outer.Data(), outer.Length()));
      continue;
    }
    WideString widened = AnsiToWide(text);
    widened.append(outer.Data(), outer.Length());
    text = WideToAnsi(widened);
  }
}
