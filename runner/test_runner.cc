#include "runner/test_runner.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runner/check_capture.h"
#include "support/defect.h"
#include "support/result.h"
#include "support/worker_pool.h"

namespace trelm::runner {

namespace {

enum class Format { Pretty, Terse };
enum class Color { Auto, Always, Never };
enum class IgnoredMode { Skip, Only, Include };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  std::optional<std::size_t> test_threads;
  Format format = Format::Pretty;
  bool nocapture = false;
  bool show_output = false;
  Color color = Color::Auto;
  IgnoredMode ignored = IgnoredMode::Skip;
  bool help = false;
};

struct Environment {
  std::size_t test_threads = 1;
  bool nocapture = false;
  bool backtrace = false;
};

constexpr std::string_view USAGE = R"(Usage: trelm-selfcheck [OPTIONS] [FILTERS...]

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

std::optional<std::size_t> parse_positive(std::string_view text) {
  std::size_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc{} || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

// Parses the arguments after the program name; an error text when one is rejected.
std::expected<Options, std::string> parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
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
    if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      inline_value = argument.substr(equals + 1);
    }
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
          options.format = Format::Pretty;
        } else if (value == "terse") {
          options.format = Format::Terse;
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

    TRELM_TRY(no_value());
    if (name == "--exact") {
      options.exact = true;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "-q" || name == "--quiet") {
      options.format = Format::Terse;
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

bool flag_set(const char* value) { return value != nullptr && std::string_view(value) != "0"; }

std::expected<Environment, std::string> read_environment() {
  Environment environment;
  if (const char* threads = std::getenv("TRELM_TEST_THREADS")) {
    const auto value = parse_positive(threads);
    if (!value) {
      return std::unexpected(fmt::format("TRELM_TEST_THREADS must be a positive integer, got '{}'", threads));
    }
    environment.test_threads = *value;
  } else {
    const unsigned hardware = std::thread::hardware_concurrency();
    environment.test_threads = hardware == 0 ? 1 : hardware;
  }
  TRELM_TRY(configured_pool_threads());
  environment.nocapture = flag_set(std::getenv("TRELM_TEST_NOCAPTURE"));
  environment.backtrace = flag_set(std::getenv("TRELM_BACKTRACE"));
  return environment;
}

std::vector<std::string> process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) {
      end = content.size();
    }
    arguments.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) {
    arguments.erase(arguments.begin());  // the program name
  }
  return arguments;
}

bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

std::vector<const SelfCheckEntry*> select_checks(const std::vector<const SelfCheckEntry*>& entries,
                                                 const Options& options) {
  std::vector<const SelfCheckEntry*> selected;
  for (const SelfCheckEntry* entry : entries) {
    if (options.ignored == IgnoredMode::Only && !entry->ignore) {
      continue;
    }
    const bool filtered_in =
        options.filters.empty() || std::ranges::any_of(options.filters, [&](const std::string& filter) {
          return matches(entry->name, filter, options.exact);
        });
    const bool skipped = std::ranges::any_of(
        options.skips, [&](const std::string& skip) { return matches(entry->name, skip, options.exact); });
    if (filtered_in && !skipped) {
      selected.push_back(entry);
    }
  }
  return selected;
}

enum class Outcome { Passed, Failed, Ignored };

struct CheckResult {
  const SelfCheckEntry* entry = nullptr;
  Outcome outcome = Outcome::Passed;
  std::string output;
};

// Runs one check body on the calling thread; its output and failure message land in `result.output`.
void run_check(const SelfCheckEntry& entry, const Environment& environment, bool capture, CheckResult& result) {
  std::string failure;
  {
    std::optional<CaptureScope> scope;
    if (capture) {
      scope.emplace(&result.output);
    }
    try {
      const auto returned = entry.function();
      if (!returned) {
        failure = fmt::format("check returned an error: {}\n", returned.error());
      }
    } catch (const Defect& defect) {
      failure = fmt::format("{}\n", defect.what());
      if (environment.backtrace) {
        failure += fmt::format("stack backtrace:\n{}", defect.backtrace());
      }
    } catch (const CheckFailure& check_failure) {
      failure = fmt::format("{}\n", check_failure.what());
    } catch (const std::exception& exception) {
      failure = fmt::format("check threw an exception: {}\n", exception.what());
    } catch (...) {
      failure = "check threw an unknown exception\n";
    }
    if (!failure.empty()) {
      result.outcome = Outcome::Failed;
      check_output() << failure;
      check_output().flush();
    }
  }
}

class Reporter {
public:
  Reporter(const Options& options, bool colored) : options_(options), colored_(colored) {}

  void started(std::size_t count) {
    write_stdout(fmt::format("running {} {}\n", count, count == 1 ? "test" : "tests"));
  }

  void finished(const CheckResult& result) {
    if (options_.format == Format::Terse) {
      const char* symbol = result.outcome == Outcome::Passed ? "." : result.outcome == Outcome::Failed ? "F" : "i";
      write_stdout(paint(symbol, result.outcome));
      return;
    }
    std::string label = result.outcome == Outcome::Passed   ? "ok"
                        : result.outcome == Outcome::Failed ? "FAILED"
                                                            : "ignored";
    std::string suffix;
    if (result.outcome == Outcome::Ignored && result.entry->ignore_message) {
      suffix = fmt::format(", {}", *result.entry->ignore_message);
    }
    write_stdout(fmt::format("test {} ... {}{}\n", result.entry->name, paint(label, result.outcome), suffix));
  }

  void summary(const std::vector<CheckResult>& results, std::size_t filtered_out, double seconds) {
    std::string text;
    if (options_.format == Format::Terse) {
      text += "\n";
    }
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    for (const CheckResult& result : results) {
      passed += result.outcome == Outcome::Passed;
      failed += result.outcome == Outcome::Failed;
      ignored += result.outcome == Outcome::Ignored;
    }
    const bool capture = !options_.nocapture;
    if (options_.show_output && capture) {
      text += section("successes", results, Outcome::Passed);
    }
    if (failed > 0) {
      text += section("failures", results, Outcome::Failed);
    }
    const Outcome overall = failed > 0 ? Outcome::Failed : Outcome::Passed;
    text += fmt::format(
        "\ntest result: {}. {} passed; {} failed; {} ignored; 0 measured; {} filtered out; finished in {:.2f}s\n\n",
        paint(failed > 0 ? "FAILED" : "ok", overall), passed, failed, ignored, filtered_out, seconds);
    write_stdout(text);
  }

private:
  std::string paint(std::string_view text, Outcome outcome) const {
    if (!colored_) {
      return std::string(text);
    }
    const char* code = outcome == Outcome::Passed ? "32" : outcome == Outcome::Failed ? "31" : "33";
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }

  // "failures:" / "successes:" with each check's captured output, then the names.
  std::string section(std::string_view title, const std::vector<CheckResult>& results, Outcome outcome) const {
    std::string text = fmt::format("\n{}:\n", title);
    bool any_output = false;
    for (const CheckResult& result : results) {
      if (result.outcome != outcome || options_.nocapture) {
        continue;
      }
      if (outcome == Outcome::Passed && result.output.empty()) {
        continue;
      }
      text += fmt::format("\n---- {} stdout ----\n{}", result.entry->name, result.output);
      if (!result.output.empty() && result.output.back() != '\n') {
        text += "\n";
      }
      any_output = true;
    }
    if (any_output) {
      text += fmt::format("\n{}:\n", title);
    }
    for (const CheckResult& result : results) {
      if (result.outcome == outcome) {
        text += fmt::format("    {}\n", result.entry->name);
      }
    }
    return text;
  }

  const Options& options_;
  bool colored_;
};

bool use_color(Color color) {
  if (color != Color::Auto) {
    return color == Color::Always;
  }
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) != 0 && term != nullptr && std::string_view(term) != "dumb";
}

// Runs the selected checks, each on a thread of its own, at most `threads` at once.
std::vector<CheckResult> run_checks(const std::vector<const SelfCheckEntry*>& selected, const Options& options,
                                    const Environment& environment, std::size_t threads, Reporter& reporter) {
  std::vector<CheckResult> results(selected.size());
  const bool capture = !options.nocapture;
  std::vector<std::size_t> runnable;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    results[i].entry = selected[i];
    const bool ignored = selected[i]->ignore && options.ignored == IgnoredMode::Skip;
    if (ignored) {
      results[i].outcome = Outcome::Ignored;
      reporter.finished(results[i]);
    } else {
      runnable.push_back(i);
    }
  }

  std::mutex mutex;
  std::condition_variable done_signal;
  std::deque<std::size_t> done;
  std::vector<std::thread> workers(selected.size());
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < runnable.size() || running > 0) {
    while (next < runnable.size() && running < threads) {
      const std::size_t index = runnable[next++];
      ++running;
      workers[index] = std::thread([&, index] {
        run_check(*results[index].entry, environment, capture, results[index]);
        std::lock_guard lock(mutex);
        done.push_back(index);
        done_signal.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    done_signal.wait(lock, [&] { return !done.empty(); });
    const std::size_t finished = done.front();
    done.pop_front();
    lock.unlock();
    workers[finished].join();
    --running;
    reporter.finished(results[finished]);
  }
  return results;
}

int run(const std::vector<const SelfCheckEntry*>& entries, const std::vector<std::string>& arguments) {
  const auto options = parse_arguments(arguments);
  if (!options) {
    std::fprintf(stderr, "error: %s\n", options.error().c_str());
    return EXIT_CHECK_FAILED;
  }
  if (options->help) {
    write_stdout(std::string(USAGE));
    return 0;
  }
  auto environment = read_environment();
  if (!environment) {
    std::fprintf(stderr, "error: %s\n", environment.error().c_str());
    return EXIT_CHECK_FAILED;
  }
  environment->nocapture = environment->nocapture || options->nocapture;
  Options effective = *options;
  effective.nocapture = environment->nocapture;

  const std::vector<const SelfCheckEntry*> selected = select_checks(entries, effective);
  if (effective.list) {
    std::string text;
    for (const SelfCheckEntry* entry : selected) {
      text += fmt::format("{}: test\n", entry->name);
    }
    if (effective.format == Format::Pretty) {
      text += fmt::format("\n{} tests, 0 benchmarks\n", selected.size());
    }
    write_stdout(text);
    return 0;
  }

  const std::size_t threads = effective.test_threads.value_or(environment->test_threads);
  Reporter reporter(effective, use_color(effective.color));
  const auto start = std::chrono::steady_clock::now();
  reporter.started(selected.size());
  const std::vector<CheckResult> results = run_checks(selected, effective, *environment, threads, reporter);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reporter.summary(results, entries.size() - selected.size(), seconds);
  const bool failed = std::ranges::any_of(results, [](const CheckResult& r) { return r.outcome == Outcome::Failed; });
  return failed ? EXIT_CHECK_FAILED : 0;
}

}  // namespace

int run_self_check_program(const SelfCheckEntry* const* table, std::size_t count) {
  const std::vector<const SelfCheckEntry*> entries(table, table + count);
  return run(entries, process_arguments());
}

}  // namespace trelm::runner
