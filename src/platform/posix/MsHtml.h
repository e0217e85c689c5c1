// The browser's document model and automation interfaces, for builds
// without <mshtml.h>, <exdisp.h>, <servprov.h> and <ocidl.h>.
#pragma once

#include "ComBase.h"

inline constexpr IID IID_IHTMLDocument2 = GuidFromString("332c4425-26cb-11d0-b483-00c04fd90119");
inline constexpr IID IID_IHTMLElement = GuidFromString("3050f1ff-98b5-11cf-bb82-00aa00bdce0b");
inline constexpr IID IID_IHTMLElementCollection = GuidFromString("3050f21f-98b5-11cf-bb82-00aa00bdce0b");
inline constexpr IID IID_IHTMLFramesCollection2 = GuidFromString("332c4426-26cb-11d0-b483-00c04fd90119");
inline constexpr IID IID_IHTMLWindow2 = GuidFromString("332c4427-26cb-11d0-b483-00c04fd90119");
inline constexpr IID IID_IWebBrowser2 = GuidFromString("d30c1661-cdaf-11d0-8a3e-00c04fc9e26e");
inline constexpr IID IID_IWebBrowserApp = GuidFromString("0002df05-0000-0000-c000-000000000046");
// The service id has the same value as the interface id, but it goes into QueryService as
// guidService, not as riid.
inline constexpr GUID SID_SWebBrowserApp = IID_IWebBrowserApp;
inline constexpr IID IID_IServiceProvider = GuidFromString("6d5140c1-7436-11ce-8034-00aa006009fa");
inline constexpr IID IID_IPersistStreamInit = GuidFromString("7fd52380-4e07-101b-ae2d-08002b2ec713");

// Declared ahead because windows return documents and documents return windows.
struct IHTMLDocument2;

// By COM convention each string returned belongs to the caller, who frees it with SysFreeString;
// BStr does this.
struct IHTMLElement : IDispatch {
  virtual HRESULT get_tagName(BSTR* p) = 0;
  virtual HRESULT get_outerText(BSTR* p) = 0;
  virtual HRESULT get_innerHTML(BSTR* p) = 0;
  virtual HRESULT get_outerHTML(BSTR* p) = 0;

 protected:
  ~IHTMLElement() = default;
};

struct IHTMLElementCollection : IDispatch {
  virtual HRESULT get_length(LONG* p) = 0;
  // Both variants are passed by value and stay the caller's to clear. The element comes back as
  // IDispatch and needs a cast to IHTMLElement.
  virtual HRESULT item(VARIANT name, VARIANT index, IDispatch** pdisp) = 0;

 protected:
  ~IHTMLElementCollection() = default;
};

struct IHTMLFramesCollection2 : IDispatch {
  // Unlike the element collection, this takes the index by pointer and answers in a VARIANT, whose
  // vt must be checked before pdispVal is used and which the caller clears.
  virtual HRESULT item(VARIANT* pvarIndex, VARIANT* pvarResult) = 0;
  virtual HRESULT get_length(LONG* p) = 0;

 protected:
  ~IHTMLFramesCollection2() = default;
};

// A window is itself a frames collection, so its child frames can be reached through item and
// get_length directly.
struct IHTMLWindow2 : IHTMLFramesCollection2 {
  virtual HRESULT get_document(IHTMLDocument2** p) = 0;

 protected:
  ~IHTMLWindow2() = default;
};

struct IHTMLDocument : IDispatch {
 protected:
  ~IHTMLDocument() = default;
};

struct IHTMLDocument2 : IHTMLDocument {
  virtual HRESULT get_all(IHTMLElementCollection** p) = 0;
  virtual HRESULT get_body(IHTMLElement** p) = 0;
  // Not pure: a document model that cannot name its charset says so, and
  // its saved form is then taken as it is.
  virtual HRESULT get_charset(BSTR* p) {
    // Nulled so that a caller who frees the string after the failure frees nothing.
    if (p) *p = nullptr;
    // This is a failure status, so OleCheck would throw on it; a caller that can do without the
    // charset must test the result itself.
    return E_NOTIMPL;
  }
  virtual HRESULT get_frames(IHTMLFramesCollection2** p) = 0;
  virtual HRESULT get_parentWindow(IHTMLWindow2** p) = 0;

 protected:
  ~IHTMLDocument2() = default;
};

struct IWebBrowser : IDispatch {
  virtual HRESULT get_Parent(IDispatch** ppDisp) = 0;
  // Typed as IDispatch, so the caller casts it to IHTMLDocument2 before reading the page.
  virtual HRESULT get_Document(IDispatch** ppDisp) = 0;

 protected:
  ~IWebBrowser() = default;
};

struct IWebBrowserApp : IWebBrowser {
 protected:
  ~IWebBrowserApp() = default;
};

struct IWebBrowser2 : IWebBrowserApp {
 protected:
  ~IWebBrowser2() = default;
};

struct IServiceProvider : IUnknown {
  virtual HRESULT QueryService(REFGUID guidService, REFIID riid, void** ppvObject) = 0;

 protected:
  ~IServiceProvider() = default;
};

struct IPersist : IUnknown {
 protected:
  ~IPersist() = default;
};

struct IPersistStreamInit : IPersist {
  // Writing moves the stream's position: with a stream from CreateStreamOnHGlobal, seek back to
  // the start before reading what was saved.
  virtual HRESULT Save(LPSTREAM pStm, BOOL fClearDirty) = 0;

 protected:
  ~IPersistStreamInit() = default;
};
