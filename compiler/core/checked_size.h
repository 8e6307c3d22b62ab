// Byte sizes formed from caller input: computed in 64 bits and handed on as
// 32-bit sizes, or refused with the Memory error "{what} size overflow".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "compiler/core/compile_error.h"

namespace trelm {

// The product of the factors when it fits 32 bits; a zero factor makes 0.
std::optional<std::uint32_t> product_u32(std::initializer_list<std::uint64_t> factors);

// `bytes` as a 32-bit size, or the Memory error "{what} size overflow".
Result<std::uint32_t> checked_size(std::uint64_t bytes, std::string_view what);

// The product of the factors as a 32-bit size, or the Memory error "{what} size overflow".
Result<std::uint32_t> checked_bytes(std::initializer_list<std::uint64_t> factors, std::string_view what);

}  // namespace trelm
