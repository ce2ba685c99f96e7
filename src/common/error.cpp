#include "common/error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace vellumark {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unspecified: return "unspecified";
    case ErrorKind::ProtocolNotSupported: return "protocol not supported";
    case ErrorKind::PortReuseUnavailable: return "port reuse unavailable";
    case ErrorKind::FileTooLarge: return "file too large";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Reset: return "reset";
    case ErrorKind::EndOfStream: return "end of stream";
    case ErrorKind::ConnectionClosed: return "connection closed";
    case ErrorKind::LimitExceeded: return "limit exceeded";
    case ErrorKind::TooLarge: return "too large";
  }
  return "?";
}

Error Error::context(std::string ctx) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(ctx));
}

Error Error::context(std::string ctx) && {
  Error out = make_error(std::move(ctx));
  out.kind_ = kind_;
  out.code_ = code_;
  out.causes_.reserve(causes_.size() + 1);
  out.causes_.push_back(std::move(message_));
  for (auto& c : causes_) out.causes_.push_back(std::move(c));
  return out;
}

std::string Error::chain() const {
  std::string s = message_;
  for (const auto& c : causes_) {
    s += ": ";
    s += c;
  }
  return s;
}

std::string render_error_report(const Error& e) {
  std::string out = "Error: " + e.message() + "\n";
  if (e.causes().empty()) return out;
  out += "\nCaused by:\n";
  if (e.causes().size() == 1) {
    out += "    " + e.causes().front() + "\n";
  } else {
    for (std::size_t i = 0; i < e.causes().size(); ++i) out += fmt::format("    {}: {}\n", i, e.causes()[i]);
  }
  return out;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.chain());
}

namespace {
// strerror_r comes in two forms: the XSI one (macOS, musl, glibc without _GNU_SOURCE) fills
// the buffer and returns 0 or an error number; the GNU one returns the message, which may or
// may not be in the buffer. Overloading on the return type takes whichever this libc has.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* strerror_result(const char* msg, const char*) { return msg; }
}  // namespace

std::string os_error_text(int err) {
  char buf[256] = {};
  const char* msg = strerror_result(strerror_r(err, buf, sizeof buf), buf);
  if (msg == nullptr || *msg == '\0') return fmt::format("Unknown error {} (os error {})", err, err);
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace vellumark
