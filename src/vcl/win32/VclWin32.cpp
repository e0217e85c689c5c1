// The Win32 component backend: each control is a window of its own (the
// system's tab control, edit and button classes, our own class for the form,
// panels and tab sheets); ticks are WM_TIMER messages of a hidden window, so
// they arrive through the message loop like every other message.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vcl/TextChange.h"
#include "vcl/VclBackend.h"
#include "vcl/win32/CallBound.h"
// clang-format off
#include <commctrl.h>  // needs <windows.h> before it
#include <commdlg.h>
// clang-format on

struct NativePeer {
  PeerKind kind = PeerKind::Form;
  TComponent* component = nullptr;
  HWND hwnd = nullptr;
  std::wstring caption;  // kept until the window exists; a tab sheet's tab text
  AnsiString text;       // a memo's text until its window exists
  TScrollStyle scrollBars = ssNone;
  HFONT font = nullptr;   // the form's, shared by every control on it
  bool mainForm = false;  // closing it ends the message loop
};

namespace {

constexpr wchar_t kContainerClass[] = L"TarnwickContainer";
constexpr wchar_t kTimerClass[] = L"TarnwickTimers";

HINSTANCE g_instance = nullptr;
HWND g_timerWindow = nullptr;
std::vector<NativePeer*> g_timers;  // live timers; a late WM_TIMER of a dead one is dropped
bool g_terminated = false;
int g_nextId = 100;

std::wstring Wide(const UnicodeString& s) { return std::wstring(s.begin(), s.end()); }
UnicodeString Utf16(const std::wstring& s) { return UnicodeString(s.begin(), s.end()); }

std::wstring WindowTextW(HWND hwnd) {
  std::wstring text(std::size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(std::size_t(GetWindowTextW(hwnd, text.data(), int(text.size()))));
  return text;
}

NativePeer* PeerOfWindow(HWND hwnd) {
  return hwnd ? reinterpret_cast<NativePeer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) : nullptr;
}

HWND WindowOf(const TControl* control) {
  return control && control->Peer() ? control->Peer()->hwnd : nullptr;
}

NativePeer* FormPeerOf(const TControl& control) {
  const TControl* c = &control;
  while (c->Parent()) c = c->Parent();
  return c->Peer() && c->Peer()->kind == PeerKind::Form ? c->Peer() : nullptr;
}

// An exception that escapes an event handler is shown as the VCL shows it,
// instead of unwinding through the system's window procedures.
template <class Fn>
void Guarded(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    MessageBoxA(nullptr, e.what(), "TarnwickV1.0", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
  } catch (...) {
    MessageBoxA(nullptr, "Unexpected error", "TarnwickV1.0", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
  }
}

// ---- Tab sheets

int PageIndex(const TTabSheet& sheet) {
  const auto& pages = sheet.PageControl()->Pages();
  return int(std::find(pages.begin(), pages.end(), &sheet) - pages.begin());
}

// Shows the page of the selected tab and hides the others.
void ShowSelectedPage(const TPageControl& control) {
  const int selected = int(SendMessageW(WindowOf(&control), TCM_GETCURSEL, 0, 0));
  for (std::size_t i = 0; i < control.Pages().size(); ++i)
    if (HWND page = WindowOf(control.Pages()[i])) ShowWindow(page, int(i) == selected ? SW_SHOW : SW_HIDE);
}

// Every page fills the tab control's display area.
void LayoutPages(const TPageControl& control) {
  HWND tabs = WindowOf(&control);
  if (!tabs) return;
  RECT area;
  GetClientRect(tabs, &area);
  SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  for (TTabSheet* page : control.Pages())
    if (HWND w = WindowOf(page))
      MoveWindow(w, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
}

// Places the children of a control by their alignment, as the VCL does when
// the window is shown: top-aligned ones take strips, a client-aligned one the rest.
void AlignChildren(TControl& parent) {
  NativePeer* p = parent.Peer();
  if (!p || !p->hwnd) return;
  if (p->kind == PeerKind::PageControl) {
    LayoutPages(static_cast<TPageControl&>(parent));
  } else {
    RECT r;
    GetClientRect(p->hwnd, &r);
    if (p->kind == PeerKind::Panel) InflateRect(&r, -1, -1);  // inside the bevel
    for (TControl* child : parent.Children()) {
      const int w = child->Width(), h = child->Height();
      switch (child->Align()) {
        case alTop:
          child->SetBounds(r.left, r.top, r.right - r.left, h);
          r.top += h;
          break;
        case alBottom:
          child->SetBounds(r.left, r.bottom - h, r.right - r.left, h);
          r.bottom -= h;
          break;
        case alLeft:
          child->SetBounds(r.left, r.top, w, r.bottom - r.top);
          r.left += w;
          break;
        case alRight:
          child->SetBounds(r.right - w, r.top, w, r.bottom - r.top);
          r.right -= w;
          break;
        default:
          break;
      }
    }
    for (TControl* child : parent.Children())
      if (child->Align() == alClient)
        child->SetBounds(r.left, r.top, std::max(0L, r.right - r.left), std::max(0L, r.bottom - r.top));
  }
  for (TControl* child : parent.Children()) AlignChildren(*child);
}

// ---- Find in the tab in front, with the system's Find dialog

UINT g_findMessage = 0;  // FINDMSGSTRINGW, how the dialog reports to its owner
HWND g_findDialog = nullptr;
wchar_t g_findWhat[256] = L"";
FINDREPLACEW g_find{};

BOOL CALLBACK FindVisibleEdit(HWND child, LPARAM found) {
  wchar_t name[16] = {};
  GetClassNameW(child, name, int(std::size(name)));
  if (lstrcmpiW(name, L"Edit") != 0 || !IsWindowVisible(child)) return TRUE;
  *reinterpret_cast<HWND*>(found) = child;
  return FALSE;
}

// The memo of the tab in front: the one a form shows; the others' pages are hidden.
HWND FrontMemo(HWND form) {
  HWND found = nullptr;
  EnumChildWindows(form, &FindVisibleEdit, reinterpret_cast<LPARAM>(&found));
  return found;
}

// Selects the next (or previous) place of what after (or before) the
// selection, going on from the other end of the text when there is none.
bool FindInMemo(HWND edit, std::wstring what, bool down, bool matchCase) {
  if (!edit || what.empty()) return false;
  std::wstring text = WindowTextW(edit);
  if (!matchCase) {
    CharLowerBuffW(text.data(), DWORD(text.size()));
    CharLowerBuffW(what.data(), DWORD(what.size()));
  }
  DWORD selStart = 0, selEnd = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
  std::size_t at = down       ? text.find(what, selEnd)
                   : selStart ? text.rfind(what, selStart - 1)
                              : std::wstring::npos;
  if (at == std::wstring::npos) at = down ? text.find(what) : text.rfind(what);
  if (at == std::wstring::npos) return false;
  SendMessageW(edit, EM_SETSEL, WPARAM(at), LPARAM(at + what.size()));
  SendMessageW(edit, EM_SCROLLCARET, 0, 0);
  return true;
}

void OpenFind(HWND form) {
  if (g_findDialog) {
    SetActiveWindow(g_findDialog);
    return;
  }
  const DWORD kept = g_find.lStructSize ? g_find.Flags & (FR_DOWN | FR_MATCHCASE) : FR_DOWN;
  g_find = FINDREPLACEW{};
  g_find.lStructSize = sizeof g_find;
  g_find.hwndOwner = form;
  g_find.Flags = kept | FR_HIDEWHOLEWORD;
  g_find.lpstrFindWhat = g_findWhat;
  g_find.wFindWhatLen = WORD(std::size(g_findWhat));
  g_findDialog = FindTextW(&g_find);
}

void OnFindMessage(HWND form, const FINDREPLACEW& find) {
  if (find.Flags & FR_DIALOGTERM) {
    g_findDialog = nullptr;
  } else if (find.Flags & FR_FINDNEXT) {
    if (!FindInMemo(FrontMemo(form), find.lpstrFindWhat, find.Flags & FR_DOWN, find.Flags & FR_MATCHCASE))
      MessageBeep(MB_OK);
  }
}

// Ctrl+F on a form opens the Find dialog; F3 and Shift+F3 find the next and
// the previous place again.
bool OnFindKey(const MSG& msg) {
  if (msg.message != WM_KEYDOWN) return false;
  HWND form = GetAncestor(msg.hwnd, GA_ROOT);
  wchar_t name[32] = {};
  GetClassNameW(form, name, int(std::size(name)));
  if (lstrcmpW(name, kContainerClass) != 0) return false;
  const bool control = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
  if (msg.wParam == 'F' && control && !shift) {
    OpenFind(form);
    return true;
  }
  if (msg.wParam != VK_F3 || control) return false;
  if (!g_findWhat[0]) {
    OpenFind(form);
  } else if (!FindInMemo(FrontMemo(form), g_findWhat, !shift, g_find.Flags & FR_MATCHCASE)) {
    MessageBeep(MB_OK);
  }
  return true;
}

// ---- Window procedures

void OnCommand(WPARAM wParam, LPARAM lParam) {
  NativePeer* from = PeerOfWindow(reinterpret_cast<HWND>(lParam));
  if (from && from->kind == PeerKind::Button && HIWORD(wParam) == BN_CLICKED) {
    auto* button = static_cast<TButton*>(from->component);
    Guarded([button] { button->Click(); });
  }
}

void PaintPanel(HWND hwnd, NativePeer* peer) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  NativePeer* form = FormPeerOf(*static_cast<TControl*>(peer->component));
  HGDIOBJ oldFont = form && form->font ? SelectObject(dc, form->font) : nullptr;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  std::wstring caption = WindowTextW(hwnd);
  DrawTextW(dc, caption.c_str(), int(caption.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
  if (oldFont) SelectObject(dc, oldFont);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK ContainerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  NativePeer* peer = PeerOfWindow(hwnd);
  if (message == g_findMessage && message) {
    OnFindMessage(hwnd, *reinterpret_cast<const FINDREPLACEW*>(lParam));
    return 0;
  }
  switch (message) {
    case WM_COMMAND:
      OnCommand(wParam, lParam);
      return 0;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      NativePeer* from = PeerOfWindow(header->hwndFrom);
      if (from && from->kind == PeerKind::PageControl && header->code == TCN_SELCHANGE)
        ShowSelectedPage(*static_cast<TPageControl*>(from->component));
      return 0;
    }
    case WM_PAINT:
      if (peer && peer->kind == PeerKind::Panel) {
        PaintPanel(hwnd, peer);
        return 0;
      }
      break;
    case WM_SIZE:
      if (peer && peer->kind == PeerKind::Panel) InvalidateRect(hwnd, nullptr, TRUE);
      break;
    case WM_CLOSE:
      // Like the VCL: the main form hides and the application terminates; the
      // windows live on until the form is destroyed, so a cycle still running
      // can finish writing its tabs.
      if (peer && peer->mainForm) {
        ShowWindow(hwnd, SW_HIDE);
        PostQuitMessage(0);
      } else {
        ShowWindow(hwnd, SW_HIDE);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK TimerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) {
    auto* peer = reinterpret_cast<NativePeer*>(wParam);
    if (std::find(g_timers.begin(), g_timers.end(), peer) != g_timers.end()) {
      auto* timer = static_cast<TTimer*>(peer->component);
      Guarded([timer] { timer->Tick(); });
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// ---- Window creation

DWORD MemoStyle(TScrollStyle scrollBars) {
  // No ES_AUTOHSCROLL: lines wrap at the right edge. What Find selected
  // shows while its dialog has the focus.
  DWORD style =
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL;
  if (scrollBars == ssVertical || scrollBars == ssBoth) style |= WS_VSCROLL;
  if (scrollBars == ssHorizontal || scrollBars == ssBoth) style |= WS_HSCROLL | ES_AUTOHSCROLL;
  return style;
}

HWND CreateChild(NativePeer* peer, HWND parent, const RECT& r, int id) {
  const wchar_t* windowClass = kContainerClass;
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS, exStyle = 0;
  switch (peer->kind) {
    case PeerKind::Panel:
      style |= WS_VISIBLE | WS_CLIPCHILDREN;
      exStyle = WS_EX_CONTROLPARENT;
      break;
    case PeerKind::PageControl:
      windowClass = WC_TABCONTROLW;
      style |= WS_VISIBLE | WS_CLIPCHILDREN | WS_TABSTOP;
      exStyle = WS_EX_CONTROLPARENT;
      break;
    case PeerKind::TabSheet:
      style |= WS_CLIPCHILDREN;  // shown when its tab is selected
      exStyle = WS_EX_CONTROLPARENT;
      break;
    case PeerKind::Memo:
      windowClass = L"EDIT";
      style = MemoStyle(peer->scrollBars);
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case PeerKind::Button:
      windowClass = L"BUTTON";
      style |= WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
      break;
    default:
      return nullptr;
  }
  const wchar_t* text = peer->kind == PeerKind::TabSheet ? L"" : peer->caption.c_str();
  HWND hwnd =
      CreateWindowExW(exStyle, windowClass, text, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                      parent, reinterpret_cast<HMENU>(INT_PTR(id)), g_instance, peer);
  if (!hwnd) return nullptr;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(peer));
  if (NativePeer* form = FormPeerOf(*static_cast<TControl*>(peer->component)); form && form->font)
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(form->font), FALSE);
  if (peer->kind == PeerKind::Memo) {
    SendMessageW(hwnd, EM_SETLIMITTEXT, 0, 0);  // no limit but memory's
    SetWindowTextA(hwnd, peer->text.c_str());
    peer->text.clear();
  }
  return hwnd;
}

RECT BoundsOf(const TControl& control) {
  return RECT{control.Left(), control.Top(), control.Left() + control.Width(),
              control.Top() + control.Height()};
}

// The form's window size for its client size, and its style for a border style.
void FormStyles(TFormBorderStyle border, DWORD& style, DWORD& exStyle) {
  switch (border) {
    case bsDialog:  // caption and close box only
      style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
      exStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
      break;
    case bsSingle:
      style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
      exStyle = WS_EX_WINDOWEDGE;
      break;
    case bsNone:
      style = WS_POPUP;
      exStyle = 0;
      break;
    default:
      style = WS_OVERLAPPEDWINDOW;
      exStyle = WS_EX_WINDOWEDGE;
      break;
  }
  style |= WS_CLIPCHILDREN;
}

BOOL CALLBACK SetFontOfChild(HWND child, LPARAM font) {
  SendMessageW(child, WM_SETFONT, WPARAM(font), TRUE);
  return TRUE;
}

void PlaceForm(TForm& form) {
  HWND hwnd = WindowOf(&form);
  RECT r{0, 0, form.ClientWidth(), form.ClientHeight()};
  AdjustWindowRectEx(&r, DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                     DWORD(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
  SetWindowPos(hwnd, nullptr, form.Left(), form.Top(), r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace

NativePeer* CreatePeer(TComponent& component, PeerKind kind) {
  auto* peer = new NativePeer;
  peer->kind = kind;
  peer->component = &component;
  if (kind == PeerKind::Form) {
    DWORD style, exStyle;
    FormStyles(bsSizeable, style, exStyle);
    peer->hwnd = CreateWindowExW(exStyle, kContainerClass, L"", style, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                                 nullptr, nullptr, g_instance, peer);
  } else if (kind == PeerKind::Timer) {
    g_timers.push_back(peer);
  }
  return peer;
}

void DestroyPeer(NativePeer* peer) {
  if (!peer) return;
  if (peer->kind == PeerKind::Timer) {
    KillTimer(g_timerWindow, reinterpret_cast<UINT_PTR>(peer));
    g_timers.erase(std::remove(g_timers.begin(), g_timers.end(), peer), g_timers.end());
  }
  // A parent destroyed first took its children's windows with it.
  if (peer->hwnd && IsWindow(peer->hwnd) && PeerOfWindow(peer->hwnd) == peer) {
    SetWindowLongPtrW(peer->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(peer->hwnd);
  }
  if (peer->font) DeleteObject(peer->font);
  delete peer;
}

void PeerSetParent(TControl& control) {
  NativePeer* p = control.Peer();
  if (!p || p->kind == PeerKind::Form) return;
  HWND parent = WindowOf(control.Parent());
  if (!parent) return;
  if (p->hwnd) {
    SetParent(p->hwnd, parent);
    return;
  }
  // Windows are made once they have a parent: the system's controls send
  // their notifications to the parent they were created under.
  p->hwnd = CreateChild(p, parent, BoundsOf(control), g_nextId++);
}

void PeerSetBounds(TControl& control) {
  NativePeer* p = control.Peer();
  if (!p || !p->hwnd) return;
  switch (p->kind) {
    case PeerKind::Form:
      PlaceForm(static_cast<TForm&>(control));
      break;
    case PeerKind::TabSheet:  // a page fills its tab control
      break;
    case PeerKind::PageControl:
      MoveWindow(p->hwnd, control.Left(), control.Top(), control.Width(), control.Height(), TRUE);
      LayoutPages(static_cast<TPageControl&>(control));
      break;
    default:
      MoveWindow(p->hwnd, control.Left(), control.Top(), control.Width(), control.Height(), TRUE);
      break;
  }
}

void PeerSetVisible(TControl& control) {
  NativePeer* p = control.Peer();
  if (!p || !p->hwnd || p->kind == PeerKind::Form || p->kind == PeerKind::TabSheet) return;
  ShowWindow(p->hwnd, control.Visible() ? SW_SHOWNA : SW_HIDE);
}

// Creation order already gives the dialog navigation the order of the tab orders.
void PeerSetTabOrder(TControl&) {}

void PeerBringToFront(TControl& control) {
  if (HWND hwnd = WindowOf(&control))
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void PeerSetCaption(TControl& control, const UnicodeString& caption) {
  NativePeer* p = control.Peer();
  p->caption = Wide(caption);
  if (p->kind == PeerKind::TabSheet) {
    auto& sheet = static_cast<TTabSheet&>(control);
    if (!sheet.PageControl()) return;
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = p->caption.data();
    SendMessageW(WindowOf(sheet.PageControl()), TCM_SETITEMW, WPARAM(PageIndex(sheet)),
                 reinterpret_cast<LPARAM>(&item));
    return;
  }
  if (p->hwnd) {
    SetWindowTextW(p->hwnd, p->caption.c_str());
    if (p->kind == PeerKind::Panel) InvalidateRect(p->hwnd, nullptr, TRUE);
  }
}

UnicodeString PeerCaption(const TControl& control) {
  const NativePeer* p = control.Peer();
  if (p->kind == PeerKind::TabSheet || !p->hwnd) return Utf16(p->caption);
  return Utf16(WindowTextW(p->hwnd));
}

void PeerSetMemoText(TMemo& memo, AnsiString text) {
  NativePeer* p = memo.Peer();
  if (!p->hwnd) {
    p->text = std::move(text);
    return;
  }
  SetWindowTextA(p->hwnd, text.c_str());
}

namespace {
// The lines an edit control shows at once.
int VisibleLines(HWND edit) {
  RECT r{};
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
  HDC dc = GetDC(edit);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(edit, dc);
  return metrics.tmHeight > 0 ? std::max(1, int((r.bottom - r.top) / metrics.tmHeight)) : 1;
}

// Where a place in the text before the changes is after them; one inside a
// range replaced stays as far into its new text as it can.
std::size_t Moved(std::size_t at, const std::vector<TextHunk>& hunks) {
  for (const TextHunk& h : hunks) {
    if (at < h.from) return at - h.from + h.to;
    if (at < h.fromEnd) return h.to + std::min(at - h.from, h.toEnd - h.to);
  }
  return hunks.empty() ? at : at - hunks.back().fromEnd + hunks.back().toEnd;
}
}  // namespace

// Replaces the lines that differ, with the control's own messages and no
// redraw in between, then puts the selection and the first visible line
// back where they were.
void PeerUpdateMemoText(TMemo& memo, AnsiString text) {
  NativePeer* p = memo.Peer();
  if (!p->hwnd) {
    p->text = std::move(text);
    return;
  }
  HWND edit = p->hwnd;
  const std::wstring from = WindowTextW(edit);
  std::wstring to(std::size_t(MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0)),
                  L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), to.data(), int(to.size()));
  const std::vector<TextHunk> hunks = ChangedLines<wchar_t>(from, to);
  if (hunks.empty()) return;

  // What the reader sees: the first visible line, kept by the text of its
  // paragraph and its place in it, and the selection.
  const int lines = int(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
  const int first = int(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
  const bool atTop = first == 0, atEnd = !atTop && first + VisibleLines(edit) >= lines;
  const std::size_t firstChar = std::size_t(SendMessageW(edit, EM_LINEINDEX, WPARAM(first), 0));
  const std::size_t paragraph = firstChar ? from.rfind(L'\n', firstChar - 1) + 1 : 0;  // npos + 1 is 0
  const std::wstring_view shown =
      std::wstring_view(from).substr(paragraph, from.find_first_of(L"\r\n", paragraph) - paragraph);
  std::size_t anchor = Moved(firstChar, hunks);
  const auto in = std::find_if(hunks.begin(), hunks.end(), [firstChar](const TextHunk& h) {
    return firstChar >= h.from && firstChar < h.fromEnd;
  });
  if (in != hunks.end()) {
    // Among its new lines, the one with the same text nearest its old place.
    const std::size_t old = paragraph - in->from + in->to;
    const auto distance = [old](std::size_t at) { return at > old ? at - old : old - at; };
    std::size_t best = std::wstring::npos;
    for (std::size_t at = in->to; at < in->toEnd;) {
      const std::size_t stop = std::min(to.find_first_of(L"\r\n", at), to.size());
      if (to.compare(at, stop - at, shown) == 0 &&
          (best == std::wstring::npos || distance(at) < distance(best)))
        best = at;
      const std::size_t nl = to.find(L'\n', at);
      if (nl == std::wstring::npos) break;
      at = nl + 1;
    }
    if (best != std::wstring::npos) anchor = best + (firstChar - paragraph);
  }
  DWORD selStart = 0, selEnd = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));

  SendMessageW(edit, WM_SETREDRAW, FALSE, 0);
  for (auto h = hunks.rbegin(); h != hunks.rend(); ++h) {  // the last first: the earlier stay where they are
    SendMessageW(edit, EM_SETSEL, WPARAM(h->from), LPARAM(h->fromEnd));
    const std::wstring inserted = to.substr(h->to, h->toEnd - h->to);
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(inserted.c_str()));
  }
  SendMessageW(edit, EM_SETSEL, WPARAM(Moved(selStart, hunks)), LPARAM(Moved(selEnd, hunks)));
  const int now = int(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
  const int target = atTop   ? 0
                     : atEnd ? int(SendMessageW(edit, EM_GETLINECOUNT, 0, 0))
                             : int(SendMessageW(edit, EM_LINEFROMCHAR, WPARAM(anchor), 0));
  SendMessageW(edit, EM_LINESCROLL, 0, LPARAM(target - now));
  SendMessageW(edit, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(edit, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE);
}

AnsiString PeerMemoText(const TMemo& memo) {
  const NativePeer* p = memo.Peer();
  if (!p->hwnd) return p->text;
  AnsiString text(std::size_t(GetWindowTextLengthA(p->hwnd)) + 1, '\0');
  text.resize(std::size_t(GetWindowTextA(p->hwnd, text.data(), int(text.size()))));
  return text;
}

bool PeerMemoHasText(const TMemo& memo, const AnsiString& text) {
  const NativePeer* p = memo.Peer();
  // The length may be told too large, never too small.
  if (p->hwnd && std::size_t(GetWindowTextLengthA(p->hwnd)) < text.size()) return false;
  return PeerMemoText(memo) == text;
}

void PeerSetScrollBars(TMemo& memo, TScrollStyle style) {
  NativePeer* p = memo.Peer();
  if (p->scrollBars == style) return;
  p->scrollBars = style;
  if (!p->hwnd) return;
  // An edit control takes its scroll bars at creation: make it again, as the
  // VCL does, keeping its place, text and font.
  HWND old = p->hwnd;
  HWND parent = GetParent(old);
  RECT r;
  GetWindowRect(old, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  const int id = GetDlgCtrlID(old);
  const std::wstring text = WindowTextW(old);
  const bool visible = (GetWindowLongPtrW(old, GWL_STYLE) & WS_VISIBLE) != 0;
  SetWindowLongPtrW(old, GWLP_USERDATA, 0);
  p->hwnd = CreateChild(p, parent, r, id);
  SetWindowPos(p->hwnd, old, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetWindowTextW(p->hwnd, text.c_str());
  if (!visible) ShowWindow(p->hwnd, SW_HIDE);
  DestroyWindow(old);
}

TScrollStyle PeerScrollBars(const TMemo& memo) { return memo.Peer()->scrollBars; }

void PeerAddPage(TPageControl& control, TTabSheet& page) {
  HWND tabs = WindowOf(&control);
  if (!tabs) return;
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = page.Peer()->caption.data();
  const int index = int(control.Pages().size()) - 1;
  SendMessageW(tabs, TCM_INSERTITEMW, WPARAM(index), reinterpret_cast<LPARAM>(&item));
  if (SendMessageW(tabs, TCM_GETCURSEL, 0, 0) < 0) SendMessageW(tabs, TCM_SETCURSEL, 0, 0);
  LayoutPages(control);
  ShowSelectedPage(control);
}

void PeerSetActivePage(TPageControl& control, TTabSheet* page) {
  const auto& pages = control.Pages();
  const auto at = std::find(pages.begin(), pages.end(), page);
  if (at == pages.end()) return;
  SendMessageW(WindowOf(&control), TCM_SETCURSEL, WPARAM(at - pages.begin()), 0);
  ShowSelectedPage(control);
}

TTabSheet* PeerActivePage(const TPageControl& control) {
  const LRESULT selected = SendMessageW(WindowOf(&control), TCM_GETCURSEL, 0, 0);
  if (selected < 0 || std::size_t(selected) >= control.Pages().size()) return nullptr;
  return control.Pages()[std::size_t(selected)];
}

void PeerSetBorderStyle(TForm& form) {
  HWND hwnd = WindowOf(&form);
  DWORD style, exStyle;
  FormStyles(form.BorderStyle(), style, exStyle);
  const LONG_PTR topmost = GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST;
  SetWindowLongPtrW(hwnd, GWL_STYLE, LONG_PTR(style));
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, LONG_PTR(exStyle) | topmost);
  if (form.BorderStyle() == bsDialog) {
    // No size, minimise or maximise commands in the system menu either.
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
    DeleteMenu(menu, SC_MINIMIZE, MF_BYCOMMAND);
    DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
    DeleteMenu(menu, SC_RESTORE, MF_BYCOMMAND);
  }
  PlaceForm(form);
}

void PeerSetFormStyle(TForm& form) {
  SetWindowPos(WindowOf(&form), form.FormStyle() == fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void PeerSetFont(TForm& form, const std::string& name, int height) {
  NativePeer* p = form.Peer();
  LOGFONTW lf{};
  lf.lfHeight = -height;  // the character height, without internal leading
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  const std::wstring face(name.begin(), name.end());
  face.copy(lf.lfFaceName, LF_FACESIZE - 1);
  HFONT font = CreateFontIndirectW(&lf);
  if (!font) return;
  HFONT old = std::exchange(p->font, font);
  SendMessageW(p->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  EnumChildWindows(p->hwnd, &SetFontOfChild, reinterpret_cast<LPARAM>(font));
  if (old) DeleteObject(old);
}

HWND PeerHandle(TForm& form) { return WindowOf(&form); }

void PeerShow(TForm& form) {
  AlignChildren(form);
  ShowWindow(WindowOf(&form), SW_SHOW);
  UpdateWindow(WindowOf(&form));
}

void PeerClose(TForm& form) { SendMessageW(WindowOf(&form), WM_CLOSE, 0, 0); }

bool PeerTimerStart(TTimer& timer) {
  return SetTimer(g_timerWindow, reinterpret_cast<UINT_PTR>(timer.Peer()), timer.Interval(), nullptr) != 0;
}

void PeerTimerStop(TTimer& timer) { KillTimer(g_timerWindow, reinterpret_cast<UINT_PTR>(timer.Peer())); }

void BackendStartup(int&, char**) {
  g_instance = GetModuleHandleW(nullptr);
  g_terminated = false;
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  g_findMessage = RegisterWindowMessageW(FINDMSGSTRINGW);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &ContainerProc;
  wc.hInstance = g_instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kContainerClass;
  RegisterClassExW(&wc);

  WNDCLASSEXW tc{};
  tc.cbSize = sizeof tc;
  tc.lpfnWndProc = &TimerProc;
  tc.hInstance = g_instance;
  tc.lpszClassName = kTimerClass;
  RegisterClassExW(&tc);
  g_timerWindow =
      CreateWindowExW(0, kTimerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_instance, nullptr);
}

void BackendShutdown() {
  if (g_timerWindow) DestroyWindow(std::exchange(g_timerWindow, nullptr));
}

namespace {
void Dispatch(MSG& msg, TForm* mainForm) {
  if ((g_findDialog && IsDialogMessageW(g_findDialog, &msg)) || OnFindKey(msg)) return;
  // Tab, arrows and Enter move between and press the controls, as in a dialog.
  if (HWND form = WindowOf(mainForm); form && IsDialogMessageW(form, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}
TForm* g_mainForm = nullptr;
}  // namespace

void BackendRun(TForm* mainForm) {
  if (!mainForm) return;
  g_mainForm = mainForm;
  mainForm->Peer()->mainForm = true;
  mainForm->Show();
  const CallBound bound(g_timerWindow);
  MSG msg;
  while (!g_terminated) {
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
    CallBound::Enter();
    Dispatch(msg, g_mainForm);
    CallBound::Leave();
  }
  g_terminated = true;
}

void BackendProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      g_terminated = true;  // the loop ends once the handler running now returns
      continue;
    }
    Dispatch(msg, g_mainForm);
  }
}
