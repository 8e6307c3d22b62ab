/*
 * MetadataValue packs a short text and a tagged length into its own word, or points to a
 * length-prefixed heap copy. CommandMetadata keeps its entries sorted by key in one raw block: a
 * size/capacity header followed by the entries. Every lookup and insertion starts from
 * lower_bound, a binary search over that block. insert_at then either shifts later entries up by
 * one in place or moves all of them into a larger block, leaving a gap. Entries are built with
 * placement new and destroyed one by one before the raw block is freed, so the header's size must
 * count exactly the constructed entries.
 */
#include "compiler/core/command_metadata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "support/defect.h"

namespace trelm {

// The in-place form keeps its length byte first in memory and its text after it.
static_assert(std::endian::native == std::endian::little, "metadata values assume a little-endian word");
// A value is one tagged word and an entry is the key's pointer plus that word, which is what keeps
// ten entries per command small.
static_assert(sizeof(MetadataValue) == sizeof(std::uintptr_t));
static_assert(sizeof(MetadataEntry) == 2 * sizeof(void*));

MetadataValue::MetadataValue(std::string_view text) {
  if (text.size() <= INLINE_CAPACITY) {
    // Only the low byte is set here and the rest of the word is zero; for "abc" the low byte is (3
    // << 1) | 1 = 7, and the text fills bytes 1 to 3.
    word_ = (std::uintptr_t{text.size()} << 1U) | 1U;
    if (!text.empty()) {
      std::memcpy(reinterpret_cast<char*>(&word_) + 1, text.data(), text.size());
    }
    return;
  }
  TRELM_ASSERT(text.size() <= std::numeric_limits<std::uint32_t>::max(), "a {}-byte metadata value", text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  // The heap copy is a 32-bit length followed by the text, with no terminator; view() reads that
  // length back.
  auto* heap = static_cast<char*>(::operator new(sizeof(length) + text.size()));
  std::memcpy(heap, &length, sizeof(length));
  std::memcpy(heap + sizeof(length), text.data(), text.size());
  word_ = reinterpret_cast<std::uintptr_t>(heap);
  // The pointer from operator new is suitably aligned, so bit 0 is clear and the word reads as the
  // heap form.
  TRELM_ASSERT(!is_inline(), "heap metadata text at an odd address");
}

// The source is left EMPTY, so its own destructor frees nothing.
MetadataValue& MetadataValue::operator=(MetadataValue&& other) noexcept {
  if (this != &other) {
    release();
    word_ = std::exchange(other.word_, EMPTY);
  }
  return *this;
}

// The replacement is built before release() because the text may view this value's heap copy,
// which release() would free.
MetadataValue& MetadataValue::operator=(std::string_view text) {
  MetadataValue replacement(text);
  release();
  word_ = std::exchange(replacement.word_, EMPTY);
  return *this;
}

MetadataValue::~MetadataValue() { release(); }

std::string_view MetadataValue::view() const noexcept {
  if (is_inline()) {
    // The length sits in bits 1 to 7 of the low byte: a low byte of 7 gives length 3.
    return {reinterpret_cast<const char*>(&word_) + 1, static_cast<std::size_t>((word_ & 0xFFU) >> 1U)};
  }
  const auto* heap = reinterpret_cast<const char*>(word_);
  std::uint32_t length = 0;
  std::memcpy(&length, heap, sizeof(length));
  return {heap + sizeof(length), length};
}

void MetadataValue::release() noexcept {
  if (!is_inline()) {
    ::operator delete(reinterpret_cast<void*>(word_));
    // Resetting to EMPTY makes a second release, such as the destructor after a move-assignment,
    // free nothing.
    word_ = EMPTY;
  }
}

// The entries follow the header in the same allocation.
struct CommandMetadata::Block {
  // size counts the constructed entries and capacity counts the slots the block has room for.
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
};

namespace {

// The entries start right after this 8-byte header, so the header length must keep them aligned.
static_assert(sizeof(std::uint32_t) * 2 % alignof(MetadataEntry) == 0);

constexpr std::size_t HEADER_BYTES = 2 * sizeof(std::uint32_t);

// entry_slot is the raw address used for placement new; entry_at launders it so that an already
// constructed entry can be used through it.
void* entry_slot(void* block, std::size_t index) {
  return static_cast<unsigned char*>(block) + HEADER_BYTES + index * sizeof(MetadataEntry);
}

MetadataEntry* entry_at(void* block, std::size_t index) {
  return std::launder(static_cast<MetadataEntry*>(entry_slot(block, index)));
}

}  // namespace

CommandMetadata::CommandMetadata(std::initializer_list<MetadataInit> entries, std::span<const MetadataInit> more) {
  const std::size_t capacity = entries.size() + more.size();
  if (capacity == 0) {
    return;
  }
  // Entries go into a local map first: if copying a value throws, its destructor frees what was
  // built, and this map stays empty.
  CommandMetadata built;
  // Capacity counts every given entry, duplicates included, so skipped duplicates leave spare
  // slots and insert_at never has to grow here.
  built.block_ = ::new (::operator new(HEADER_BYTES + capacity * sizeof(MetadataEntry)))
      Block{0, static_cast<std::uint32_t>(capacity)};
  const auto add = [&built](const MetadataInit& entry) {
    const std::size_t count = built.size();
    // Entries given in key order append without a search.
    const bool after_last = count == 0 || entry_at(built.block_, count - 1)->first.view() < entry.key.view();
    const std::size_t position = after_last ? count : built.lower_bound(entry.key);
    // A repeated key keeps the entry already present, so the first of two entries with one key
    // wins.
    if (position < count && entry_at(built.block_, position)->first == entry.key) {
      return;
    }
    built.insert_at(position, entry.key, MetadataValue(entry.value));
  };
  for (const MetadataInit& entry : entries) {
    add(entry);
  }
  for (const MetadataInit& entry : more) {
    add(entry);
  }
  block_ = std::exchange(built.block_, nullptr);
}

CommandMetadata::CommandMetadata(const CommandMetadata& other) : CommandMetadata(other, other.size()) {}

CommandMetadata::CommandMetadata(const CommandMetadata& other, std::size_t capacity) {
  // Never fewer slots than the source has entries.
  capacity = std::max(capacity, other.size());
  if (capacity == 0) {
    return;
  }
  TRELM_ASSERT(capacity <= std::numeric_limits<std::uint32_t>::max(), "{} metadata entries", capacity);
  CommandMetadata built;
  built.block_ = ::new (::operator new(HEADER_BYTES + capacity * sizeof(MetadataEntry)))
      Block{0, static_cast<std::uint32_t>(capacity)};
  // The source is already sorted and unique, so the entries are copied slot by slot without
  // searching. size grows after each one, so a throw leaves only constructed entries to destroy.
  for (const MetadataEntry& entry : other) {
    ::new (entry_slot(built.block_, built.block_->size)) MetadataEntry{entry.first, entry.second};
    ++built.block_->size;
  }
  block_ = std::exchange(built.block_, nullptr);
}

CommandMetadata& CommandMetadata::operator=(const CommandMetadata& other) {
  if (this != &other) {
    // The copy is made before anything changes, so a throw leaves this map intact; the old block
    // leaves with the copy when it is destroyed.
    CommandMetadata copy(other);
    std::swap(block_, copy.block_);
  }
  return *this;
}

CommandMetadata& CommandMetadata::operator=(CommandMetadata&& other) noexcept {
  if (this != &other) {
    clear();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

CommandMetadata::~CommandMetadata() { clear(); }

std::size_t CommandMetadata::size() const noexcept { return block_ == nullptr ? 0 : block_->size; }

void CommandMetadata::clear() noexcept {
  if (block_ == nullptr) {
    return;
  }
  // Each entry is destroyed first, which frees heap values, and only then is the raw block
  // released.
  for (std::size_t index = 0; index < block_->size; ++index) {
    std::destroy_at(entry_at(block_, index));
  }
  ::operator delete(static_cast<void*>(block_));
  block_ = nullptr;
}

std::pair<CommandMetadata::iterator, bool> CommandMetadata::insert_or_assign(MetadataKey key, std::string_view value) {
  const std::size_t position = lower_bound(key);
  if (position < size() && entry_at(block_, position)->first == key) {
    MetadataEntry* entry = entry_at(block_, position);
    // Assigning through the string_view operator copies the text before releasing the old one, so
    // a view of this same value is handled.
    entry->second = value;
    return {entry, false};
  }
  // Copied before the entries move: the value may be a view of one of them.
  return {insert_at(position, key, MetadataValue(value)), true};
}

MetadataValue& CommandMetadata::operator[](MetadataKey key) {
  const std::size_t position = lower_bound(key);
  if (position < size() && entry_at(block_, position)->first == key) {
    return entry_at(block_, position)->second;
  }
  // The new value is EMPTY, which reads as the empty text.
  return insert_at(position, key, MetadataValue())->second;
}

CommandMetadata::iterator CommandMetadata::find(std::string_view key) noexcept {
  const std::size_t position = lower_bound(key);
  if (position < size() && entry_at(block_, position)->first == key) {
    return entry_at(block_, position);
  }
  return end();
}

CommandMetadata::const_iterator CommandMetadata::find(std::string_view key) const noexcept {
  // The non-const search changes nothing, so it can also serve the const overload.
  return const_cast<CommandMetadata*>(this)->find(key);
}

MetadataValue& CommandMetadata::at(std::string_view key) {
  const iterator entry = find(key);
  TRELM_ASSERT(entry != end(), "no metadata entry {:?}", key);
  return entry->second;
}

const MetadataValue& CommandMetadata::at(std::string_view key) const {
  return const_cast<CommandMetadata*>(this)->at(key);
}

// A block that has room but no entries also yields null, so begin equals end and iteration is
// empty.
CommandMetadata::iterator CommandMetadata::begin() noexcept { return empty() ? nullptr : entry_at(block_, 0); }

CommandMetadata::const_iterator CommandMetadata::begin() const noexcept {
  return empty() ? nullptr : entry_at(block_, 0);
}

bool operator==(const CommandMetadata& left, const CommandMetadata& right) noexcept {
  if (left.size() != right.size()) {
    return false;
  }
  // Both maps are sorted and hold each key once, so equal maps match entry by entry in order.
  const MetadataEntry* other = right.begin();
  for (const MetadataEntry& entry : left) {
    if (entry.first.view() != other->first.view() || entry.second.view() != other->second.view()) {
      return false;
    }
    ++other;
  }
  return true;
}

std::size_t CommandMetadata::lower_bound(std::string_view key) const noexcept {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    // For the keys {a, c, e} and "d": middle 1 ("c" < "d") sets low to 2, then middle 2 ("e") sets
    // high to 2, and 2 is returned.
    const std::size_t middle = low + (high - low) / 2;
    if (entry_at(block_, middle)->first.view() < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

CommandMetadata::iterator CommandMetadata::insert_at(std::size_t position, MetadataKey key, MetadataValue value) {
  const std::size_t count = size();
  TRELM_ASSERT(position <= count, "metadata insertion at {} of {}", position, count);
  if (block_ == nullptr || count == block_->capacity) {
    // Grow into a new block, leaving the gap at `position`; moving entries cannot throw.
    TRELM_ASSERT(count < std::numeric_limits<std::uint32_t>::max() / 2, "{} metadata entries", count);
    // Small maps start at 4 slots, and larger ones double: a full map of 4 entries moves into 8
    // slots.
    const std::size_t capacity = count < 2 ? 4 : 2 * count;
    Block* grown = ::new (::operator new(HEADER_BYTES + capacity * sizeof(MetadataEntry)))
        Block{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(capacity)};
    for (std::size_t index = 0; index < count; ++index) {
      MetadataEntry* old_entry = entry_at(block_, index);
      ::new (entry_slot(grown, index < position ? index : index + 1)) MetadataEntry(std::move(*old_entry));
      std::destroy_at(old_entry);
    }
    if (block_ != nullptr) {
      ::operator delete(static_cast<void*>(block_));
    }
    block_ = grown;
  } else {
    // Moving from the top down lets each entry land in a slot already vacated; moving upward would
    // overwrite entries not yet moved.
    for (std::size_t index = count; index > position; --index) {
      MetadataEntry* moved = entry_at(block_, index - 1);
      ::new (entry_slot(block_, index)) MetadataEntry(std::move(*moved));
      std::destroy_at(moved);
    }
  }
  auto* entry = ::new (entry_slot(block_, position)) MetadataEntry{key, std::move(value)};
  // size is raised only after the new entry exists, so it always counts constructed entries.
  block_->size = static_cast<std::uint32_t>(count + 1);
  return entry;
}

}  // namespace trelm
