// Hints to the operating system about how the program uses its memory. A hint
// changes nothing but the time: where the system declines it, all else stays.
#pragma once

#include <cstddef>
#include <span>

namespace trelm {

// Asks for huge pages over the whole 2 MiB pages inside `bytes`, so that a large
// buffer taken fresh from the system is faulted in a few dozen times instead of
// once per 4 KiB page. Buffers smaller than two huge pages are left alone.
void prefer_huge_pages(std::span<std::byte> bytes);

}  // namespace trelm
