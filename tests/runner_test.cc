// The runner's command line in process (parsing and selection), and the runner
// demo program driven as a process: its exit status and report.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "runner/command_line.h"

namespace {

using trelm::SelfCheckEntry;
using trelm::runner::Color;
using trelm::runner::IgnoredMode;
using trelm::runner::Options;
using trelm::runner::ReportFormat;

// Used only for failure messages. The separator depends on the text so far being non-empty, so
// leading empty arguments leave no trace: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    text += (text.empty() ? "" : " ") + argument;
  }
  return text;
}

TEST(RunnerArguments, Parse) {
  struct Case {
    std::vector<std::string> arguments;
    std::variant<Options, std::string> expected;  // the options, or the error text
  };
  // Starts from default Options and applies only the given change, so each expectation states just
  // the fields that differ from Options{}.
  const auto options = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {{}, Options{}},
      // "-", the empty text and everything after "--" are filters.
      {{"a", "-", "", "--", "--exact", "-q"},
       options([](Options& o) { o.filters = {"a", "-", "", "--exact", "-q"}; })},
      // A value comes after "=" or as the next argument, even one that looks like an option.
      {{"--skip=x", "--skip", "-q", "--test-threads", "3", "--format=terse", "--color", "never"},
       options([](Options& o) {
         o.skips = {"x", "-q"};
         o.test_threads = 3;
         o.format = ReportFormat::Terse;
         o.color = Color::Never;
       })},
      {{"--exact", "--list", "--nocapture", "--show-output", "--include-ignored", "-h"},
       options([](Options& o) {
         // "-h" is what sets help here; the other four flags each set the field of their own name.
         o.exact = o.list = o.nocapture = o.show_output = o.help = true;
         o.ignored = IgnoredMode::Include;
       })},
      // The last of conflicting options holds.
      {{"-q", "--format=pretty", "--include-ignored", "--ignored"},
       options([](Options& o) { o.ignored = IgnoredMode::Only; })},
      {{"--quiet", "--color=always"},
       options([](Options& o) {
         // "--quiet" sets the same terse format as "-q".
         o.format = ReportFormat::Terse;
         o.color = Color::Always;
       })},
      {{"--test-threads=0"}, "argument for --test-threads must be a positive integer, got '0'"},
      {{"--test-threads", "2x"}, "argument for --test-threads must be a positive integer, got '2x'"},
      {{"--list", "--format"}, "option '--format' requires a value"},
      {{"--nocapture=1"}, "option '--nocapture' takes no value"},
      {{"-x"}, "unrecognized option '-x'"},
      {{"--exact=", "a"}, "option '--exact' takes no value"},
  };
  // A case either parses to exactly the expected Options, compared as a whole struct, or fails
  // with exactly the expected error text.
  for (const Case& c : cases) {
    const auto parsed = trelm::runner::parse_arguments(c.arguments);
    const std::string arguments = joined(c.arguments);
    if (const auto* expected = std::get_if<Options>(&c.expected)) {
      ASSERT_TRUE(parsed.has_value()) << arguments << ": " << parsed.error();
      EXPECT_TRUE(*parsed == *expected) << arguments;
    } else {
      ASSERT_FALSE(parsed.has_value()) << arguments;
      EXPECT_EQ(parsed.error(), std::get<std::string>(c.expected)) << arguments;
    }
  }
}

// Only the name and the ignore flag vary; every other field takes the same fixed value,
// positionally, in SelfCheckEntry's declaration order.
SelfCheckEntry entry(std::string_view name, bool ignore = false) {
  return SelfCheckEntry{name,  ignore, std::nullopt, "", 1, 1, 1, 1, trelm::ShouldPanic::No, std::nullopt,
                        false, false,  trelm::CheckType::UnitCheck, nullptr};
}

TEST(RunnerArguments, SelectChecks) {
  // Only the beta check is ignored, and "alpha" is a substring of "tests::alpha_beta", so plain
  // filters and skips match by substring while --exact needs the whole name.
  const SelfCheckEntry entries[] = {entry("tests::alpha"), entry("tests::alpha_beta"),
                                    entry("rowwise::tests::beta", true), entry("tests::gamma")};
  const std::vector<const SelfCheckEntry*> table = {&entries[0], &entries[1], &entries[2], &entries[3]};
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string_view> selected;
  };
  // Traced: {"alpha", "--skip", "beta"} first matches alpha and alpha_beta, then the substring
  // skip drops alpha_beta; with --exact, "--skip tests::alpha" drops only that one name;
  // "--ignored alpha" leaves nothing because the only ignored check does not contain "alpha".
  const Case cases[] = {
      // Ignored checks stay selected: the report lists them as ignored.
      {{}, {"tests::alpha", "tests::alpha_beta", "rowwise::tests::beta", "tests::gamma"}},
      {{"beta", "gam"}, {"tests::alpha_beta", "rowwise::tests::beta", "tests::gamma"}},
      {{"--skip", "alpha", "--skip", "gamma"}, {"rowwise::tests::beta"}},
      {{"alpha", "--skip", "beta"}, {"tests::alpha"}},
      {{"--exact", "alpha"}, {}},
      {{"--exact", "tests::alpha"}, {"tests::alpha"}},
      {{"--exact", "--skip", "tests::alpha"}, {"tests::alpha_beta", "rowwise::tests::beta", "tests::gamma"}},
      {{"--ignored"}, {"rowwise::tests::beta"}},
      {{"--ignored", "alpha"}, {}},
      {{"--include-ignored", "beta"}, {"tests::alpha_beta", "rowwise::tests::beta"}},
  };
  for (const Case& c : cases) {
    const auto options = trelm::runner::parse_arguments(c.arguments);
    ASSERT_TRUE(options.has_value()) << options.error();
    std::vector<std::string_view> selected;
    // The expected lists are in table order, so the selection must keep the table's order.
    for (const SelfCheckEntry* e : trelm::runner::select_checks(table, *options)) {
      selected.push_back(e->name);
    }
    EXPECT_EQ(selected, c.selected) << joined(c.arguments);
  }
}

// A status of -1 means popen failed or the demo did not exit normally.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Single-quotes the text for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// `stdout_redirect` is a shell redirection of the demo's standard output (">/dev/full", ">&-"); empty keeps
// it on the pipe.
ProcessResult run_demo(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       const std::string& stdout_redirect, const std::string& launcher) {
  // ctest runs the cases as parallel processes: each needs its own file.
  const std::string err_path = fmt::format("{}runner_demo_stderr_{}.txt", testing::TempDir(), ::getpid());
  // env -u clears the runner's variables, so the outer environment cannot change a case; a case's
  // own NAME=VALUE entries follow and set them anew.
  std::string command = "env -u TRELM_TEST_THREADS -u TRELM_TEST_NOCAPTURE -u TRELM_BACKTRACE -u TRELM_POOL_THREADS";
  for (const std::string& variable : environment) {
    command += " " + quote(variable);
  }
  // The launcher sits between env's settings and the demo, so it runs the demo under that same
  // environment.
  if (!launcher.empty()) {
    command += " " + launcher;
  }
  command += " " + quote(TRELM_RUNNER_DEMO);
  for (const std::string& argument : arguments) {
    command += " " + quote(argument);
  }
  // Standard error always goes to the per-process file; the optional redirect comes after it and
  // replaces the pipe as the demo's standard output, leaving out empty.
  command += " 2>" + quote(err_path) + stdout_redirect;

  ProcessResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  // Reads until end of file, which comes once the demo's standard output is closed or it exits.
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.out.append(buffer.data(), read);
  }
  // pclose gives the shell's wait status; WEXITSTATUS extracts the exit code (101 for every
  // failing case here), and death by a signal yields -1.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after pclose, so the demo has finished writing; the file is then removed so repeated
  // runs start afresh.
  std::ifstream err_file(err_path);
  result.err.assign(std::istreambuf_iterator<char>(err_file), std::istreambuf_iterator<char>());
  std::remove(err_path.c_str());
  return result;
}

struct RunnerCase {
  std::string title;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  int status;
  std::vector<std::string> present;  // substrings of stdout, in this order
  std::vector<std::string> absent;   // substrings stdout must not hold
  std::string error = {};            // substring of stderr, which is otherwise empty
  std::string stdout_redirect = {};  // where the demo's standard output goes instead of the pipe
  std::string launcher = {};         // a command that runs the demo ("taskset -c 0")
};

// Makes gtest print only the title when it names a failing parameter.
void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.title; }

// Two of the demo's five checks pass (passes and prints_output), giving "2 passed; 3 failed". The
// text stops at "finished in " because the duration varies.
const std::string ALL_FAILED_RESULT =
    "test result: FAILED. 2 passed; 3 failed; 0 ignored; 0 measured; 0 filtered out; finished in ";

std::vector<RunnerCase> runner_cases() {
  // Status 0 only when every selected check passes and the report is written; failures and usage
  // errors give 101. Worked counts: the three skips "fails", "defect" and "pool" remove three
  // checks, leaving "running 2 tests" and "3 filtered out"; --exact with "passes" matches no full
  // name, so all 5 are filtered out.
  return {
      {"all checks, one thread",
       {"--test-threads", "1"},
       {},
       101,
       {"running 5 tests\n", "test demo::fails_an_assertion ... FAILED\n", "test demo::hits_a_defect ... FAILED\n",
        "test demo::passes ... ok\n", "test demo::prints_output ... ok\n",
        "test demo::throws_inside_a_pool_task ... FAILED\n", "\nfailures:\n\n---- demo::fails_an_assertion stdout ----\n",
        "assertion `1 + 1 == 3` failed\n  left: 2\n right: 3\n", "demo invariant 7 broken",
        "pool item 17 broke", "\nfailures:\n    demo::fails_an_assertion\n    demo::hits_a_defect\n    "
                              "demo::throws_inside_a_pool_task\n",
        ALL_FAILED_RESULT},
       {"hello from the demo", "stack backtrace"}},
      {"all checks, many threads", {"--test-threads", "8"}, {}, 101, {"running 5 tests\n", ALL_FAILED_RESULT}, {}},
      {"thread count from the environment", {}, {"TRELM_TEST_THREADS=2"}, 101, {ALL_FAILED_RESULT}, {}},
      // The option wins: the variable is not even read.
      {"thread option over a bad environment", {"--test-threads", "1", "passes"}, {"TRELM_TEST_THREADS=0"}, 0,
       {"1 passed;"}, {}},
      {"substring filter",
       {"pass"},
       {},
       0,
       {"running 1 test\n", "test demo::passes ... ok\n",
        "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"},
       {"failures"}},
      {"any of several filters", {"passes", "prints"}, {}, 0, {"running 2 tests\n", "2 passed;"}, {}},
      {"exact filter needs the full name", {"--exact", "passes"}, {}, 0, {"running 0 tests\n", "5 filtered out"}, {}},
      {"exact filter", {"--exact", "demo::passes"}, {}, 0, {"running 1 test\n", "test demo::passes ... ok\n"}, {}},
      {"exact skip", {"--exact", "--skip", "demo::passes"}, {}, 101, {"running 4 tests\n", "1 filtered out;"},
       {"test demo::passes"}},
      {"skips",
       {"--skip", "fails", "--skip=defect", "--skip", "pool"},
       {},
       0,
       {"running 2 tests\n", "2 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out;"},
       {}},
      {"list",
       {"--list"},
       {},
       0,
       {"demo::fails_an_assertion: test\n", "demo::throws_inside_a_pool_task: test\n\n5 tests, 0 benchmarks\n"},
       {"running"}},
      {"terse list", {"--list", "--format", "terse", "demo::p"}, {}, 0, {"demo::passes: test\ndemo::prints_output: test\n"},
       {"benchmarks", "fails"}},
      {"captured output stays hidden", {"prints"}, {}, 0, {"test demo::prints_output ... ok\n"},
       {"hello from the demo"}},
      {"show output of passed checks",
       {"--show-output", "prints"},
       {},
       0,
       {"successes:\n\n---- demo::prints_output stdout ----\nhello from the demo\n", "successes:\n    demo::prints_output\n"},
       {}},
      {"no capture", {"--nocapture", "prints"}, {}, 0, {"hello from the demo\n", "1 passed;"}, {}},
      {"no capture from the environment", {"prints"}, {"TRELM_TEST_NOCAPTURE=1"}, 0, {"hello from the demo\n"}, {}},
      {"capture when the environment says 0", {"prints"}, {"TRELM_TEST_NOCAPTURE=0"}, 0, {"1 passed;"},
       {"hello from the demo"}},
      {"terse", {"-q", "--test-threads", "1"}, {}, 101, {"running 5 tests\nFF..F\n", "failures:", ALL_FAILED_RESULT},
       {"test demo::passes"}},
      {"terse by format", {"--format=terse", "--test-threads=1", "pass"}, {}, 0, {".\n", "1 passed;"}, {}},
      {"colour always", {"--color", "always", "passes"}, {}, 0, {"\x1b[32mok\x1b[0m"}, {}},
      {"colour never", {"--color=never", "passes"}, {}, 0, {"... ok\n"}, {"\x1b["}},
      {"backtrace of a defect", {"defect"}, {"TRELM_BACKTRACE=1"}, 101, {"demo invariant 7 broken", "stack backtrace:"},
       {}},
      {"only ignored checks", {"--ignored"}, {}, 0, {"running 0 tests\n", "5 filtered out"}, {}},
      {"ignored checks included", {"--include-ignored", "passes"}, {}, 0, {"1 passed;"}, {}},
      {"help", {"--help"}, {}, 0, {"Usage:", "--test-threads N"}, {"test result"}},
      {"unknown option", {"--bogus"}, {}, 101, {}, {"running"}, "unrecognized option '--bogus'"},
      {"zero threads", {"--test-threads", "0"}, {}, 101, {}, {"running"}, "--test-threads"},
      {"missing value", {"--skip"}, {}, 101, {}, {"running"}, "requires a value"},
      {"bad format", {"--format", "json"}, {}, 101, {}, {"running"}, "--format"},
      {"bad colour", {"--color", "sometimes"}, {}, 101, {}, {"running"}, "--color"},
      {"value on a flag", {"--list=yes"}, {}, 101, {}, {"running"}, "takes no value"},
      {"bad thread environment", {}, {"TRELM_TEST_THREADS=many"}, 101, {}, {"running"}, "TRELM_TEST_THREADS"},
      {"bad pool environment", {}, {"TRELM_POOL_THREADS=0"}, 101, {}, {"running"}, "TRELM_POOL_THREADS"},
      {"pool beyond the bound",
       {"pool"},
       {"TRELM_POOL_THREADS=16777216"},
       101,
       {},
       {"running"},
       "TRELM_POOL_THREADS must be a positive integer of at most 4096, got \"16777216\""},
      {"small pool", {"pool"}, {"TRELM_POOL_THREADS=1"}, 101, {"pool item 17 broke"}, {}},
      // By default the pool is as large as the CPUs the process may use, which the task library accepts
      // without a warning.
      {"default pool on one CPU", {"pool"}, {}, 101, {"pool item 17 broke"}, {}, {}, {}, "taskset -c 0"},
      // A report that cannot be written fails the run, even when every check passed.
      {"list into a full device", {"--list"}, {}, 101, {}, {}, "cannot write the report", ">/dev/full"},
      {"list with standard output closed", {"--list"}, {}, 101, {}, {}, "cannot write the report", ">&-"},
      {"passing report into a full device", {"passes"}, {}, 101, {}, {}, "cannot write the report", ">/dev/full"},
      {"help with standard output closed", {"--help"}, {}, 101, {}, {}, "cannot write the report", ">&-"},
  };
}

// Each parameter comes from runner_cases.
class RunnerCommandLine : public testing::TestWithParam<RunnerCase> {};

TEST_P(RunnerCommandLine, ExitStatusAndReport) {
  const RunnerCase& c = GetParam();
  const ProcessResult result = run_demo(c.arguments, c.environment, c.stdout_redirect, c.launcher);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  // from moves past each match, so present substrings must appear in order without overlapping; a
  // missing one leaves from unchanged, so the later ones are still searched for.
  std::size_t from = 0;
  for (const std::string& expected : c.present) {
    const std::size_t at = result.out.find(expected, from);
    EXPECT_NE(at, std::string::npos) << "missing, in order: " << expected << "\n--- stdout ---\n" << result.out;
    if (at != std::string::npos) {
      from = at + expected.size();
    }
  }
  for (const std::string& unexpected : c.absent) {
    EXPECT_EQ(result.out.find(unexpected), std::string::npos) << "unexpected: " << unexpected << "\n" << result.out;
  }
  // Standard error must be empty unless the case expects an error; then it must be one line, whose
  // only newline is its last character.
  if (c.error.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one-line error expected: " << result.err;
  }
}

// gtest test names allow only letters, digits and underscores and must be unique, so every other
// character of a title becomes '_': "all checks, one thread" becomes "all_checks__one_thread".
INSTANTIATE_TEST_SUITE_P(Cases, RunnerCommandLine, testing::ValuesIn(runner_cases()),
                         [](const testing::TestParamInfo<RunnerCase>& case_info) {
                           std::string name;
                           for (char c : case_info.param.title) {
                             // The cast to unsigned char keeps isalnum defined for negative char
                             // values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
