// Texts of megabytes are written into fresh memory on their way to the tabs.
// Faulted in 4 KB at a time that memory costs about 4 ms a megabyte under a
// hypervisor; in huge pages, where the system allows them, a twentieth.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace hugepages {

// From this size on a block is worth mapping, or asking huge pages for.
inline constexpr std::size_t kLarge = std::size_t(4) << 20;

// Asks for huge pages for the whole 2 MB pages inside [p, p + bytes).
inline void Prefer(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kPage = std::uintptr_t(2) << 20;
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// A block of its own, zeroed, its pages touched into
// being when written, in huge pages where the system allows; null when the
// system gives none. Given back with munmap(p, bytes).
inline void* Map(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// Room for n characters in s; a large room that is new is asked to come in
// huge pages before anything is written to it.
template <class String>
void Reserve(String& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  const std::size_t bytes = s.capacity() * sizeof(typename String::value_type);
  if (bytes >= kLarge) Prefer(s.data(), bytes);
}

}  // namespace hugepages
