/*
 * Supplies the Boost error category behind FrameError, which gives the codes built by
 * make_error_code their name and text.
 */
#include "common/frame/frame.hpp"

#include <string>

namespace vellumark::frame {
namespace {

class FrameCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vellumark.frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameError>(ev)) {
      case FrameError::TooLarge: return "frame length exceeds the 16 MiB limit";
      case FrameError::CannotFrame: return "payload too large to frame (2^32 bytes or more)";
      case FrameError::WriteZero: return "failed to write whole buffer";
    }
    return "unknown frame error";
  }
};

}  // namespace

const boost::system::error_category& frame_category() {
  // Categories without an id compare by address, so every code must refer to this one object for
  // equality to work.
  static const FrameCategory category;
  return category;
}

}  // namespace vellumark::frame
