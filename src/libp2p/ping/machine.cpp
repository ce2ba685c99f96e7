/*
 * Decides the next step of a ping or an echo without doing any I/O. The runner asks next_action()
 * what to do, carries it out and reports back through on_read(), on_written() or on_error(), which
 * move step_ on. A PingExchange ends after one answer, while an EchoExchange goes round between
 * reading and writing.
 */
#include "libp2p/ping/machine.hpp"

namespace vellumark::libp2p::ping {

namespace m = machine;

m::Action<PingExchange::Event> PingExchange::next_action(m::Clock::time_point now) {
  switch (step_) {
    case Step::WritePing:
      if (now >= deadline_) {
        on_error(make_error("ping timed out").with_kind(ErrorKind::Timeout));
        break;
      }
      return m::Write{payload_};
    case Step::ReadAnswer:
      // Short reads add up in have_: after 20 bytes the next read asks for the remaining 12.
      if (have_ < answer_.size()) return m::Read{std::span(answer_).subspan(have_)};
      step_ = Step::Done;
      if (answer_ != payload_) {
        result_ = make_error("ping answer does not match");
      } else {
        result_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
      }
      break;
    case Step::Done: break;
  }
  return m::Done{};
}

void PingExchange::on_error(Error e) {
  step_ = Step::Done;
  result_ = e.kind() == ErrorKind::Timeout ? make_error("ping timed out").with_kind(ErrorKind::Timeout) : std::move(e);
}

m::Action<EchoExchange::Event> EchoExchange::next_action(m::Clock::time_point now) {
  switch (step_) {
    case Step::ReadPing:
      if (!waiting_) {
        // The deadline is set once per ping, so a ping that trickles in does not extend it.
        waiting_ = true;
        deadline_ = now + idle_timeout_;
      }
      if (have_ < buf_.size()) return m::Read{std::span(buf_).subspan(have_)};
      step_ = Step::WriteEcho;
      deadline_ = m::kNoDeadline;  // the idle limit is for the pinger's turn only
      [[fallthrough]];
    case Step::WriteEcho: return m::Write{buf_};
    case Step::CloseWrite: return m::CloseWrite{};
    case Step::Done: break;
  }
  return m::Done{};
}

void EchoExchange::on_written() {
  if (step_ == Step::WriteEcho) {
    step_ = Step::ReadPing;
    have_ = 0;
    waiting_ = false;
  } else {
    step_ = Step::Done;
  }
}

void EchoExchange::on_error(Error e) {
  if (step_ == Step::ReadPing && e.kind() == ErrorKind::Timeout) {
    step_ = Step::Done;  // idle: the deadline reset the stream
  } else {
    // The first failure asks for a half-close; a failure of the half-close itself ends the
    // exchange instead of asking again.
    step_ = step_ == Step::CloseWrite ? Step::Done : Step::CloseWrite;
    deadline_ = m::kNoDeadline;
  }
}

}  // namespace vellumark::libp2p::ping
