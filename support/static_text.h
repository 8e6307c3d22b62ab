// Text that lives as long as the program: error records keep such text as a
// view, which may not dangle. Only a constant character array (a string
// literal) converts to it, and only at compile time, so a view of a temporary
// or of a caller's buffer does not compile.
#pragma once

#include <cstddef>
#include <string_view>

namespace trelm {

class StaticText {
public:
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : text_(text) {}

  constexpr std::string_view view() const { return text_; }

  constexpr bool operator==(const StaticText& other) const { return text_ == other.text_; }

private:
  std::string_view text_;
};

}  // namespace trelm
