#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Desktop.h"
#include "platform/posix/HugePages.h"
#include "platform/posix/KeptText.h"

// ---- Memory for strings and global blocks

namespace {

// A block of `bytes`, mapped on its own when `map` (hugepages::Map), else
// from the heap. *mapped is the mapping's length, 0 when the heap gave it.
void* GetMemory(std::size_t bytes, bool zeroed, bool map, std::size_t* mapped) {
  *mapped = 0;
  if (map)
    if (void* p = hugepages::Map(bytes)) {
      *mapped = bytes;
      return p;
    }
  return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
}

void PutMemory(void* p, std::size_t mapped) {
  if (mapped)
    munmap(p, mapped);
  else
    std::free(p);
}

}  // namespace

// ---- BSTR: a 4-byte length in bytes, the characters, a terminating zero,
// after a header that says how the block was got.

namespace {

// A page's markup can be tens of megabytes: such a string (from
// hugepages::kLarge) is mapped. The header: the mapped size (0: from the
// heap), the block's kind, the length.
constexpr std::size_t kBstrHeader = 16;
constexpr std::size_t kKindAt = 8;
constexpr std::uint32_t kOwnBlock = 0, kKeptText = 0x4b455054;

std::uint32_t KindOf(const void* characters) {
  std::uint32_t kind;
  std::memcpy(&kind, static_cast<const unsigned char*>(characters) - kBstrHeader + kKindAt, sizeof kind);
  return kind;
}

// The kept texts lent as BSTRs, by their characters, with how many BSTRs of
// each are out.
struct Lent {
  std::shared_ptr<const KeptText> text;
  std::size_t count = 0;
};
std::mutex g_lentMutex;
std::unordered_map<const void*, Lent>& LentTexts() {
  static auto* lent = new std::unordered_map<const void*, Lent>;
  return *lent;
}

}  // namespace

void* kepttext::Allocate(std::size_t bytes) {
  auto* block = static_cast<unsigned char*>(std::malloc(kBstrHeader + bytes));
  if (!block) throw std::bad_alloc();
  std::memset(block, 0, kBstrHeader);
  std::memcpy(block + kKindAt, &kKeptText, sizeof kKeptText);
  return block + kBstrHeader;
}

void kepttext::Free(void* characters) {
  if (characters) std::free(static_cast<unsigned char*>(characters) - kBstrHeader);
}

BSTR LendBstr(std::shared_ptr<const KeptText> text) {
  if (!text) return nullptr;
  const std::size_t bytes = text->size() * sizeof(OLECHAR);
  // A short text is copied: it may sit inside the string itself, and a copy
  // of it costs less than the lending does.
  constexpr std::size_t kLendFrom = std::size_t(64) << 10;
  if (bytes < kLendFrom || bytes > 0x7ffffff0u) return SysAllocStringLen(text->data(), UINT(text->size()));
  auto* characters = const_cast<char16_t*>(text->data());
  const auto len = static_cast<std::uint32_t>(bytes);
  const std::lock_guard<std::mutex> lock(g_lentMutex);
  Lent& lent = LentTexts()[characters];
  // The header is the block's, not the text's: the length it gives a BSTR
  // reader is the text's, which does not change while it is lent.
  std::memcpy(reinterpret_cast<unsigned char*>(characters) - sizeof len, &len, sizeof len);
  if (lent.count++ == 0) lent.text = std::move(text);
  return characters;
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  const std::size_t bytes = std::size_t(ui) * sizeof(OLECHAR);
  if (bytes > 0x7ffffff0u) return nullptr;
  const std::size_t total = kBstrHeader + bytes + sizeof(OLECHAR);
  std::size_t mapped = 0;
  auto* block = static_cast<unsigned char*>(GetMemory(total, false, total >= hugepages::kLarge, &mapped));
  if (!block) return nullptr;
  const auto len = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &mapped, sizeof mapped);
  std::memcpy(block + kKindAt, &kOwnBlock, sizeof kOwnBlock);
  std::memcpy(block + kBstrHeader - sizeof len, &len, sizeof len);
  auto* s = reinterpret_cast<BSTR>(block + kBstrHeader);
  if (strIn && ui) std::memcpy(s, strIn, bytes);
  s[ui] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  UINT n = 0;
  while (psz[n]) ++n;
  return SysAllocStringLen(psz, n);
}

void SysFreeString(BSTR bstrString) {
  if (!bstrString) return;
  if (KindOf(bstrString) == kKeptText) {
    std::shared_ptr<const KeptText> last;  // let go of once the lock is
    const std::lock_guard<std::mutex> lock(g_lentMutex);
    const auto lent = LentTexts().find(bstrString);
    if (lent != LentTexts().end() && --lent->second.count == 0) {
      last = std::move(lent->second.text);
      LentTexts().erase(lent);
    }
    return;
  }
  unsigned char* block = reinterpret_cast<unsigned char*>(bstrString) - kBstrHeader;
  std::size_t mapped = 0;
  std::memcpy(&mapped, block, sizeof mapped);
  PutMemory(block, mapped);
}

UINT SysStringLen(BSTR pbstr) {
  if (!pbstr) return 0;
  std::uint32_t len;
  std::memcpy(&len, reinterpret_cast<unsigned char*>(pbstr) - sizeof len, sizeof len);
  return len / sizeof(OLECHAR);
}

// ---- VARIANT

void VariantInit(VARIANTARG* pvarg) {
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->punkVal = nullptr;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  switch (pvarg->vt) {
    case VT_BSTR:
      SysFreeString(pvarg->bstrVal);
      break;
    case VT_DISPATCH:
      if (pvarg->pdispVal) pvarg->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (pvarg->punkVal) pvarg->punkVal->Release();
      break;
    default:
      break;
  }
  VariantInit(pvarg);
  return S_OK;
}

// ---- Apartments: one thread, nothing to marshal here.

HRESULT CoInitialize(LPVOID) { return S_OK; }
void CoUninitialize() {}

// ---- Global memory: the handle is the block's address; its size, and the
// length of its mapping when it has one, sit ahead of it.

namespace {
thread_local DWORD t_lastError = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= 2 * sizeof(std::size_t));
// Large zeroed blocks are mapped: the heap would clear every byte first.
constexpr std::size_t kMapFrom = std::size_t(1) << 20;

std::size_t& BlockSize(HGLOBAL h) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(h) - kHeader); }
std::size_t& MappedLength(HGLOBAL h) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(h) - kHeader + sizeof(std::size_t));
}

HGLOBAL AllocBlock(UINT flags, SIZE_T bytes) {
  if (bytes > SIZE_T(-1) - kHeader) return nullptr;
  const bool zeroed = flags & GMEM_ZEROINIT;
  std::size_t mapped = 0;
  void* raw = GetMemory(kHeader + bytes, zeroed, zeroed && bytes >= kMapFrom, &mapped);
  if (!raw) return nullptr;
  HGLOBAL h = static_cast<char*>(raw) + kHeader;
  BlockSize(h) = bytes;
  MappedLength(h) = mapped;
  return h;
}
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

HGLOBAL Desktop::GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return AllocBlock(uFlags, dwBytes); }

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  Desktop* d = CurrentDesktop();
  HGLOBAL h = d ? d->GlobalAlloc(uFlags, dwBytes) : AllocBlock(uFlags, dwBytes);
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  PutMemory(static_cast<char*>(hMem) - kHeader, MappedLength(hMem));
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL hMem) { return hMem ? BlockSize(hMem) : 0; }
LPVOID GlobalLock(HGLOBAL hMem) { return hMem; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }

// ---- A stream over a global memory block, as CreateStreamOnHGlobal gives on
// Windows: it starts at the block's first byte, and when a write runs past the
// block it moves to a larger one (the old block is given up).

namespace {
class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL block, bool deleteOnRelease)
      : block_(block), size_(GlobalSize(block)), deleteOnRelease_(deleteOnRelease) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    const std::size_t n = pos_ < size_ ? std::min<std::size_t>(cb, size_ - pos_) : 0;
    if (n) std::memcpy(pv, static_cast<char*>(block_) + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = ULONG(n);
    return n < cb ? S_FALSE : S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return E_POINTER;
    const std::size_t end = pos_ + cb;
    if (end > GlobalSize(block_)) {
      HGLOBAL bigger = AllocBlock(GMEM_ZEROINIT, std::max(end, GlobalSize(block_) * 2));
      if (!bigger) return STG_E_MEDIUMFULL;
      std::memcpy(bigger, block_, size_);
      if (deleteOnRelease_) GlobalFree(block_);
      block_ = bigger;
      deleteOnRelease_ = true;
    }
    if (cb) std::memcpy(static_cast<char*>(block_) + pos_, pv, cb);
    pos_ = end;
    size_ = std::max(size_, end);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    LONGLONG base = dwOrigin == STREAM_SEEK_SET   ? 0
                    : dwOrigin == STREAM_SEEK_CUR ? LONGLONG(pos_)
                    : dwOrigin == STREAM_SEEK_END ? LONGLONG(size_)
                                                  : -1;
    if (base < 0) return E_INVALIDARG;
    const LONGLONG target = base + dlibMove.QuadPart;
    if (target < 0) return E_INVALIDARG;
    pos_ = std::size_t(target);
    if (plibNewPosition) plibNewPosition->QuadPart = ULONGLONG(pos_);
    return S_OK;
  }

  HGLOBAL Block() const { return block_; }

 private:
  ~HGlobalStream() {
    if (deleteOnRelease_) GlobalFree(block_);
  }

  std::atomic<ULONG> refs_{1};
  HGLOBAL block_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool deleteOnRelease_;
};
}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (!hGlobal) {
    hGlobal = AllocBlock(GMEM_ZEROINIT, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
    fDeleteOnRelease = TRUE;
  }
  *ppstm = new (std::nothrow) HGlobalStream(hGlobal, fDeleteOnRelease != FALSE);
  return *ppstm ? S_OK : E_OUTOFMEMORY;
}

HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  auto* s = dynamic_cast<HGlobalStream*>(pstm);
  if (!s) return E_INVALIDARG;
  *phglobal = s->Block();
  return S_OK;
}
