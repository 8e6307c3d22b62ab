/*
 * Turns the program's arguments into an Options record and picks the checks that record selects.
 * parse_arguments walks the arguments once. Anything not starting with '-', a lone "-", and
 * everything after "--" become filters. The four valued options take their value from
 * "--name=value" or from the following argument, and every other option is a flag that rejects a
 * value. The first rejected argument ends parsing with its error text. select_checks then filters
 * the entry table in order, and matches decides between exact and substring comparison.
 */
#include "runner/command_line.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "support/result.h"

namespace trelm::runner {

namespace {

// Without exact, an empty filter matches every name, since finding an empty view returns position
// 0.
bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

}  // namespace

const std::string_view USAGE = R"(Usage: trelm-selfcheck [OPTIONS] [FILTERS...]

Runs the compiler's self-checks. A check runs when its full name contains any
of the FILTERS (all checks run when none is given).

Options:
    --exact                 filters and skips match full names exactly
    --skip FILTER           skip checks whose names contain FILTER (repeatable)
    --list                  list the selected checks instead of running them
    --test-threads N        run at most N checks at once (N >= 1)
    --format pretty|terse   report format
    -q, --quiet             the terse report format
    --nocapture             write check output straight through instead of capturing it
    --show-output           print the captured output of passed checks as well
    --color auto|always|never
                            colour the results (auto: only on a terminal)
    --ignored               run only ignored checks
    --include-ignored       run ignored checks as well
    -h, --help              print this help

Environment:
    TRELM_TEST_THREADS      default for --test-threads
    TRELM_TEST_NOCAPTURE    set and not "0": as --nocapture
    TRELM_POOL_THREADS      size of the shared worker pool
    TRELM_BACKTRACE         "1": print the stack where a check hit a defect
)";

// from_chars accepts no sign or leading space, so "+3", "-3" and " 3" fail. The end check rejects
// a tail such as "4x", the zero test rejects "0", and a number too large for size_t fails with
// result_out_of_range.
std::optional<std::size_t> parse_positive(std::string_view text) {
  std::size_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc{} || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

std::expected<Options, std::string> parse_arguments(std::span<const std::string> arguments) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An empty argument and a lone "-" count as filters. An empty filter then selects every check
    // unless --exact is given.
    if (options_ended || argument.empty() || argument[0] != '-' || argument == "-") {
      options.filters.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    // Options with a value take it from "--name=value" or from the next argument.
    std::string name = argument;
    std::optional<std::string> inline_value;
    // Only "--" arguments are split at '=', so "-q=1" keeps its whole text as the name and is
    // unrecognized. For example, "--format=terse" gives the name "--format" and the value "terse",
    // while "--format=" gives an empty value that the format check then rejects.
    if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      inline_value = argument.substr(equals + 1);
    }
    // Taking the next argument advances i past it, so in "--skip --list" the text "--list" becomes
    // the skip pattern rather than an option.
    const auto take_value = [&]() -> std::expected<std::string, std::string> {
      if (inline_value) {
        return *inline_value;
      }
      if (i + 1 >= arguments.size()) {
        return std::unexpected(fmt::format("option '{}' requires a value", name));
      }
      return arguments[++i];
    };
    const auto no_value = [&]() -> std::expected<void, std::string> {
      if (inline_value) {
        return std::unexpected(fmt::format("option '{}' takes no value", name));
      }
      return {};
    };

    // For --test-threads, --format and --color a later occurrence overwrites an earlier one;
    // --skip accumulates.
    if (name == "--skip" || name == "--test-threads" || name == "--format" || name == "--color") {
      TRELM_TRY_ASSIGN(const std::string value, take_value());
      if (name == "--skip") {
        options.skips.push_back(value);
      } else if (name == "--test-threads") {
        options.test_threads = parse_positive(value);
        if (!options.test_threads) {
          return std::unexpected(fmt::format("argument for --test-threads must be a positive integer, got '{}'", value));
        }
      } else if (name == "--format") {
        if (value == "pretty") {
          options.format = ReportFormat::Pretty;
        } else if (value == "terse") {
          options.format = ReportFormat::Terse;
        } else {
          return std::unexpected(fmt::format("argument for --format must be pretty or terse, got '{}'", value));
        }
      } else {
        if (value == "auto") {
          options.color = Color::Auto;
        } else if (value == "always") {
          options.color = Color::Always;
        } else if (value == "never") {
          options.color = Color::Never;
        } else {
          return std::unexpected(
              fmt::format("argument for --color must be auto, always or never, got '{}'", value));
        }
      }
      continue;
    }

    // This runs before the name is looked up, so an unknown "--foo=1" is reported as taking no
    // value rather than as unrecognized.
    TRELM_TRY(no_value());
    if (name == "--exact") {
      options.exact = true;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "-q" || name == "--quiet") {
      // -q and --format set the same field, so whichever comes last wins; --ignored and
      // --include-ignored behave the same way.
      options.format = ReportFormat::Terse;
    } else if (name == "--nocapture") {
      options.nocapture = true;
    } else if (name == "--show-output") {
      options.show_output = true;
    } else if (name == "--ignored") {
      options.ignored = IgnoredMode::Only;
    } else if (name == "--include-ignored") {
      options.ignored = IgnoredMode::Include;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else {
      return std::unexpected(fmt::format("unrecognized option '{}'", argument));
    }
  }
  return options;
}

std::vector<const SelfCheckEntry*> select_checks(std::span<const SelfCheckEntry* const> entries,
                                                 const Options& options) {
  std::vector<const SelfCheckEntry*> selected;
  for (const SelfCheckEntry* entry : entries) {
    // In Only mode, non-ignored entries are dropped before the filters apply. In the other modes,
    // ignored entries stay selected, and run_checks decides whether they run.
    if (options.ignored == IgnoredMode::Only && !entry->ignore) {
      continue;
    }
    const bool filtered_in =
        options.filters.empty() || std::ranges::any_of(options.filters, [&](const std::string& filter) {
          return matches(entry->name, filter, options.exact);
        });
    // A skip outranks a filter: a name that matches both is left out.
    const bool skipped = std::ranges::any_of(
        options.skips, [&](const std::string& skip) { return matches(entry->name, skip, options.exact); });
    if (filtered_in && !skipped) {
      selected.push_back(entry);
    }
  }
  return selected;
}

}  // namespace trelm::runner
