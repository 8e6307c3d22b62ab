// Debug forms of values for messages and check reports.
//
// Our records print `{}` as their plain text (numbers in decimal) and `{:?}` as
// their structured form: a variant or record written out with its field names,
// `TensorId(3)`, `HomeAlias { source: TensorId(3) }`. A record opts in by
// specialising fmt::formatter and deriving from DebugFormatSpec
// (support/debug_format_spec.h), which accepts the empty format specifier and
// `?`. Standard values (numbers, texts, lists, optionals, maps, shared values)
// print through `trelm::debug(value)`: lists as `[2, 3]`, texts quoted,
// optionals as `Some(x)` / `None`.
//
// Only the `.cc` files that write debug forms include this header; a header
// that declares a formatter includes support/debug_format_spec.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "support/debug_format_spec.h"
#include "support/shared_value.h"

namespace trelm {

template <class T>
struct Debug {
  const T& value;
};

// Wraps a value so that `{}` and `{:?}` both print its debug form.
template <class T>
Debug<T> debug(const T& value) {
  return Debug<T>{value};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSharedPtr<SharedValue<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
concept MapLike = std::ranges::range<T> && requires { typename T::key_type; typename T::mapped_type; };
}  // namespace detail

// Writes the debug form of `value` to `out`.
template <class Out, class T>
Out write_debug(Out out, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (HasDebugFormatter<V>) {
    return fmt::format_to(out, "{:?}", value);
  } else if constexpr (std::is_same_v<V, bool> || std::is_arithmetic_v<V>) {
    return fmt::format_to(out, "{}", value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return fmt::format_to(out, "{:?}", std::string_view(value));
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!value) {
      return fmt::format_to(out, "None");
    }
    out = fmt::format_to(out, "Some(");
    out = write_debug(out, *value);
    return fmt::format_to(out, ")");
  } else if constexpr (detail::IsSharedPtr<V>::value) {
    if (!value) {
      return fmt::format_to(out, "null");
    }
    return write_debug(out, *value);
  } else if constexpr (detail::IsPair<V>::value) {
    out = fmt::format_to(out, "(");
    out = write_debug(out, value.first);
    out = fmt::format_to(out, ", ");
    out = write_debug(out, value.second);
    return fmt::format_to(out, ")");
  } else if constexpr (detail::MapLike<V>) {
    out = fmt::format_to(out, "{{");
    bool first = true;
    for (const auto& [key, mapped] : value) {
      out = fmt::format_to(out, "{}", first ? "" : ", ");
      first = false;
      out = write_debug(out, key);
      out = fmt::format_to(out, ": ");
      out = write_debug(out, mapped);
    }
    return fmt::format_to(out, "}}");
  } else if constexpr (std::ranges::range<V>) {
    out = fmt::format_to(out, "[");
    bool first = true;
    for (const auto& element : value) {
      out = fmt::format_to(out, "{}", first ? "" : ", ");
      first = false;
      out = write_debug(out, element);
    }
    return fmt::format_to(out, "]");
  } else if constexpr (fmt::is_formattable<V>::value) {
    return fmt::format_to(out, "{}", value);
  } else {
    return fmt::format_to(out, "<{} bytes>", sizeof(V));
  }
}

// Writes `Name { field: value, ... }` (or just `Name` without fields).
template <class Out>
class DebugStruct {
public:
  DebugStruct(Out out, std::string_view name) : out_(fmt::format_to(out, "{}", name)) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ = fmt::format_to(out_, "{}{}: ", has_fields_ ? ", " : " { ", name);
    out_ = write_debug(out_, value);
    has_fields_ = true;
    return *this;
  }

  Out finish() { return has_fields_ ? fmt::format_to(out_, " }}") : out_; }

private:
  Out out_;
  bool has_fields_ = false;
};

template <class Out>
DebugStruct<Out> debug_struct(Out out, std::string_view name) {
  return DebugStruct<Out>(out, name);
}

// Writes `Name(value)`.
template <class Out, class T>
Out debug_tuple(Out out, std::string_view name, const T& value) {
  out = fmt::format_to(out, "{}(", name);
  out = write_debug(out, value);
  return fmt::format_to(out, ")");
}

}  // namespace trelm

template <class T>
struct fmt::formatter<trelm::Debug<T>> : trelm::DebugFormatSpec {
  auto format(const trelm::Debug<T>& wrapped, fmt::format_context& context) const {
    return trelm::write_debug(context.out(), wrapped.value);
  }
};
