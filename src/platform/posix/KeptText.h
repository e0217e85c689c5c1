// Texts a reader keeps between reads (a page's markup, its text), held in
// blocks laid out as BSTRs: one is handed out as a BSTR without a copy of
// its megabytes, and SysFreeString gives it back.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "platform/posix/ComBase.h"

namespace kepttext {
// A block with room for a BSTR's header ahead of `bytes`; the characters start
// where it points.
void* Allocate(std::size_t bytes);
void Free(void* characters);
}  // namespace kepttext

template <class T>
struct BstrRoom {
  using value_type = T;
  BstrRoom() = default;
  template <class U>
  BstrRoom(const BstrRoom<U>&) {}
  T* allocate(std::size_t n) {
    if (n > (std::size_t(-1) >> 2) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(kepttext::Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) { kepttext::Free(p); }
  template <class U>
  bool operator==(const BstrRoom<U>&) const {
    return true;
  }
};

using KeptText = std::basic_string<char16_t, std::char_traits<char16_t>, BstrRoom<char16_t>>;

// The text as a BSTR of the same characters, not copied when long: the BSTR
// holds the text until SysFreeString, and the text must not be changed while
// one is out (a holder sees it in the pointer's use count). Null when the
// text is too long for a BSTR or there is no memory for a short one.
BSTR LendBstr(std::shared_ptr<const KeptText> text);
