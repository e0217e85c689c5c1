// Checks of the Win32 component backend that need the real message loop:
// ticks arrive only when messages are dispatched, a running interval is kept,
// ProcessMessages dispatches what waits and returns, memo texts keep their
// bytes. Prints one line per check; the exit code counts the failures.
#include <cstdio>
#include <string>

#include "vcl/Vcl.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "PASS" : "FAIL", what);
  if (!ok) ++g_failures;
}

struct Fixture {
  TForm* form = new TForm(Application);
  TPanel* panel = new TPanel(form);
  TMemo* memo = new TMemo(form);
  TButton* button = new TButton(form);
  TTimer* timer = new TTimer(form);
  int ticks = 0, clicks = 0;

  Fixture() {
    form->SetClientSize(200, 150);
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
  f.ticks = 0;
  Sleep(350);  // busy: nothing is dispatched
  const int whileBusy = f.ticks;
  Application->ProcessMessages();
  Check(whileBusy == 0 && f.ticks == 1,
        "a tick waits for the message loop, and intervals missed meanwhile give one");
  f.timer->SetEnabled(false);
}

void EnablingARunningTimerKeepsItsInterval(Fixture& f) {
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
  const int whileDisabled = f.ticks;
  f.timer->SetEnabled(true);  // a fresh interval
  Application->ProcessMessages();
  Check(whileDisabled == 1 && f.ticks == 1,
        "a disabled timer gives no tick; enabling it starts a fresh interval");
  f.timer->SetEnabled(false);
}

void ProcessMessagesDispatchesWhatWaits(Fixture& f) {
  f.clicks = 0;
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
  Check(f.memo->HasText(text) && !f.memo->HasText(text + "x") && !f.memo->HasText(text.substr(1)) &&
            !f.memo->HasText(""),
        "a memo tells whether it holds a text, byte for byte");
  f.memo->SetScrollBars(ssVertical);
  HWND edit =
      FindWindowExW(FindWindowExW(f.form->Handle(), nullptr, nullptr, nullptr), nullptr, L"Edit", nullptr);
  const LONG_PTR style = edit ? GetWindowLongPtrW(edit, GWL_STYLE) : 0;
  Check(f.memo->Text() == text && f.memo->ScrollBars() == ssVertical && (style & WS_VSCROLL) &&
            !(style & WS_HSCROLL) && !(style & ES_AUTOHSCROLL),
        "a vertical scroll bar keeps the text and the word wrap");
  f.memo->Clear();
  Check(f.memo->Text().empty(), "Clear empties the memo");
}

}  // namespace

int main(int argc, char** argv) {
  TVclUnits units(argc, argv);
  Application->Initialize();
  {
    Fixture f;
    f.form->Show();
    TicksComeThroughTheMessageLoop(f);
    EnablingARunningTimerKeepsItsInterval(f);
    ProcessMessagesDispatchesWhatWaits(f);
    MemoTextKeepsItsBytes(f);
  }
  return g_failures;
}
