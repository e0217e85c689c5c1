/*
 * Builds the main window in code and refreshes its four memos from the page behind the foreground
 * window. A timer tick reads that window's title, checks that a browser answers for it, then runs
 * the producers of kViewTable with that one title. The button's caption is the on/off state: the
 * click handler switches it, and the tick reads it to decide whether to go on.
 */
#include "app/Unit1.h"

#include <string>

#include "StartPage.h"
#include "app/ViewTable.h"
#include "ie/IeKz.h"
#include "platform/Ole.h"

TForm1* Form1 = nullptr;

namespace {
// The form owns the memo while the sheet only displays it; alClient then stretches it beyond the
// starting bounds.
TMemo* MakeMemo(TForm1* form, TTabSheet* sheet) {
  auto* memo = new TMemo(form);
  memo->SetParent(sheet);
  memo->SetBounds(0, 0, 432, 235);
  memo->SetAlign(alClient);
  memo->SetTabOrder(0);
  return memo;
}

TTabSheet* MakeSheet(TForm1* form, TPageControl* pages, const char16_t* caption) {
  auto* sheet = new TTabSheet(form);
  sheet->SetPageControl(pages);
  sheet->SetCaption(caption);
  return sheet;
}
}  // namespace

// The window description, loaded in this order.
TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
  SetPosition(359, 222);
  SetClientSize(442, 330);
  SetBorderStyle(bsDialog);
  SetFont("MS Sans Serif", 11);
  SetCaption(u"TarnwickV1.0");
  SetOnCreate([this](TObject* Sender) { FormCreate(Sender); });

  Panel1 = new TPanel(this);
  Panel1->SetParent(this);
  Panel1->SetBounds(0, 0, 442, 265);
  Panel1->SetAlign(alTop);
  Panel1->SetCaption(u"Panel1");
  Panel1->SetTabOrder(0);

  PageControl1 = new TPageControl(this);
  PageControl1->SetParent(Panel1);
  PageControl1->SetBounds(1, 1, 440, 263);
  PageControl1->SetAlign(alClient);

  TabSheet1 = MakeSheet(this, PageControl1, u"txt");
  Memo4 = MakeMemo(this, TabSheet1);
  TabSheet2 = MakeSheet(this, PageControl1, u"src1");
  Memo5 = MakeMemo(this, TabSheet2);
  TabSheet3 = MakeSheet(this, PageControl1, u"src2");
  Memo6 = MakeMemo(this, TabSheet3);
  TabSheet4 = MakeSheet(this, PageControl1, u"src3");
  Memo7 = MakeMemo(this, TabSheet4);
  PageControl1->SetActivePage(TabSheet2);

  Panel2 = new TPanel(this);
  Panel2->SetParent(this);
  // Takes what the top panel leaves of the client height: 330 - 265 = 65.
  Panel2->SetBounds(0, 265, 442, 65);
  Panel2->SetAlign(alClient);
  Panel2->SetCaption(u"Panel2");
  Panel2->SetTabOrder(1);

  Button1 = new TButton(this);
  Button1->SetParent(Panel2);
  Button1->SetBounds(168, 16, 105, 41);
  Button1->SetCaption(kStartCaption);
  Button1->SetTabOrder(0);
  Button1->SetOnClick([this](TObject* Sender) { Button1Click(Sender); });

  Timer1 = new TTimer(this);
  Timer1->SetInterval(3000);
  Timer1->SetOnTimer([this](TObject* Sender) { Timer1Timer(Sender); });
}

void TForm1::FormCreate(TObject*) {
  // Keeps the window visible above the browser, which is opened maximized at the end of this
  // handler.
  SetFormStyle(fsStayOnTop);
  PageControl1->BringToFront();
  Memo4->SetScrollBars(ssVertical);
  Memo5->SetScrollBars(ssVertical);
  Memo6->SetScrollBars(ssVertical);
  Memo7->SetScrollBars(ssVertical);
  PageControl1->SetVisible(true);
  ShellExecuteA(Handle(), "open", "IExplore.EXE", kStartPage, nullptr, SW_SHOWMAXIMIZED);
}

void TForm1::Timer1Timer(TObject*) {
  // Off for the whole cycle: the frame walks pump messages, so another tick could otherwise start
  // a cycle inside this one.
  Timer1->SetEnabled(false);
  std::string title;
  ComPtr<IDispatch> located;
  ComPtr<IWebBrowser2> browser;
  try {
    title = GetWindowTitle(GetForegroundWindow());
    FindBrowserByTitle(title, located);
    // The browser found here only gates the cycle; each producer looks the page up again by title.
    if (located && SUCCEEDED(located->QueryInterface(IID_IWebBrowser2, browser.PutVoid()))) {
      // Indexed together with kViewTable, so a row added there needs its memo here.
      TMemo* const memos[] = {Memo4, Memo5, Memo6, Memo7};  // in the order of the view table
      for (std::size_t i = 0; i < std::size(kViewTable); ++i) {
        try {
          std::string text = ProduceTabText(kViewTable[i], title);
          // A tab that already shows this text is not touched; one that differs
          // changes only where it does, and what its reader sees stays put.
          if (memos[i]->HasText(text)) continue;
          memos[i]->UpdateText(std::move(text));
        } catch (const ECallCancelled&) {
          // Rethrown past the per-tab handler, which otherwise lets the next view run after a
          // failure.
          throw;  // the browser stopped answering: the cycle ends here
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }
  // Read again at the end because a click handled during the cycle may have stopped capturing.
  if (Button1->Caption() == kStopCaption) Timer1->SetEnabled(true);
}

void TForm1::Button1Click(TObject*) {
  if (Button1->Caption() == kStartCaption) {
    Button1->SetCaption(kStopCaption);
    Timer1->SetEnabled(true);
  } else {
    Button1->SetCaption(kStartCaption);
    Timer1->SetEnabled(false);
  }
}
