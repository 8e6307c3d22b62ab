// Records grouped by tile with one counting pass. Checks and lookups over a
// large transfer list (millions of records on a few thousand tiles) group the
// records by tile this way and then order each tile's short run, which stays in
// cache, instead of sorting the whole list or keeping a node per record.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace trelm {

// Records in ascending tile order, each tile's records in the order they were given.
template <class Record>
class TileRuns {
public:
  TileRuns() = default;

  template <class TileOf>
    requires std::convertible_to<std::invoke_result_t<TileOf&, const Record&>, std::uint16_t>
  TileRuns(std::span<const Record> records, TileOf tile_of) {
    std::size_t tile_bound = 0;
    for (const Record& record : records) {
      tile_bound = std::max<std::size_t>(tile_bound, std::size_t{tile_of(record)} + 1);
    }
    starts_.assign(tile_bound + 1, 0);
    for (const Record& record : records) {
      ++starts_[std::size_t{tile_of(record)} + 1];
    }
    for (std::size_t tile = 0; tile < tile_bound; ++tile) {
      starts_[tile + 1] += starts_[tile];
    }
    std::vector<std::size_t> cursor(starts_.begin(), starts_.end() - 1);
    records_.resize(records.size());
    for (const Record& record : records) {
      records_[cursor[tile_of(record)]++] = record;
    }
  }

  // One past the largest tile that has records; 0 without records.
  std::size_t tile_bound() const { return starts_.empty() ? 0 : starts_.size() - 1; }

  // The tile's records; empty for a tile at or past the bound.
  std::span<const Record> on(std::size_t tile) const {
    return tile < tile_bound() ? std::span(records_).subspan(starts_[tile], starts_[tile + 1] - starts_[tile])
                               : std::span<const Record>();
  }
  std::span<Record> on(std::size_t tile) {
    return tile < tile_bound() ? std::span(records_).subspan(starts_[tile], starts_[tile + 1] - starts_[tile])
                               : std::span<Record>();
  }

  // Every record, tile by tile.
  std::span<const Record> records() const { return records_; }

  // Drops records from each tile's run: keep(run) returns the length of the run's prefix to keep,
  // having moved the kept records to its front.
  template <class Keep>
  void compact(Keep keep) {
    std::size_t kept = 0;
    for (std::size_t tile = 0; tile < tile_bound(); ++tile) {
      const std::span<Record> run = on(tile);
      const std::size_t length = keep(run);
      std::move(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(length),
                records_.begin() + static_cast<std::ptrdiff_t>(kept));
      starts_[tile] = kept;
      kept += length;
    }
    if (!starts_.empty()) {
      starts_.back() = kept;
    }
    records_.resize(kept);
  }

private:
  std::vector<Record> records_;
  std::vector<std::size_t> starts_;  // tile_bound + 1 entries: tile t's run is [starts_[t], starts_[t + 1])
};

}  // namespace trelm
