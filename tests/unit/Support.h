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

// A desktop with one browser window showing a page, in the tabbed or the classic layout.
struct BrowserScene {
  enum Layout { Tabbed, Classic };

  explicit BrowserScene(Layout layout = Tabbed, std::string title = "Example Page",
                        ComPtr<FakeDocument> document = {})
      : title(std::move(title)), page(MakePage(document)) {
    top = desktop.AddTopLevel(this->title);
    server = layout == Tabbed ? desktop.AddChain(top, {"Frame Tab", "TabWindowClass", "Shell DocObject View",
                                                       "Internet Explorer_Server"})
                              : desktop.AddChain(top, {"Shell DocObject View", "Internet Explorer_Server"});
    desktop.Serve(server, page.document.Get());
    desktop.SetForeground(top);
  }
  ~BrowserScene() {
    PinAnsiCodePage(0);
    FakeObject::UnlinkAll();
  }

  FakeDesktop desktop;
  std::string title;
  FakePage page;
  HWND top = nullptr;
  HWND server = nullptr;
};

inline std::u16string U16(const char16_t* s) { return s; }
