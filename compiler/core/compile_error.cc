/*
 * Renders a CompileError in two forms: display prefixes the message with a phrase naming its kind,
 * and debug_form writes a constructor-like form. The fmt formatter picks debug_form when the debug
 * spec is set and display otherwise.
 */
#include "compiler/core/compile_error.h"

#include "support/debug_format.h"

namespace trelm {

std::string CompileError::display() const {
  if (const auto* graph = std::get_if<Graph>(&value)) {
    return fmt::format("invalid graph: {}", graph->message);
  }
  if (const auto* memory = std::get_if<Memory>(&value)) {
    return fmt::format("SRAM allocation failed: {}", memory->message);
  }
  // With Graph and Memory ruled out, Exchange is the one alternative left, and its own display
  // supplies the text.
  return fmt::format("exchange lowering failed: {}", std::get<Exchange>(value).error.display());
}

std::string CompileError::debug_form() const {
  if (const auto* graph = std::get_if<Graph>(&value)) {
    return fmt::format("Graph({:?})", graph->message);
  }
  if (const auto* memory = std::get_if<Memory>(&value)) {
    return fmt::format("Memory({:?})", memory->message);
  }
  return fmt::format("Exchange({})", std::get<Exchange>(value).error.debug_form());
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::CompileError>::format(const trelm::CompileError& error,
                                                                          fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", debug ? error.debug_form() : error.display());
}
