// Browser page access: from a window title to the page behind it, and the
// four producers of the window's view texts.
#pragma once

#include <string>

#include "platform/ComPtr.h"
#include "platform/WinApi.h"

// Lookup.
std::string GetWindowTitle(HWND window);
void FindBrowserByTitle(const std::string& title, ComPtr<IDispatch>& browser);
void FindTabbedBrowser(const std::string& title, ComPtr<IDispatch>& browser);
void FindClassicBrowser(const std::string& title, ComPtr<IDispatch>& browser);
// A page that another browser's window hosts (Edge's Internet Explorer mode).
void FindHostedBrowser(const std::string& title, ComPtr<IDispatch>& browser);
void GetBrowserFromServerWindow(HWND serverWindow, ComPtr<IWebBrowser2>& browser);
ComPtr<IHTMLDocument2> GetPageDocument(const std::string& title);

// Views: "txt", "src1", "src2", "src3". Each raises, leaving the text as it
// was, when the page cannot be reached or its own body cannot be read.
void GetPageText(const std::string& title, std::string& text);
void GetPageBodyHtml(const std::string& title, std::string& text);
void GetPageSavedSource(const std::string& title, std::string& text);
void GetPageRootHtml(const std::string& title, std::string& text);

// The frame walks behind "txt" and "src1".
void CollectDocumentText(IHTMLDocument2* document, std::string& text);
void CollectDocumentBodyHtml(IHTMLDocument2* document, std::string& text);

// Frames nested deeper than this are not walked.
constexpr std::size_t kMaxFrameDepth = 128;
