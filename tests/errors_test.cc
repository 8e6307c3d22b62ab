// Display and debug forms of the compiler's and the exchange library's errors.
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "compiler/core/compile_error.h"
#include "exchange/exchange_error.h"

namespace trelm {
namespace {

using exchange::ExchangeError;

// A schedule error keeps its reason as a view, so only text of static storage may become one.
static_assert(std::is_constructible_v<ExchangeError::Schedule, const char (&)[9]>);
// A bare pointer carries no array bound, so it is refused even when it points at a literal; these
// static_asserts stop the build if the constructor ever accepts one.
static_assert(!std::is_constructible_v<ExchangeError::Schedule, const char*>);
// A view and an owning string are refused as well, since the kept view could then outlive the
// characters it points at.
static_assert(!std::is_constructible_v<ExchangeError::Schedule, std::string_view>);
static_assert(!std::is_constructible_v<ExchangeError::Schedule, std::string>);

// Each case is checked twice: the plain "{}" form gives the sentence a user reads, and the "{:?}"
// form gives the nested variant names.
TEST(Errors, DisplayTexts) {
  struct Case {
    CompileError error;
    std::string display;
    std::string debug;
  };
  // Every exchange case is wrapped in CompileError, so its display text gains the "exchange
  // lowering failed: " prefix. Count 0 and 4149 sit just outside 1..=4148. Address shows hex in
  // display and decimal in debug, where 0x50001 is 327681.
  const Case cases[] = {
      {CompileError(ExchangeError{ExchangeError::Tile{1472}}),
       "exchange lowering failed: logical tile 1472 is out of range", "Exchange(Tile(1472))"},
      {CompileError(ExchangeError{ExchangeError::DuplicateTile{}}),
       "exchange lowering failed: exchange endpoints must be distinct", "Exchange(DuplicateTile)"},
      {CompileError(ExchangeError{ExchangeError::Count{0}}),
       "exchange lowering failed: exchange count 0 is outside 1..=4148", "Exchange(Count(0))"},
      {CompileError(ExchangeError{ExchangeError::Count{4149}}),
       "exchange lowering failed: exchange count 4149 is outside 1..=4148", "Exchange(Count(4149))"},
      {CompileError(ExchangeError{ExchangeError::ReceiverSet{}}),
       "exchange lowering failed: invalid multicast receiver set", "Exchange(ReceiverSet)"},
      {CompileError(ExchangeError{ExchangeError::Schedule{"too long"}}),
       "exchange lowering failed: exchange schedule is not encodable: too long", "Exchange(Schedule(\"too long\"))"},
      {CompileError(ExchangeError{ExchangeError::Address{0x50001}}),
       "exchange lowering failed: tile address 0x50001 is not encodable", "Exchange(Address(327681))"},
      {CompileError(ExchangeError{ExchangeError::HostPacket{}}),
       "exchange lowering failed: host exchange address or length is not encodable", "Exchange(HostPacket)"},
      {CompileError(CompileError::Graph{"graph has no outputs"}), "invalid graph: graph has no outputs",
       "Graph(\"graph has no outputs\")"},
      {CompileError(CompileError::Memory{"address overflow"}), "SRAM allocation failed: address overflow",
       "Memory(\"address overflow\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // Formatted on its own, without the CompileError wrapper, the exchange error has no prefix.
  EXPECT_EQ(fmt::format("{}", ExchangeError{ExchangeError::Address{0x50001}}), "tile address 0x50001 is not encodable");
}

TEST(Errors, HelpersBuildTheirVariant) {
  // graph_error formats its arguments first, so "{}: unknown input" with "mm" becomes "mm: unknown
  // input" before "invalid graph: " is prepended.
  const Result<int> graph = graph_error("{}: unknown input", "mm");
  ASSERT_FALSE(graph.has_value());
  EXPECT_TRUE(graph.error().is_graph());
  EXPECT_EQ(fmt::format("{}", graph.error()), "invalid graph: mm: unknown input");
  // Only the variant is checked here; the formatted text is not compared.
  const Result<int> memory = memory_error("tile {} has no arena", 3);
  EXPECT_TRUE(memory.error().is_memory());
  // The exchange helper also serves a Result<void>, so its error must still carry the exchange
  // variant.
  const Result<void> exchange = exchange_error(ExchangeError{ExchangeError::DuplicateTile{}});
  EXPECT_TRUE(exchange.error().is_exchange());
}

}  // namespace
}  // namespace trelm
