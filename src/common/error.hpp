// Errors are values: a message plus the chain of causes under it, outermost first.
// Result<T> carries either a value or an Error; nothing here throws across task boundaries.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark {

class Error {
 public:
  Error() = default;
  // Not constructible from a lone string on purpose: Result<std::string> would become
  // ambiguous. Use make_error("...").
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // Wraps this error under a short context: the context becomes the message and the
  // previous message moves to the front of the causes ("listen TCP" <- "address in use").
  [[nodiscard]] Error context(std::string ctx) const&;
  [[nodiscard]] Error context(std::string ctx) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The whole chain on one line: "ctx: cause: cause".
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

inline Error make_error(std::string message) { return Error(std::move(message), {}); }

// The text the process writes to standard error when start-up fails:
// "Error: msg" and, with causes, a blank line, "Caused by:" and one indented line per cause.
std::string render_error_report(const Error& e);

// Required by boost::system::result for value() on an error; never expected in practice.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Operating-system error text in the form "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace vellumark
