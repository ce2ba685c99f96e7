// Errors are values: a message plus the chain of causes under it, outermost first, and a
// kind for the failures a caller decides on. Result<T> carries either a value or an Error;
// nothing here throws across task boundaries.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark {

// Failures that some caller tells apart. The texts are for people; decisions read the kind.
enum class ErrorKind : std::uint8_t {
  Unspecified,
  ProtocolNotSupported,  // the remote refused every protocol we proposed (multistream-select)
  PortReuseUnavailable,  // a dial could not use our listening port as its source port
  FileTooLarge,          // a file is larger than its reader takes
};

class Error {
 public:
  Error() = default;
  // Not constructible from a lone string on purpose: Result<std::string> would become
  // ambiguous. Use make_error("...").
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // Wraps this error under a short context: the context becomes the message and the
  // previous message moves to the front of the causes ("listen TCP" <- "address in use").
  // The kind stays.
  [[nodiscard]] Error context(std::string ctx) const&;
  [[nodiscard]] Error context(std::string ctx) &&;

  // The same error, marked as a failure of `kind`.
  [[nodiscard]] Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }

  // The whole chain on one line: "ctx: cause: cause".
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::Unspecified;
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
