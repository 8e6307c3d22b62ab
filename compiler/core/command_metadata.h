// Profile metadata of a kernel command: an ordered map from text to text.
//
// Metadata is descriptive ("label" and coordinates); no lowering step reads
// it. A large multiply carries hundreds of thousands of commands with ten
// entries each, so the map is compact: an empty map is one null pointer, the
// entries live in one sorted block, keys are constant texts that are never
// copied, and a value of up to seven bytes is stored inside its entry. It reads
// like the standard ordered map: entries iterate in byte order of their keys
// as (key, value) pairs, `operator[]` inserts an empty value, and two maps are
// equal when they hold the same pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace trelm {

// A metadata key: a constant text that lives as long as the program (a literal
// or a constexpr text), so that entries keep a pointer to it instead of a copy.
// The constructor runs at compile time; an unterminated array does not compile.
class MetadataKey {
public:
  consteval MetadataKey(const char* text) : text_(text) {
    if (text == nullptr) {
      throw "a metadata key needs a text";
    }
    (void)std::char_traits<char>::length(text);
  }

  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }
  const char* c_str() const { return text_; }

  friend bool operator==(MetadataKey key, std::string_view text) { return key.view() == text; }
  // Exact for two keys, where the comparison with a text would be ambiguous with its reversed form.
  friend bool operator==(MetadataKey a, MetadataKey b) { return a.view() == b.view(); }

private:
  const char* text_;
};

// An owned metadata value: eight bytes, holding up to seven bytes of text in
// place and a pointer to a heap copy beyond that.
class MetadataValue {
public:
  MetadataValue() noexcept = default;
  explicit MetadataValue(std::string_view text);
  MetadataValue(const MetadataValue& other) : MetadataValue(other.view()) {}
  MetadataValue(MetadataValue&& other) noexcept : word_(std::exchange(other.word_, EMPTY)) {}
  MetadataValue& operator=(const MetadataValue& other) { return *this = other.view(); }
  MetadataValue& operator=(MetadataValue&& other) noexcept;
  // The text may be a view of this value itself.
  MetadataValue& operator=(std::string_view text);
  ~MetadataValue();

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }

  friend bool operator==(const MetadataValue& value, std::string_view text) noexcept { return value.view() == text; }

private:
  // Bit 0 set: in place, with the length in bits 1..7 of the first byte and the text in the next
  // seven bytes. Bit 0 clear: a pointer (aligned, so bit 0 is free) to a 32-bit length and the text.
  static constexpr std::uintptr_t EMPTY = 1;
  static constexpr std::size_t INLINE_CAPACITY = sizeof(std::uintptr_t) - 1;

  bool is_inline() const noexcept { return (word_ & 1U) != 0; }
  void release() noexcept;

  std::uintptr_t word_ = EMPTY;
};

// One entry as the map yields it: `first` the key, `second` the value, so that
// `for (const auto& [key, value] : metadata)` and `it->second` read as for a map.
struct MetadataEntry {
  const MetadataKey first;
  MetadataValue second;
};

// One entry of a map built at once: `CommandMetadata{{"label", text}, {"wave", "0"}}`.
struct MetadataInit {
  MetadataKey key;
  std::string_view value;
};

class CommandMetadata {
public:
  using key_type = MetadataKey;
  using mapped_type = MetadataValue;
  using value_type = MetadataEntry;
  using iterator = MetadataEntry*;
  using const_iterator = const MetadataEntry*;

  CommandMetadata() noexcept = default;
  // Entries in any order; of two entries with one key the first stays, as in the standard map.
  CommandMetadata(std::initializer_list<MetadataInit> entries)
      : CommandMetadata(entries, std::span<const MetadataInit>()) {}
  // The entries of both lists in one block, as if they were one list.
  CommandMetadata(std::initializer_list<MetadataInit> entries, std::span<const MetadataInit> more);
  CommandMetadata(const CommandMetadata& other);
  // A copy with room for `capacity` entries in all (never fewer than it copies), so that entries
  // added up to that count move no block: a map grown by a known count then holds no spare room.
  CommandMetadata(const CommandMetadata& other, std::size_t capacity);
  CommandMetadata(CommandMetadata&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CommandMetadata& operator=(const CommandMetadata& other);
  CommandMetadata& operator=(CommandMetadata&& other) noexcept;
  ~CommandMetadata();

  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept;
  void clear() noexcept;

  // Sets the key's value, adding the entry when the key is new; true when it was added.
  // The value may be a view of a value in this map.
  std::pair<iterator, bool> insert_or_assign(MetadataKey key, std::string_view value);
  // The key's value, added empty when the key is new.
  MetadataValue& operator[](MetadataKey key);

  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  // The key's value; an absent key is the caller's defect.
  MetadataValue& at(std::string_view key);
  const MetadataValue& at(std::string_view key) const;

  iterator begin() noexcept;
  iterator end() noexcept { return begin() + size(); }
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept { return begin() + size(); }

  friend bool operator==(const CommandMetadata& left, const CommandMetadata& right) noexcept;

private:
  struct Block;

  // The first entry whose key is not below `key`.
  std::size_t lower_bound(std::string_view key) const noexcept;
  // Makes room for one more entry at `position`, moving later entries up, and constructs it there.
  iterator insert_at(std::size_t position, MetadataKey key, MetadataValue value);

  Block* block_ = nullptr;  // null for an empty map
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::MetadataKey> : fmt::formatter<fmt::string_view> {
  auto format(trelm::MetadataKey key, fmt::format_context& context) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(key.c_str()), context);
  }
};

template <>
struct fmt::formatter<trelm::MetadataValue> : fmt::formatter<fmt::string_view> {
  auto format(const trelm::MetadataValue& value, fmt::format_context& context) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(value.data(), value.size()), context);
  }
};
