// Errors are values: a message plus the chain of causes under it, outermost first, a kind
// for the failures a caller decides on and, for I/O failures, the error code they came from. Result<T> carries either a value or an Error;
// nothing here throws across task boundaries.
#pragma once

#include <boost/system/error_code.hpp>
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
  Timeout,               // a deadline passed before the operation ended
  Reset,                 // the stream was torn down (by the remote, or by us)
  EndOfStream,           // the remote closed its side before we had what we needed
  ConnectionClosed,      // the connection under the stream is gone
  LimitExceeded,         // the remote made us hold or read more than a limit allows
  TooLarge,              // a message is larger than its reader or writer takes
};

// The kind's name for log fields ("timeout", "end of stream").
std::string_view kind_name(ErrorKind kind);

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
  // The same error, carrying the error code it came from (kept through context()).
  [[nodiscard]] Error with_code(boost::system::error_code code) && {
    code_ = code;
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  // The operating-system or I/O error code under this error; empty when there is none.
  const boost::system::error_code& code() const { return code_; }

  // The whole chain on one line: "ctx: cause: cause".
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::Unspecified;
  boost::system::error_code code_;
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
