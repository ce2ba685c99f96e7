// The text of an exception that escaped a task, for the line that reports it.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace vellumark {

// what() of a std::exception; none for anything else thrown (or no exception at all).
inline std::optional<std::string> exception_text(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vellumark
