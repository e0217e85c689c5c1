// Error, cast and value helpers over the platform's COM surface.
#pragma once

#include <stdexcept>
#include <string>

#include "ComPtr.h"
#include "WinApi.h"

// A failure status from a COM call.
class EOleError : public std::runtime_error {
 public:
  explicit EOleError(HRESULT hr);
  HRESULT ErrorCode() const { return hr_; }

 private:
  HRESULT hr_;
};

// A call into another process that the system cancelled because it did not
// return in time: that process has stopped answering, and every further call
// into it would wait as long again.
class ECallCancelled : public EOleError {
 public:
  ECallCancelled() : EOleError(RPC_E_CALL_CANCELED) {}
};

[[noreturn]] inline void RaiseOleError(HRESULT hr) {
  if (hr == RPC_E_CALL_CANCELED) throw ECallCancelled();
  throw EOleError(hr);
}

// An operating-system failure that carries the thread's last error code.
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(DWORD code);
  DWORD ErrorCode() const { return code_; }

 private:
  DWORD code_;
};

// Raises when the status has its severity bit set.
inline void OleCheck(HRESULT hr) {
  if (FAILED(hr)) RaiseOleError(hr);
}

template <class T>
const IID& IidOf();
#define TARNWICK_IID_OF(T)       \
  template <>                    \
  inline const IID& IidOf<T>() { \
    return IID_##T;              \
  }
TARNWICK_IID_OF(IUnknown)
TARNWICK_IID_OF(IDispatch)
TARNWICK_IID_OF(IStream)
TARNWICK_IID_OF(IHTMLDocument2)
TARNWICK_IID_OF(IHTMLElement)
TARNWICK_IID_OF(IHTMLElementCollection)
TARNWICK_IID_OF(IHTMLFramesCollection2)
TARNWICK_IID_OF(IHTMLWindow2)
TARNWICK_IID_OF(IWebBrowser2)
TARNWICK_IID_OF(IServiceProvider)
TARNWICK_IID_OF(IPersistStreamInit)
#undef TARNWICK_IID_OF

// The interface cast: an empty source gives an empty result without a call;
// otherwise it raises unless QueryInterface returns exactly S_OK with a reference.
template <class T>
ComPtr<T> InterfaceCast(IUnknown* source) {
  ComPtr<T> result;
  if (!source) return result;
  const HRESULT hr = source->QueryInterface(IidOf<T>(), result.PutVoid());
  if (hr != S_OK || !result) {
    result.Reset();
    RaiseOleError(hr == S_OK || SUCCEEDED(hr) ? E_NOINTERFACE : hr);
  }
  return result;
}

// An owned BSTR, freed on every path.
class BStr {
 public:
  BStr() = default;
  BStr(const BStr&) = delete;
  BStr& operator=(const BStr&) = delete;
  ~BStr() { SysFreeString(s_); }

  BSTR* Put() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  const WCHAR* Data() const { return s_; }
  UINT Length() const { return SysStringLen(s_); }

 private:
  BSTR s_ = nullptr;
};

// An owned VARIANT, cleared on every path.
class OleVariant {
 public:
  OleVariant() { VariantInit(&v_); }
  explicit OleVariant(LONG i4) : OleVariant() {
    v_.vt = VT_I4;
    v_.lVal = i4;
  }
  OleVariant(const OleVariant&) = delete;
  OleVariant& operator=(const OleVariant&) = delete;
  ~OleVariant() { VariantClear(&v_); }

  VARIANT* Ptr() { return &v_; }
  const VARIANT& Get() const { return v_; }

 private:
  VARIANT v_;
};
