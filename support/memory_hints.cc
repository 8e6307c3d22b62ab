/*
 * Rounds the buffer inward to whole 2 MiB pages and asks for huge pages over them.
 */
#include "support/memory_hints.h"

#include <cstdint>

#include <sys/mman.h>

namespace trelm {

void prefer_huge_pages(std::span<std::byte> bytes) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t end = begin + bytes.size();
  // The start rounds up and the end rounds down: begin 3 MiB and end 9 MiB give 4 MiB to 8 MiB.
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  const std::uintptr_t last = end / HUGE_PAGE * HUGE_PAGE;
  if (bytes.size() >= 2 * HUGE_PAGE && first < last) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace trelm
