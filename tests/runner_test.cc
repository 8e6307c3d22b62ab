// Drives the runner demo program as a process and checks its exit status and report.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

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

ProcessResult run_demo(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  // ctest runs the cases as parallel processes: each needs its own file.
  const std::string err_path = fmt::format("{}runner_demo_stderr_{}.txt", testing::TempDir(), ::getpid());
  std::string command = "env -u TRELM_TEST_THREADS -u TRELM_TEST_NOCAPTURE -u TRELM_BACKTRACE -u TRELM_POOL_THREADS";
  for (const std::string& variable : environment) {
    command += " " + quote(variable);
  }
  command += " " + quote(TRELM_RUNNER_DEMO);
  for (const std::string& argument : arguments) {
    command += " " + quote(argument);
  }
  command += " 2>" + quote(err_path);

  ProcessResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.out.append(buffer.data(), read);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  std::string error = {};            // substring of stderr
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.title; }

const std::string ALL_FAILED_RESULT =
    "test result: FAILED. 2 passed; 3 failed; 0 ignored; 0 measured; 0 filtered out; finished in ";

std::vector<RunnerCase> runner_cases() {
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
      {"small pool", {"pool"}, {"TRELM_POOL_THREADS=1"}, 101, {"pool item 17 broke"}, {}},
  };
}

class RunnerCommandLine : public testing::TestWithParam<RunnerCase> {};

TEST_P(RunnerCommandLine, ExitStatusAndReport) {
  const RunnerCase& c = GetParam();
  const ProcessResult result = run_demo(c.arguments, c.environment);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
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
  if (!c.error.empty()) {
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one-line error expected: " << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerCommandLine, testing::ValuesIn(runner_cases()),
                         [](const testing::TestParamInfo<RunnerCase>& case_info) {
                           std::string name;
                           for (char c : case_info.param.title) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
