// The self-check program's command line: its options and which checks they select.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/self_check.h"

namespace trelm::runner {

enum class ReportFormat { Pretty, Terse };
enum class Color { Auto, Always, Never };
enum class IgnoredMode { Skip, Only, Include };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  std::optional<std::size_t> test_threads;
  ReportFormat format = ReportFormat::Pretty;
  bool nocapture = false;
  bool show_output = false;
  Color color = Color::Auto;
  IgnoredMode ignored = IgnoredMode::Skip;
  bool help = false;

  bool operator==(const Options&) const = default;
};

// The usage text that --help prints.
extern const std::string_view USAGE;

// A positive decimal number, or none.
std::optional<std::size_t> parse_positive(std::string_view text);

// Parses the arguments after the program name; an error text when one is rejected.
std::expected<Options, std::string> parse_arguments(std::span<const std::string> arguments);

// The entries that the filters select and the skips leave, in table order. With --exact both match
// full names only; otherwise a name matches when it contains the text.
std::vector<const SelfCheckEntry*> select_checks(std::span<const SelfCheckEntry* const> entries,
                                                 const Options& options);

}  // namespace trelm::runner
