/*
 * Drives the self-check program. run parses the options, reads the environment and selects the
 * checks, then prints help or a listing, or runs the checks and reports on them. run_checks starts
 * one thread per runnable check, at most test_threads at once, and the main thread joins threads
 * in the order they finish, reporting each one as it is joined. Unless capture is off, each
 * check's output goes through a CaptureScope into its own CheckResult, and a failure's text is
 * appended to that output. All report text goes through write_stdout, and run_self_check_program
 * turns a failed write into a failing status.
 */
#include "runner/test_runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "runner/check_capture.h"
#include "runner/command_line.h"
#include "support/defect.h"
#include "support/result.h"
#include "support/worker_pool.h"

namespace trelm::runner {

namespace {

struct Environment {
  std::size_t test_threads = 1;
  bool nocapture = false;
  bool backtrace = false;
};

// An unset variable or "0" means off; any other value, even an empty one, means on.
bool flag_set(const char* value) { return value != nullptr && std::string_view(value) != "0"; }

// `option_threads` is --test-threads: given, it overrides TRELM_TEST_THREADS, which is then not read at all.
std::expected<Environment, std::string> read_environment(std::optional<std::size_t> option_threads) {
  Environment environment;
  if (option_threads) {
    environment.test_threads = *option_threads;
  } else if (const char* threads = std::getenv("TRELM_TEST_THREADS")) {
    const auto value = parse_positive(threads);
    if (!value) {
      return std::unexpected(fmt::format("TRELM_TEST_THREADS must be a positive integer, got '{}'", threads));
    }
    environment.test_threads = *value;
  } else {
    environment.test_threads = usable_cpu_count();
  }
  // configured_pool_threads is called only for its error, which ends the environment reading; its
  // value is not kept.
  TRELM_TRY(configured_pool_threads());
  environment.nocapture = flag_set(std::getenv("TRELM_TEST_NOCAPTURE"));
  environment.backtrace = flag_set(std::getenv("TRELM_BACKTRACE"));
  return environment;
}

enum class Outcome { Passed, Failed, Ignored };

struct CheckResult {
  const SelfCheckEntry* entry = nullptr;
  Outcome outcome = Outcome::Passed;
  std::string output;
};

// Runs one check body on the calling thread; its output and failure message land in `result.output`.
void run_check(const SelfCheckEntry& entry, const Environment& environment, bool capture, CheckResult& result) {
  // The failure text is written inside the scope, so it lands on the same stream as the check's
  // own output. It is appended to result.output after whatever the body printed, or goes straight
  // to stdout when capture is off.
  std::string failure;
  {
    // Without capture, no scope is installed and the thread's stream writes to stdout. The scope's
    // destructor restores the previous buffer when the block ends.
    std::optional<CaptureScope> scope;
    if (capture) {
      scope.emplace(&result.output);
    }
    // CheckFailure is caught before std::exception, which it derives from, so a failed CHECK keeps
    // its own text without the "check threw an exception" prefix.
    try {
      // The wrapper that TRELM_SELF_CHECK builds always returns success, so the error branch
      // serves only entries built some other way.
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
    if (options_.format == ReportFormat::Terse) {
      // Terse mode writes one unterminated character per check; summary supplies the newline
      // before its own text.
      const char* symbol = result.outcome == Outcome::Passed ? "." : result.outcome == Outcome::Failed ? "F" : "i";
      write_stdout(paint(symbol, result.outcome));
      return;
    }
    std::string label = result.outcome == Outcome::Passed   ? "ok"
                        : result.outcome == Outcome::Failed ? "FAILED"
                                                            : "ignored";
    std::string suffix;
    // Only an ignored result shows its reason, for example "test a::b ... ignored, slow".
    if (result.outcome == Outcome::Ignored && result.entry->ignore_message) {
      suffix = fmt::format(", {}", *result.entry->ignore_message);
    }
    write_stdout(fmt::format("test {} ... {}{}\n", result.entry->name, paint(label, result.outcome), suffix));
  }

  void summary(const std::vector<CheckResult>& results, std::size_t filtered_out, double seconds) {
    std::string text;
    if (options_.format == ReportFormat::Terse) {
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
    // Passed checks' output is listed only on request and only when it was captured; with
    // nocapture it already went to stdout.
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
    // ANSI select-graphic-rendition codes: 32 green for passed, 31 red for failed, 33 yellow for
    // ignored; "0" resets.
    const char* code = outcome == Outcome::Passed ? "32" : outcome == Outcome::Failed ? "31" : "33";
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }

  // "failures:" / "successes:" with each check's captured output, then the names.
  std::string section(std::string_view title, const std::vector<CheckResult>& results, Outcome outcome) const {
    std::string text = fmt::format("\n{}:\n", title);
    bool any_output = false;
    for (const CheckResult& result : results) {
      // With nocapture there is no stored output, so the section holds only the names.
      if (result.outcome != outcome || options_.nocapture) {
        continue;
      }
      // Passed checks with empty output are skipped. A captured failure always has output, because
      // its failure text was appended.
      if (outcome == Outcome::Passed && result.output.empty()) {
        continue;
      }
      text += fmt::format("\n---- {} stdout ----\n{}", result.entry->name, result.output);
      if (!result.output.empty() && result.output.back() != '\n') {
        text += "\n";
      }
      any_output = true;
    }
    // The title is repeated before the name list only when output blocks separate the two.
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
  // Auto colours only when stdout is a terminal and TERM is set and is not "dumb".
  return ::isatty(STDOUT_FILENO) != 0 && term != nullptr && std::string_view(term) != "dumb";
}

// Runs the selected checks, each on a thread of its own, at most the environment's test threads at once.
std::vector<CheckResult> run_checks(const std::vector<const SelfCheckEntry*>& selected, const Options& options,
                                    const Environment& environment, Reporter& reporter) {
  // results[i] belongs to selected[i], so the summary sections keep table order even though
  // "finished" lines come in completion order.
  std::vector<CheckResult> results(selected.size());
  const bool capture = !options.nocapture;
  std::vector<std::size_t> runnable;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    results[i].entry = selected[i];
    // In Skip mode, ignored checks are reported up front and never get a thread; Only and Include
    // run them.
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
  // There is one slot per selected index. Slots for ignored checks stay default-constructed and
  // are never joined.
  std::vector<std::thread> workers(selected.size());
  std::size_t next = 0;
  std::size_t running = 0;
  // running counts threads started but not yet joined. Each pass tops up to test_threads and then
  // joins exactly one thread. For example, with test_threads 2 and five runnable checks, two
  // start, and each completion lets one more start. With no runnable checks the loop never waits.
  while (next < runnable.size() || running > 0) {
    while (next < runnable.size() && running < environment.test_threads) {
      const std::size_t index = runnable[next++];
      ++running;
      // Each thread writes only results[index]. The main thread reads that slot after the join,
      // which makes those writes visible.
      workers[index] = std::thread([&, index] {
        run_check(*results[index].entry, environment, capture, results[index]);
        std::lock_guard lock(mutex);
        done.push_back(index);
        done_signal.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    // done is filled in the order threads finish, so finishes are handled first in, first out even
    // when several arrive while the main thread is reporting.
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
    // A bad argument ends the run with the same status as a failed check.
    return EXIT_CHECK_FAILED;
  }
  if (options->help) {
    write_stdout(std::string(USAGE));
    return 0;
  }
  auto environment = read_environment(options->test_threads);
  if (!environment) {
    std::fprintf(stderr, "error: %s\n", environment.error().c_str());
    return EXIT_CHECK_FAILED;
  }
  // Either TRELM_TEST_NOCAPTURE or --nocapture disables capture. The effective copy carries that
  // combined choice to run_checks and the Reporter.
  environment->nocapture = environment->nocapture || options->nocapture;
  Options effective = *options;
  effective.nocapture = environment->nocapture;

  const std::vector<const SelfCheckEntry*> selected = select_checks(entries, effective);
  if (effective.list) {
    std::string text;
    for (const SelfCheckEntry* entry : selected) {
      text += fmt::format("{}: test\n", entry->name);
    }
    // The terse listing has no count line.
    if (effective.format == ReportFormat::Pretty) {
      text += fmt::format("\n{} tests, 0 benchmarks\n", selected.size());
    }
    write_stdout(text);
    return 0;
  }

  Reporter reporter(effective, use_color(effective.color));
  const auto start = std::chrono::steady_clock::now();
  reporter.started(selected.size());
  const std::vector<CheckResult> results = run_checks(selected, effective, *environment, reporter);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // filtered_out counts every table entry left unselected, including non-ignored ones dropped by
  // --ignored.
  reporter.summary(results, entries.size() - selected.size(), seconds);
  const bool failed = std::ranges::any_of(results, [](const CheckResult& r) { return r.outcome == Outcome::Failed; });
  return failed ? EXIT_CHECK_FAILED : 0;
}

}  // namespace

int run_self_check_program(const SelfCheckEntry* const* table, std::size_t count, int argc,
                           const char* const* argv) {
  // The table's pointers are copied; the entries they point to are not.
  const std::vector<const SelfCheckEntry*> entries(table, table + count);
  std::vector<std::string> arguments;
  // argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  const int status = run(entries, arguments);
  // Listing, help and the report all go to standard output: when they could not be written the caller
  // has no result to read, whatever the checks did.
  if (const std::string error = stdout_write_error(); !error.empty()) {
    std::fprintf(stderr, "error: cannot write the report to standard output: %s\n", error.c_str());
    return EXIT_CHECK_FAILED;
  }
  return status;
}

}  // namespace trelm::runner
