// Checks of the Win32 component backend that need the real message loop:
// ticks arrive only when messages are dispatched, a running interval is kept,
// ProcessMessages dispatches what waits and returns, memo texts keep their
// bytes, a changed memo keeps what its reader sees, Find finds. Prints one
// line per check; the exit code counts the failures.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vcl/Vcl.h"
// clang-format off
#include <commdlg.h>
#include <dlgs.h>
// clang-format on

namespace {

int g_failures = 0;

// A failed check only adds to the count, so the checks after it still run and report.
void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

// One form shared by all the tests. The form is declared first because members are initialised in
// declaration order and the other controls are constructed with it. The handlers capture this, so
// a Fixture must stay where it was built; the tests take it by reference.
struct Fixture {
  TForm* form = new TForm(Application);
  TPanel* panel = new TPanel(form);
  TMemo* memo = new TMemo(form);
  TButton* button = new TButton(form);
  TTimer* timer = new TTimer(form);
  int ticks = 0, clicks = 0;

  Fixture() {
    form->SetClientSize(200, 150);
    // The panel sits between the form and the controls. The window lookups below depend on that
    // nesting: first child of the form, then the Edit or Button within it.
    panel->SetParent(form);
    panel->SetBounds(0, 0, 200, 150);
    memo->SetParent(panel);
    memo->SetBounds(0, 0, 200, 100);
    button->SetParent(panel);
    button->SetBounds(0, 100, 80, 30);
    button->SetOnClick([this](TObject*) { ++clicks; });
    timer->SetEnabled(false);
    timer->SetOnTimer([this](TObject*) { ++ticks; });
  }
};

void TicksComeThroughTheMessageLoop(Fixture& f) {
  f.timer->SetInterval(100);
  f.timer->SetEnabled(true);
  // Nothing has been dispatched since the timer was enabled, so the count starts at zero for this
  // interval.
  f.ticks = 0;
  Sleep(350);  // busy: nothing is dispatched
  const int whileBusy = f.ticks;
  // About three intervals of 100 ms have passed in the 350 ms sleep, yet one tick is expected
  // here, not three.
  Application->ProcessMessages();
  const bool ok = whileBusy == 0 && f.ticks == 1;
  Check(ok, "a tick waits for the message loop, and intervals missed meanwhile give one");
  if (!ok) std::fprintf(stderr, "  ticks while busy: %d, after ProcessMessages: %d\n", whileBusy, f.ticks);
  f.timer->SetEnabled(false);
}

void EnablingARunningTimerKeepsItsInterval(Fixture& f) {
  // The sleeps add up to 700 ms, past the 600 ms interval. Had the second SetEnabled restarted the
  // interval, only 300 ms of it would have run and the tick count would still be 0.
  f.timer->SetInterval(600);
  f.timer->SetEnabled(true);
  f.ticks = 0;
  Sleep(400);
  f.timer->SetEnabled(true);  // already enabled: the interval runs on
  Sleep(300);
  Application->ProcessMessages();
  Check(f.ticks == 1, "enabling a running timer does not restart its interval");

  f.timer->SetEnabled(false);
  Sleep(700);
  Application->ProcessMessages();
  // The count is not reset after the first half, so 1 here means that no tick was added during the
  // 700 ms spent disabled.
  const int whileDisabled = f.ticks;
  f.timer->SetEnabled(true);  // a fresh interval
  Application->ProcessMessages();
  Check(whileDisabled == 1 && f.ticks == 1,
        "a disabled timer gives no tick; enabling it starts a fresh interval");
  f.timer->SetEnabled(false);
}

void ProcessMessagesDispatchesWhatWaits(Fixture& f) {
  f.clicks = 0;
  // These messages cause no click. They stand in the queue ahead of the clicks, so a
  // ProcessMessages that handled just one message would leave f.clicks at 0.
  for (int i = 0; i < 3; ++i) PostMessageW(f.form->Handle(), WM_NULL, 0, 0);
  HWND button =
      FindWindowExW(FindWindowExW(f.form->Handle(), nullptr, nullptr, nullptr), nullptr, L"Button", nullptr);
  for (int i = 0; i < 3; ++i) PostMessageW(button, BM_CLICK, 0, 0);
  Application->ProcessMessages();
  Check(f.clicks == 3, "ProcessMessages dispatches every waiting message, then returns");
}

void MemoTextKeepsItsBytes(Fixture& f) {
  std::string text;
  for (int c = 0x20; c < 0x7F; ++c) text += char(c);
  text += "\r\n\xD6\xD0\xCE\xC4\r\nlast line";  // "中文" in code page 936
  f.memo->SetText(text);
  Check(f.memo->Text() == text, "a memo gives back the bytes it was given");
  // The near misses are one byte too long, one byte short at the front, and empty.
  Check(f.memo->HasText(text) && !f.memo->HasText(text + "x") && !f.memo->HasText(text.substr(1)) &&
            !f.memo->HasText(""),
        "a memo tells whether it holds a text, byte for byte");
  f.memo->SetScrollBars(ssVertical);
  // Looked up after SetScrollBars, so the style read is that of the window now in place. If no
  // window is found, the style is 0 and the WS_VSCROLL test fails. A multiline edit wraps words
  // only without ES_AUTOHSCROLL.
  HWND edit =
      FindWindowExW(FindWindowExW(f.form->Handle(), nullptr, nullptr, nullptr), nullptr, L"Edit", nullptr);
  const LONG_PTR style = edit ? GetWindowLongPtrW(edit, GWL_STYLE) : 0;
  Check(f.memo->Text() == text && f.memo->ScrollBars() == ssVertical && (style & WS_VSCROLL) &&
            !(style & WS_HSCROLL) && !(style & ES_AUTOHSCROLL),
        "a vertical scroll bar keeps the text and the word wrap");
  f.memo->Clear();
  Check(f.memo->Text().empty(), "Clear empties the memo");
}

HWND MemoWindow(Fixture& f) {
  return FindWindowExW(FindWindowExW(f.form->Handle(), nullptr, nullptr, nullptr), nullptr, L"Edit", nullptr);
}

// The buffer has one place more than the length for the terminating null; the resize then cuts the
// string to the count copied, which leaves the null out.
std::wstring TextW(HWND edit) {
  std::wstring text(std::size_t(GetWindowTextLengthW(edit)) + 1, L'\0');
  text.resize(std::size_t(GetWindowTextW(edit, text.data(), int(text.size()))));
  return text;
}

// EM_GETSEL gives character offsets, with the end one past the last selected character. They index
// the whole text, where a line break counts as two characters.
std::wstring Selected(HWND edit) {
  DWORD from = 0, to = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  return TextW(edit).substr(from, to - from);
}

// EM_LINELENGTH takes the offset of a character in the line, not a line number, so the line number
// is first turned into the offset of its start.
std::wstring FirstVisibleLine(HWND edit) {
  const LRESULT start = SendMessageW(edit, EM_LINEINDEX, SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
  return TextW(edit).substr(std::size_t(start),
                            std::size_t(SendMessageW(edit, EM_LINELENGTH, WPARAM(start), 0)));
}

void ScrollTo(HWND edit, int line) {
  SendMessageW(edit, EM_LINESCROLL, 0, line - SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
}

bool AtTheEnd(HWND edit) {
  // Scrolling one more line down moves nothing.
  const LRESULT first = SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0);
  SendMessageW(edit, EM_LINESCROLL, 0, 1);
  const bool atEnd = SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0) == first;
  ScrollTo(edit, int(first));
  return atEnd && first > 0;
}

std::vector<std::string> NumberedLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %03d", i);
    lines.push_back(line);
  }
  return lines;
}

// The last line gets no break after it. An empty line at the front would add no break either, so
// the lists passed here begin with a line that has text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

// Widens byte by byte, which is right for ASCII only.
std::wstring W(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

// One case for MemoKeepsWhatTheReaderSees. The change is a plain function pointer, so the lambdas
// in the table cannot capture anything.
struct KeptView {
  const char* name;
  int top;  // the line first shown before the change; -1: scrolled to the very end
  void (*change)(std::vector<std::string>&);
  const char* selectFrom;  // the selection before: from the start of this line's text ...
  const char* selectTo;    // ... to the end of this one's
  const char* wantTop;     // the line first shown after; nullptr: at the top or end as before
  const char* wantSelected;
};

// clang-format off
const KeptView kKeptViews[] = {
    {"a change above the first visible line", 100,
     [](auto& l) { l[20] += " grown"; l.insert(l.begin() + 30, {"new a", "new b"}); },
     "line 150", "line 150", "line 100", "line 150"},
    {"a change below it", 100,
     [](auto& l) { l[250] = std::string("changed"); l.erase(l.begin() + 260, l.begin() + 270); },
     "line 050", "line 050", "line 100", "line 050"},
    {"a change of the first visible line itself", 100,
     [](auto& l) { l[100] = std::string("line 100 rewritten"); },
     "line 099", "line 099", "line 100 rewritten", "line 099"},
    {"changes around the first visible line", 100,
     [](auto& l) { l[90] = std::string("x"); l[110] = std::string("y"); l.insert(l.begin() + 95, std::string("z")); },
     "line 200", "line 200", "line 100", "line 200"},
    {"changes on both sides of the view and the selection", 100,
     [](auto& l) { l[10] += " grown"; l[250] = std::string("changed"); },
     "line 120", "line 120", "line 100", "line 120"},
    {"too many changes to tell apart around the first visible line", 100,
     [](auto& l) { for (int i = 30; i <= 170; i += 2) if (i != 100) l[std::size_t(i)] += "!"; },
     "line 250", "line 250", "line 100", "line 250"},
    {"a change across the selection", 100,
     [](auto& l) { l[102] = std::string("line 102 rewritten"); },
     "line 101", "line 103", "line 100", "line 101\r\nline 102 rewritten\r\nline 103"},
    {"a change at the top, shown at the top", 0,
     [](auto& l) { l[0] = std::string("a new title"); l.insert(l.begin() + 1, {"one", "two", "three"}); },
     "line 010", "line 010", nullptr, "line 010"},
    {"text growing at the end, shown at the end", -1,
     [](auto& l) { const auto more = NumberedLines(340); l.insert(l.end(), more.begin() + 300, more.end()); },
     "line 010", "line 010", nullptr, "line 010"},
    {"a new title, shown at the end", -1,
     [](auto& l) { l[0] = std::string("a new title"); },
     "line 290", "line 290", nullptr, "line 290"},
    {"text that shrinks under the view", 250,
     [](auto& l) { l.resize(120); },
     "line 010", "line 010", nullptr, "line 010"},
};
// clang-format on

// A memo given a text that differs changes where it differs: the first
// visible line, the selection and a view at the top or the end stay put.
void MemoKeepsWhatTheReaderSees(Fixture& f) {
  // Fetched once for all cases, so the checks also rely on SetText and UpdateText keeping the same
  // window.
  HWND edit = MemoWindow(f);
  for (const KeptView& c : kKeptViews) {
    std::vector<std::string> lines = NumberedLines(300);
    f.memo->SetText(Joined(lines));
    const std::wstring before = TextW(edit);
    const std::size_t from = before.find(W(c.selectFrom)),
                      to = before.find(W(c.selectTo)) + std::strlen(c.selectTo);
    SendMessageW(edit, EM_SETSEL, from, to);
    // 1000 lies beyond the 300 lines, and the edit control stops at its end.
    ScrollTo(edit, c.top < 0 ? 1000 : c.top);
    c.change(lines);
    const std::string after = Joined(lines);
    f.memo->UpdateText(after);
    Application->ProcessMessages();
    const bool view = c.wantTop    ? FirstVisibleLine(edit) == W(c.wantTop)
                      : c.top == 0 ? SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0) == 0
                                   : AtTheEnd(edit);
    Check(f.memo->Text() == after && view && Selected(edit) == W(c.wantSelected),
          std::string("a memo keeps its view and selection: ") + c.name);
  }
}

// The owner goes in and the dialog comes out; found must start as null, because the callback stops
// as soon as it is set.
struct DialogSearch {
  HWND owner, found;
};

// "#32770" is the window class of system dialogs. The owner test leaves out dialogs of other
// windows, and returning FALSE ends the enumeration.
BOOL CALLBACK FindOwnedDialog(HWND w, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  wchar_t name[16] = {};
  GetClassNameW(w, name, 16);
  if (lstrcmpW(name, L"#32770") == 0 && GetWindow(w, GW_OWNER) == search->owner && IsWindowVisible(w))
    search->found = w;
  return search->found ? FALSE : TRUE;
}

// The Find dialog the system offers, opened on the form.
HWND FindDialog(HWND form) {
  DialogSearch search{form, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), &FindOwnedDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Posts a key to a window with Ctrl and Shift held as asked, and dispatches it.
void Key(HWND to, WPARAM key, bool control = false, bool shift = false) {
  // A posted key does not change the thread's key state, so Ctrl and Shift are set in it directly;
  // 0x80 is the bit for a key held down. The old state comes back only after ProcessMessages,
  // since handlers read it while the key is dispatched.
  BYTE keys[256] = {}, saved[256] = {};
  GetKeyboardState(saved);
  std::copy(saved, saved + 256, keys);
  keys[VK_CONTROL] = control ? 0x80 : 0;
  keys[VK_SHIFT] = shift ? 0x80 : 0;
  SetKeyboardState(keys);
  // Posted rather than sent, so that the key passes through the message loop; a sent one would go
  // straight to the window procedure.
  PostMessageW(to, WM_KEYDOWN, key, 1);
  Application->ProcessMessages();
  SetKeyboardState(saved);
}

// The dialog's Find Next, as a click.
void FindNext(HWND dialog, const wchar_t* what, bool matchCase) {
  SetDlgItemTextW(dialog, edt1, what);
  CheckDlgButton(dialog, chx2, matchCase ? BST_CHECKED : BST_UNCHECKED);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  Application->ProcessMessages();
}

DWORD SelectionStart(HWND edit) {
  DWORD from = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), 0);
  return from;
}

// The steps build on one another: each search goes on from the selection the last one left, and F3
// repeats the text given to the dialog.
void FindFindsInTheTabInFront(Fixture& f) {
  HWND edit = MemoWindow(f), form = f.form->Handle();
  std::vector<std::string> lines = NumberedLines(200);
  lines[20] = std::string("a Word here");
  lines[120] = std::string("another word");
  lines[180] = std::string("a last WORD");
  f.memo->SetText(Joined(lines));
  SendMessageW(edit, EM_SETSEL, 0, 0);
  SetFocus(edit);

  Key(edit, 'F', true);
  HWND dialog = FindDialog(form);
  Check(dialog != nullptr, "Ctrl+F opens the system's Find dialog on the form");
  if (!dialog) return;
  const std::wstring text = TextW(edit);
  const DWORD places[] = {DWORD(text.find(L"Word")), DWORD(text.find(L"word")), DWORD(text.find(L"WORD"))};
  FindNext(dialog, L"word", false);
  const bool first = SelectionStart(edit) == places[0] && Selected(edit) == L"Word";
  FindNext(dialog, L"word", false);
  Check(first && SelectionStart(edit) == places[1], "Find Next selects the next place, case ignored");

  Key(edit, VK_F3);
  const bool third = SelectionStart(edit) == places[2];
  Key(edit, VK_F3);
  const bool wrapped = SelectionStart(edit) == places[0];
  Key(edit, VK_F3, false, true);
  Check(third && wrapped && SelectionStart(edit) == places[2],
        "F3 finds the next place and then the first again; Shift+F3 the one before, the last");

  FindNext(dialog, L"word", true);
  Check(SelectionStart(edit) == places[1] && Selected(edit) == L"word",
        "with Match case only the same letters are found");

  lines[10] = std::string("a line above, longer now");
  lines[190] = std::string("a line below");
  f.memo->UpdateText(Joined(lines));
  Application->ProcessMessages();
  Check(Selected(edit) == L"word" && SelectionStart(edit) == places[1] + 16,
        "a change elsewhere keeps what Find selected");

  Key(GetDlgItem(dialog, edt1), VK_ESCAPE);
  Check(!IsWindow(dialog) && FindDialog(form) == nullptr, "Esc closes the Find dialog");
}

}  // namespace

int main(int argc, char** argv) {
  TVclUnits units(argc, argv);
  Application->Initialize();
  {
    // The tests share this fixture, so each timer test turns the timer off again before the next
    // one dispatches messages.
    Fixture f;
    f.form->Show();
    TicksComeThroughTheMessageLoop(f);
    EnablingARunningTimerKeepsItsInterval(f);
    ProcessMessagesDispatchesWhatWaits(f);
    MemoTextKeepsItsBytes(f);
    MemoKeepsWhatTheReaderSees(f);
    FindFindsInTheTabInFront(f);
  }
  return g_failures;
}
