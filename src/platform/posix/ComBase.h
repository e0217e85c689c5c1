// COM basics for builds without <windows.h>: IUnknown, IDispatch, streams,
// BSTR, VARIANT and the memory functions the stream sits on.
#pragma once

#include "WinTypes.h"

using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
// Only the 64-bit member exists here, so code shared with Windows must not use LowPart or
// HighPart.
struct LARGE_INTEGER {
  LONGLONG QuadPart;
};
struct ULARGE_INTEGER {
  ULONGLONG QuadPart;
};

inline constexpr IID IID_IUnknown = GuidFromString("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = GuidFromString("00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_ISequentialStream = GuidFromString("0c733a30-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IStream = GuidFromString("0000000c-0000-0000-C000-000000000046");

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected, so nobody can delete through an interface pointer: an object ends by its own
  // Release.
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// The core never calls IDispatch's own methods; it only holds and casts such references.
struct IDispatch : IUnknown {
 protected:
  // Repeated in each derived interface, since an implicit destructor would be public again.
  ~IDispatch() = default;
};

struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

 protected:
  ~ISequentialStream() = default;
};

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

struct IStream : ISequentialStream {
  virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;

 protected:
  ~IStream() = default;
};
using LPSTREAM = IStream*;

// BSTR: a length-prefixed UTF-16 string; a null BSTR is the empty string.
using BSTR = OLECHAR*;
BSTR SysAllocString(const OLECHAR* psz);
// Here ui counts characters, not bytes. A null strIn still gives a string of that length, with
// only the terminator written.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void SysFreeString(BSTR bstrString);
// Read from the length prefix, so zeros inside the string count too.
UINT SysStringLen(BSTR pbstr);

using VARTYPE = unsigned short;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_UNKNOWN = 13;

// The vt field decides which union member VariantClear releases, so set both together: VT_BSTR
// over a stale pointer would free that pointer.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
};
using VARIANTARG = VARIANT;
// Must come before the first VariantClear, which would otherwise act on an indeterminate vt.
void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);

HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalFree(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
LPVOID GlobalLock(HGLOBAL hMem);
// FALSE is no sign of failure here: locks are not counted, and GlobalLock just returns the handle.
BOOL GlobalUnlock(HGLOBAL hMem);
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// A null hGlobal makes the stream allocate a block and own it, whatever fDeleteOnRelease says.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
// The handle is borrowed. A write that outgrows the block replaces it, so ask again after the last
// write.
HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);
