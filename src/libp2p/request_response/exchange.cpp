/*
 * Runs one request and its response over a stream as state machines that do no I/O themselves.
 * next_action() names the next step, and on_written(), on_read() or on_error() reports how it went
 * and moves step_ on; an Emit has no such report, so next_action() moves step_ before returning
 * it. OutboundExchange writes, half-closes, reads the response and waits for the stream's end.
 * InboundExchange reads, waits for an answer in the slot it shares with the ResponseChannel, and
 * writes it. InboundRefusal writes a given answer without decoding the request. An outbound
 * failure stays in failure_, an inbound one is emitted as an event.
 */
#include "libp2p/request_response/exchange.hpp"

#include <utility>

namespace vellumark::libp2p::request_response {

namespace m = machine;
using Action = m::Action<Event>;

// ---- OutboundExchange -----------------------------------------------------------------------

OutboundExchange::OutboundExchange(ExchangeIds ids, const Codec& codec, const Bytes& request,
                                   m::Clock::time_point deadline)
    : ids_(std::move(ids)), decoder_(codec.response_decoder()), deadline_(deadline) {
  auto encoded = codec.encode_request(request);
  // A request that cannot be encoded leaves the machine in Done, so the first next_action() ends
  // it without touching the stream.
  if (!encoded) {
    fail(encoded.error());
    return;
  }
  encoded_ = std::move(*encoded);
}

void OutboundExchange::fail(Error e) {
  // Timeouts from any step get one text; other errors keep theirs.
  failure_ = e.kind() == ErrorKind::Timeout ? make_error("request timed out").with_kind(ErrorKind::Timeout)
                                             : std::move(e);
  step_ = Step::Done;
}

Action OutboundExchange::next_action(m::Clock::time_point now) {
  switch (step_) {
    case Step::WriteRequest: return m::Write{encoded_};
    case Step::CloseWrite: return m::CloseWrite{};
    // space() never exceeds what the message still lacks, so no byte after the response is
    // consumed here.
    case Step::ReadResponse: return m::Read{decoder_->space()};
    case Step::EmitResponse:
      // The responder closes its side right after its response. Dropping the stream before that
      // end arrives would reset it under the responder, which then counts a delivered response
      // as failed; a responder that does not close in time is reset as before.
      step_ = Step::AwaitEnd;
      return m::Emit<Event>{Response{ids_.peer, ids_.connection, ids_.request_id, decoder_->take_message()}};
    case Step::AwaitEnd:
      // Set once, because each read comes back here: moving the deadline every time would let a
      // responder that keeps sending hold the stream open.
      if (!awaiting_end_) {  // counted from when the response has been handed over
        awaiting_end_ = true;
        deadline_ = now + kResponseEndWait;
      }
      return end_.read();
    case Step::Done: break;
  }
  return m::Done{};
}

// CloseWrite reports here as well as Write, so step_ tells which of the two has finished.
void OutboundExchange::on_written() {
  if (step_ == Step::WriteRequest) {
    // Half-close: the responder sees the end of our request, not an abort.
    step_ = Step::CloseWrite;
  } else if (step_ == Step::CloseWrite) {
    step_ = Step::ReadResponse;
  }
}

void OutboundExchange::on_read(std::size_t n) {
  if (step_ == Step::AwaitEnd) {
    if (!end_.take(n)) step_ = Step::Done;
    return;
  }
  if (step_ != Step::ReadResponse) return;
  decoder_->advance(n);
  if (decoder_->state() == Decoder::State::Done) step_ = Step::EmitResponse;
  if (decoder_->state() == Decoder::State::Failed) fail(decoder_->error());
}

void OutboundExchange::on_error(Error e) {
  switch (step_) {
    case Step::CloseWrite: step_ = Step::ReadResponse; break;  // the response may still come
    // The response was already handed over, so a timeout or reset here is no failure.
    case Step::AwaitEnd: step_ = Step::Done; break;
    case Step::WriteRequest:
    case Step::ReadResponse: fail(std::move(e)); break;
    default: break;
  }
}

// ---- InboundExchange ------------------------------------------------------------------------

InboundExchange::InboundExchange(ExchangeIds ids, const Codec& codec, std::shared_ptr<detail::InboundSlot> slot,
                                 m::Clock::time_point deadline)
    : ids_(std::move(ids)),
      codec_(codec),
      slot_(std::move(slot)),
      deadline_(deadline),
      decoder_(codec.request_decoder()) {}

// Only records the failure; the event goes out on the next next_action(), after any Reset returned
// in between.
void InboundExchange::fail(InboundFailureKind kind, std::string text) {
  failure_ = InboundFailure{ids_.peer, ids_.connection, ids_.request_id, kind, std::move(text)};
  step_ = Step::EmitFailure;
}

void InboundExchange::fail_io(const Error& e, std::string_view timeout_text) {
  const auto kind = inbound_failure_kind(e);
  fail(kind, kind == InboundFailureKind::Timeout ? std::string(timeout_text) : e.chain());
}

Action InboundExchange::next_action(m::Clock::time_point now) {
  switch (step_) {
    case Step::ReadRequest: return m::Read{decoder_->space()};
    case Step::EmitRequest:
      step_ = Step::AwaitAnswer;
      return m::Emit<Event>{
          Request{ids_.peer, ids_.connection, ids_.request_id, std::move(request_), ResponseChannel(slot_)}};
    case Step::AwaitAnswer: {
      // Comes back here after each wait. An answer in the slot wins even if the deadline has
      // passed or the request was dropped since.
      if (!slot_->answered && !slot_->dropped && now < deadline_) return m::WaitUntil{deadline_};
      slot_->open = false;
      if (!slot_->answered) {
        // The drop is tested first, so a request dropped just before the deadline counts as an
        // omission, not a timeout.
        fail(slot_->dropped ? InboundFailureKind::ResponseOmission : InboundFailureKind::Timeout,
             slot_->dropped ? "the request was dropped without a response" : "no response before the timeout");
        return m::Reset{};  // the requester learns at once that no answer comes
      }
      auto encoded = codec_.encode_response(*slot_->response);
      if (!encoded) {
        fail_io(encoded.error(), "timed out writing the response");
        // fail_io() has set EmitFailure, so this recursion goes one level deep and returns the
        // failure event.
        return next_action(now);
      }
      encoded_ = std::move(*encoded);
      step_ = Step::WriteResponse;
      return m::Write{encoded_};
    }
    case Step::WriteResponse: return m::Write{encoded_};
    case Step::CloseWrite: return m::CloseWrite{};
    case Step::AwaitEnd: return end_.read();
    case Step::EmitSent: step_ = Step::Done; return m::Emit<Event>{ResponseSent{ids_.peer, ids_.connection, ids_.request_id}};
    case Step::EmitFailure: step_ = Step::Done; return m::Emit<Event>{std::move(*failure_)};
    case Step::Done: break;
  }
  return m::Done{};
}

void InboundExchange::on_read(std::size_t n) {
  if (step_ == Step::AwaitEnd) {
    if (!end_.take(n)) step_ = Step::EmitSent;
    return;
  }
  if (step_ != Step::ReadRequest) return;
  decoder_->advance(n);
  if (decoder_->state() == Decoder::State::Done) {
    request_ = decoder_->take_message();
    step_ = Step::EmitRequest;
  } else if (decoder_->state() == Decoder::State::Failed) {
    fail_io(decoder_->error(), "timed out reading the request");
  }
}

void InboundExchange::on_written() {
  if (step_ == Step::WriteResponse) {
    step_ = Step::CloseWrite;
  } else if (step_ == Step::CloseWrite) {
    // The requester half-closed after its request; reading to its end lets the stream close cleanly.
    step_ = Step::AwaitEnd;
  }
}

void InboundExchange::on_error(Error e) {
  switch (step_) {
    case Step::ReadRequest: fail_io(e, "timed out reading the request"); break;
    case Step::WriteResponse:
    // Unlike on the outbound side, a failed half-close is a failure: no ResponseSent follows.
    case Step::CloseWrite: fail_io(e, "timed out writing the response"); break;
    case Step::AwaitEnd: step_ = Step::EmitSent; break;  // the response is out either way
    default: break;
  }
}

// ---- InboundRefusal -------------------------------------------------------------------------

InboundRefusal::InboundRefusal(const Codec& codec, const Bytes& refusal, m::Clock::time_point deadline)
    : deadline_(deadline) {
  auto encoded = codec.encode_response(refusal);
  if (!encoded) {
    // A refusal that cannot be encoded ends the machine at once: nothing is written and no event
    // is emitted.
    step_ = Step::Done;
    return;
  }
  encoded_ = std::move(*encoded);
}

Action InboundRefusal::next_action(m::Clock::time_point now) {
  switch (step_) {
    case Step::Write: return m::Write{encoded_};
    case Step::CloseWrite: return m::CloseWrite{};
    case Step::AwaitEnd: return end_.read();
    // Ending the machine at once could reset the stream before the requester has read the refusal.
    case Step::Linger: return m::WaitUntil{now + kRefusedStreamLinger};
    case Step::Done: break;
  }
  return m::Done{};
}

void InboundRefusal::on_read(std::size_t n) {
  // A requester that keeps sending is reset, unread, after the linger.
  if (step_ == Step::AwaitEnd && !end_.take(n)) step_ = Step::Linger;
}

void InboundRefusal::on_written() {
  if (step_ == Step::Write) {
    step_ = Step::CloseWrite;
  } else if (step_ == Step::CloseWrite) {
    step_ = Step::AwaitEnd;
  }
}

void InboundRefusal::on_error(Error e) {
  // While writing, closing or lingering, an error ends the refusal at once; only while waiting for
  // the requester's end does its kind matter.
  if (step_ != Step::AwaitEnd) {
    step_ = Step::Done;
    return;
  }
  // A requester that sent a small request and closed its side sees a clean end.
  step_ = e.kind() == ErrorKind::EndOfStream ? Step::Done : Step::Linger;
}

}  // namespace vellumark::libp2p::request_response
