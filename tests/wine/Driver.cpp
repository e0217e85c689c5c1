// Drives Tarnwick's window from outside, as a user would: brings a window to
// the foreground, clicks the button, reads the four tabs ("txt", "src1",
// "src2", "src3") as 8-bit text in the ANSI code page.
// TITLE is the text itself or page:FILE, the title line of a stand-in page file.
//   driver wait TITLE MS       waits until a top-level window bears TITLE
//   driver foreground TITLE [CLASS]
//                              makes that window (of that class, when given)
//                              the foreground window, the first in the order
//                              of top-level windows; prints its X window
//   driver close TITLE         closes that window
//   driver click               clicks Tarnwick's button (BM_CLICK)
//   driver caption             prints the button's caption (UTF-8)
//   driver layout              prints the window's places, sizes and styles
//   driver read DIR            writes the four tabs' texts to DIR/txt ... DIR/src3
//   driver expect MS DIR       waits until the four tabs hold exactly the bytes of
//                              DIR/txt ... DIR/src3; on a time-out writes what they
//                              hold to DIR/actual-txt ... and fails
//   driver steady MS           fails if a tab changes within MS
//   driver answers MS LIMIT    asks the button for its text every 20 ms for MS;
//                              fails if an answer takes longer than LIMIT ms,
//                              else prints the slowest answer's time
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kTarnwick[] = L"TarnwickV1.0";
constexpr const wchar_t* kTabs[] = {L"txt", L"src1", L"src2", L"src3"};
using Tabs = std::vector<std::string>;

struct ChildSearch {
  const wchar_t* windowClass;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectChild(HWND child, LPARAM param) {
  auto* search = reinterpret_cast<ChildSearch*>(param);
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  if (lstrcmpiW(name, search->windowClass) == 0) search->found.push_back(child);
  return TRUE;
}

// The descendants of one class, in the order the window created its controls.
std::vector<HWND> Children(HWND parent, const wchar_t* windowClass) {
  ChildSearch search{windowClass, {}};
  EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&search));
  std::sort(search.found.begin(), search.found.end(),
            [](HWND a, HWND b) { return GetDlgCtrlID(a) < GetDlgCtrlID(b); });
  return search.found;
}

std::string TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 10000, &length)) return {};
  std::string text(std::size_t(length) + 1, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(hwnd, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_NORMAL, 10000, &copied);
  text.resize(std::min<std::size_t>(std::size_t(copied), text.size()));
  return text;
}

Tabs ReadTabs(HWND form) {
  Tabs texts;
  for (HWND memo : Children(form, L"Edit")) texts.push_back(TextOf(memo));
  return texts;
}

bool ReadFile(const std::wstring& path, std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  bytes.clear();
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return true;
}

bool WriteTabs(const Tabs& texts, const std::wstring& dir, const wchar_t* prefix) {
  if (texts.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    FILE* f = _wfopen((dir + L"/" + prefix + kTabs[i]).c_str(), L"wb");
    if (!f) return false;
    std::fwrite(texts[i].data(), 1, texts[i].size(), f);
    std::fclose(f);
  }
  return true;
}

// A title is given as text, or as "page:FILE" for the title line of a page
// file: Wine turns a command line into UTF-16 in the Unix locale's charset,
// which need not hold Chinese.
std::wstring Title(const std::wstring& arg) {
  if (arg.rfind(L"page:", 0) != 0) return arg;
  std::string bytes;
  if (!ReadFile(arg.substr(5), bytes)) return arg;
  const std::size_t end = bytes.find_first_of("\r\n");
  const std::string line = bytes.substr(0, end);
  if (line.rfind("title ", 0) != 0) return arg;
  const std::string utf8 = line.substr(6);
  std::wstring title(utf8.size(), L'\0');
  title.resize(std::size_t(
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), title.data(), int(title.size()))));
  return title;
}

int Fail(const char* what) {
  std::fprintf(stderr, "driver: %s\n", what);
  return 1;
}

// Some 80 characters of a tab around where it first differs, from a character
// boundary at most 20 bytes before, in UTF-8 and on one line.
std::string Excerpt(const std::string& text, std::size_t at) {
  std::size_t from = text.rfind('\n', at == 0 ? 0 : at - 1);
  from = from == std::string::npos ? 0 : from + 1;
  while (from + 20 < at) from += IsDBCSLeadByte(BYTE(text[from])) && from + 1 < text.size() ? 2 : 1;
  const std::string bytes = text.substr(from, 240);
  std::wstring wide(bytes.size(), L'\0');
  wide.resize(std::size_t(
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), wide.data(), int(wide.size()))));
  wide.resize(std::min<std::size_t>(wide.size(), 80));
  std::wstring line;
  for (wchar_t c : wide) line += c == L'\r' ? L"\\r" : c == L'\n' ? L"\\n" : std::wstring(1, c);
  std::string utf8(line.size() * 3, '\0');
  utf8.resize(std::size_t(WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), utf8.data(),
                                              int(utf8.size()), nullptr, nullptr)));
  return (from > 0 ? "..." : "") + utf8;
}

// Names each tab that changed, with where and how, so that a failure explains
// itself.
int TabChanged(const Tabs& before, const Tabs& now, DWORD after) {
  wchar_t title[256] = {};
  GetWindowTextW(GetForegroundWindow(), title, 256);
  char front[768] = {};
  WideCharToMultiByte(CP_UTF8, 0, title, -1, front, sizeof front, nullptr, nullptr);
  std::fprintf(stderr, "driver: a tab changed after %lu ms; in front now: %s\n", after, front);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& was = i < before.size() ? before[i] : std::string();
    const std::string& is = i < now.size() ? now[i] : std::string();
    if (was == is) continue;
    const std::size_t common = std::min(was.size(), is.size());
    const std::size_t at = std::size_t(
        std::mismatch(was.begin(), was.begin() + std::ptrdiff_t(common), is.begin()).first - was.begin());
    std::fprintf(stderr, "driver:   tab %ls: %u -> %u bytes, first difference at byte %u\n", kTabs[i],
                 unsigned(was.size()), unsigned(is.size()), unsigned(at));
    std::fprintf(stderr, "driver:     before: %s\n", Excerpt(was, at).c_str());
    std::fprintf(stderr, "driver:     after:  %s\n", Excerpt(is, at).c_str());
  }
  if (before.size() != now.size())
    std::fprintf(stderr, "driver:   %u tabs before, %u now\n", unsigned(before.size()), unsigned(now.size()));
  return 1;
}

// A control's place in its parent's client area.
void PrintPlace(const char* name, HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  std::printf("%s %ld,%ld %ldx%ld\n", name, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// What the window shows of its description, one fact a line.
void PrintLayout(HWND form) {
  RECT client;
  GetClientRect(form, &client);
  RECT frame;
  GetWindowRect(form, &frame);
  const LONG_PTR style = GetWindowLongPtrW(form, GWL_STYLE), exStyle = GetWindowLongPtrW(form, GWL_EXSTYLE);
  std::printf("form %ld,%ld client %ldx%ld\n", frame.left, frame.top, client.right, client.bottom);
  std::printf("caption=%d close=%d minimize=%d maximize=%d sizable=%d topmost=%d\n",
              (style & WS_CAPTION) == WS_CAPTION, (style & WS_SYSMENU) != 0, (style & WS_MINIMIZEBOX) != 0,
              (style & WS_MAXIMIZEBOX) != 0, (style & WS_THICKFRAME) != 0, (exStyle & WS_EX_TOPMOST) != 0);
  const std::vector<HWND> tabs = Children(form, L"SysTabControl32");
  for (HWND tab : tabs) {
    PrintPlace("tabs", tab);
    std::printf("tabs count=%d front=%d\n", int(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0)),
                int(SendMessageW(tab, TCM_GETCURSEL, 0, 0)));
  }
  for (HWND memo : Children(form, L"Edit")) {
    const LONG_PTR memoStyle = GetWindowLongPtrW(memo, GWL_STYLE);
    std::printf("memo multiline=%d wrap=%d vscroll=%d hscroll=%d\n", (memoStyle & ES_MULTILINE) != 0,
                (memoStyle & ES_AUTOHSCROLL) == 0, (memoStyle & WS_VSCROLL) != 0,
                (memoStyle & WS_HSCROLL) != 0);
  }
  for (HWND button : Children(form, L"Button")) {
    PrintPlace("button", button);
    PrintPlace("panel", GetParent(button));
  }
}

int Run(const std::vector<std::wstring>& args) {
  const std::wstring command = args.size() > 1 ? args[1] : L"";
  if (command == L"wait" && args.size() == 4) {
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(_wtoi(args[3].c_str())); Sleep(50))
      if (FindWindowW(nullptr, Title(args[2]).c_str())) return 0;
    return Fail("no such window");
  }
  if (command == L"foreground" && (args.size() == 3 || args.size() == 4)) {
    HWND window = FindWindowW(args.size() == 4 ? args[3].c_str() : nullptr, Title(args[2]).c_str());
    if (!window) return Fail("no such window");
    // On top of the others too: Wine's window order does not follow the
    // window manager's, and a lookup takes the first window of a title.
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (GetForegroundWindow() == window) {
        // Wine does not tell the window manager: the X window is named for
        // the caller to have the manager focus it too.
        if (const HANDLE x = GetPropW(window, L"__wine_x11_whole_window"))
          std::printf("0x%lx\n", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(x)));
        return 0;
      }
      SetForegroundWindow(window);
      Sleep(50);
    }
    return Fail("the window would not come to the foreground");
  }
  if (command == L"close" && args.size() == 3) {
    HWND window = FindWindowW(nullptr, Title(args[2]).c_str());
    return window && PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : Fail("no such window");
  }

  HWND form = FindWindowW(nullptr, kTarnwick);
  if (!form) return Fail("Tarnwick's window is not there");
  if (command == L"click" && args.size() == 2) {
    const std::vector<HWND> buttons = Children(form, L"Button");
    if (buttons.empty()) return Fail("no button");
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(buttons[0], BM_CLICK, 0, 0, SMTO_NORMAL, 10000, &ignored);
    return 0;
  }
  if (command == L"caption" && args.size() == 2) {
    const std::vector<HWND> buttons = Children(form, L"Button");
    if (buttons.empty()) return Fail("no button");
    wchar_t caption[64] = {};
    GetWindowTextW(buttons[0], caption, 64);
    char utf8[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, caption, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("%s\n", utf8);
    return 0;
  }
  if (command == L"layout" && args.size() == 2) {
    PrintLayout(form);
    return 0;
  }
  if (command == L"read" && args.size() == 3)
    return WriteTabs(ReadTabs(form), args[2], L"") ? 0 : Fail("cannot read the tabs");
  if (command == L"expect" && args.size() == 4) {
    Tabs expected(4);
    for (std::size_t i = 0; i < 4; ++i)
      if (!ReadFile(args[3] + L"/" + kTabs[i], expected[i])) return Fail("cannot read the expected tabs");
    Tabs now = ReadTabs(form);
    for (DWORD start = GetTickCount();
         now != expected && GetTickCount() - start < DWORD(_wtoi(args[2].c_str()));) {
      Sleep(200);
      now = ReadTabs(form);
    }
    if (now == expected) return 0;
    WriteTabs(now, args[3], L"actual-");
    return Fail("the tabs do not hold the expected texts");
  }
  if (command == L"answers" && args.size() == 4) {
    const std::vector<HWND> buttons = Children(form, L"Button");
    if (buttons.empty()) return Fail("no button");
    const DWORD limit = DWORD(_wtoi(args[3].c_str()));
    DWORD slowest = 0;
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(_wtoi(args[2].c_str())); Sleep(20)) {
      const DWORD sent = GetTickCount();
      DWORD_PTR length = 0;
      if (!SendMessageTimeoutW(buttons[0], WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, limit, &length))
        return Fail("the window did not answer in time");
      slowest = std::max(slowest, GetTickCount() - sent);
    }
    std::printf("slowest answer %lu ms\n", slowest);
    return 0;
  }
  if (command == L"steady" && args.size() == 3) {
    const Tabs before = ReadTabs(form);
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(_wtoi(args[2].c_str())); Sleep(200)) {
      const Tabs now = ReadTabs(form);
      if (now != before) return TabChanged(before, now, GetTickCount() - start);
    }
    return 0;
  }
  return Fail("usage: driver wait|foreground|close|click|caption|read|expect|steady|answers ...");
}

}  // namespace

int main() {
  // Titles and paths as the command line gives them, whatever the code page.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return Fail("no command line");
  const std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);
  return Run(args);
}
