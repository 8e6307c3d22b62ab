// The compiler's error: the result error of every fallible compiler operation.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "exchange/exchange_error.h"
#include "support/debug_format_spec.h"
#include "support/result.h"

namespace trelm {

struct CompileError {
  // Graph, option, schedule-structure and planning faults.
  struct Graph {
    std::string message;
    bool operator==(const Graph&) const = default;
  };
  // Placement and allocation faults.
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  // Every exchange-library fault, whatever operation met it.
  struct Exchange {
    exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  using Variant = std::variant<Graph, Memory, Exchange>;

  Variant value;

  CompileError(Graph graph) : value(std::move(graph)) {}
  CompileError(Memory memory) : value(std::move(memory)) {}
  CompileError(Exchange exchange) : value(std::move(exchange)) {}
  // An exchange-library error passes into compiler code unchanged.
  CompileError(exchange::ExchangeError error) : value(Exchange{std::move(error)}) {}

  bool operator==(const CompileError&) const = default;

  bool is_graph() const { return std::holds_alternative<Graph>(value); }
  bool is_memory() const { return std::holds_alternative<Memory>(value); }
  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }

  // "invalid graph: {}", "SRAM allocation failed: {}" or "exchange lowering failed: {}".
  std::string display() const;
  // `Graph("text")`, `Memory("text")` or `Exchange(Tile(1472))`.
  std::string debug_form() const;
};

template <class T>
using Result = Expected<T, CompileError>;

// Builds the error values of fallible operations: `return graph_error("{}: unknown input", name);`
template <class... Args>
std::unexpected<CompileError> graph_error(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(CompileError(CompileError::Graph{fmt::format(format, std::forward<Args>(args)...)}));
}

template <class... Args>
std::unexpected<CompileError> memory_error(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(CompileError(CompileError::Memory{fmt::format(format, std::forward<Args>(args)...)}));
}

inline std::unexpected<CompileError> exchange_error(exchange::ExchangeError error) {
  return std::unexpected(CompileError(std::move(error)));
}

}  // namespace trelm

template <>
struct fmt::formatter<trelm::CompileError> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::CompileError& error, fmt::format_context& context) const;
};
