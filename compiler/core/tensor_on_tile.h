// A tensor on a tile: the key under which lowering, allocation validation and
// the planners look up where a tensor lives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/core/ids.h"
#include "support/hash.h"

namespace trelm {

struct TensorOnTile {
  TensorId tensor;
  std::uint16_t tile = 0;
  bool operator==(const TensorOnTile&) const = default;
};

struct TensorOnTileHash {
  std::size_t operator()(const TensorOnTile& location) const noexcept {
    return hash_mix(hash_mix(0, location.tensor.value), location.tile);
  }
};

}  // namespace trelm
