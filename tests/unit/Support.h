// Shared helpers of the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/Ansi.h"
#include "support/FakeDesktop.h"
#include "support/FakeDom.h"

inline const std::string kSeparatorBlock =
    "\r\n*--------------------------------------------------------------------------*\r\n";

// Runs fn and checks that it left every reference count of the fakes as it found it.
template <class Fn>
void ExpectReleases(Fn&& fn) {
  const long before = FakeObject::TotalRefs();
  fn();
  EXPECT_EQ(FakeObject::TotalRefs(), before) << "a reference was left unreleased";
}

// A desktop with one browser window showing a page, in the tabbed or the
// classic layout, or hosted in another browser's window (Edge's Internet
// Explorer mode): there the server window lies four levels down, after the
// hidden one of a background tab that shows another page.
struct BrowserScene {
  enum Layout { Tabbed, Classic, Hosted };

  explicit BrowserScene(Layout layout = Tabbed, std::string title = "Example Page",
                        ComPtr<FakeDocument> document = {})
      : title(std::move(title)), page(MakePage(document)) {
    top = AddBrowser(layout, this->title, page);
    server = lastServer;
    desktop.SetForeground(top);
  }
  ~BrowserScene() {
    PinAnsiCodePage(0);
    FakeObject::UnlinkAll();
  }

  // Adds a top-level window titled name showing the page in the layout.
  HWND AddBrowser(Layout layout, const std::string& name, const FakePage& shown) {
    const HWND window = desktop.AddTopLevel(name, layout == Hosted ? "Chrome_WidgetWin_1" : "IEFrame");
    switch (layout) {
      case Tabbed:
        lastServer = desktop.AddChain(
            window, {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"});
        break;
      case Classic:
        lastServer = desktop.AddChain(window, {"Shell DocObject View", "Internet Explorer_Server"});
        break;
      case Hosted: {
        desktop.AddChild(window, "Chrome_RenderWidgetHostHWND");
        const HWND hidden = desktop.AddChild(window, "BrowserTabPane");
        desktop.SetVisible(hidden, false);
        desktop.Serve(desktop.AddChain(hidden, {"TabContent", "DocumentPane", "Internet Explorer_Server"}),
                      background.document.Get());
        lastServer = desktop.AddChain(
            window, {"BrowserTabPane", "TabContent", "DocumentPane", "Internet Explorer_Server"});
        break;
      }
    }
    desktop.Serve(lastServer, shown.document.Get());
    return window;
  }

  FakeDesktop desktop;
  std::string title;
  FakePage page;
  FakePage background = MakePage(MakeDocument(u"a background tab"));
  HWND top = nullptr;
  HWND server = nullptr;
  HWND lastServer = nullptr;
};

inline std::u16string U16(const char16_t* s) { return s; }
