// The master session's decisions and messages, without a network: job intake (who may send,
// decoding, the full queue), the JobCompleted built from an outcome, the registration message,
// the heartbeat, and how the master's answers are logged.
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_peers.hpp"
#include "common/protobuf/message.hpp"
#include "worker/metrics/worker_metrics.hpp"
#include "worker/p2p/event_handler.hpp"
#include "worker/p2p/master_session.hpp"
#include "worker/p2p/network_loop.hpp"
#include "worker/p2p/start.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace vellumark::worker::p2p {
namespace {

using vellumark::test::peer_from_seed;

// Builds an assignment that passes intake. The spec is set before its fields because they are
// reached through it; an assignment left without one is refused with kNoJobSpecReason.
messages::JobAssignment assignment(std::string id) {
  messages::JobAssignment a;
  a.spec = messages::JobSpec{};
  a.spec->job_id = std::move(id);
  a.spec->code_bytes = {0x70, 0x31};
  return a;
}

using vellumark::testing::LogCapture;

// Job intake driven by hand: take_job_request() puts jobs in at the sender end of the queue and
// the tests take them out with try_receive(), so the io_context is never run. gtest builds a new
// fixture for each test, so the queue starts out empty.
class JobIntake : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared: io has to come before queue, which
  // uses its executor, and master before link, whose initializer identifies it.
  boost::asio::io_context io;
  QueueEnds<messages::JobAssignment> queue = make_job_queue(io.get_executor());
  PeerId master = peer_from_seed(1);
  PeerId stranger = peer_from_seed(2);
  // A link that has identified `master`.
  MasterLink link = [this] {
    MasterLink l;
    l.identified(master, MasterLink::TimePoint{});
    return l;
  }();
};

TEST_F(JobIntake, OnlyTheIdentifiedMasterMayAssignJobs) {
  // The same bytes serve all three cases, so that the sender and the identified master alone
  // decide the outcome.
  auto bytes = protobuf::encode(assignment("j1"));
  struct Case {
    const char* name;
    // Unset leaves the link without an identified master.
    std::optional<PeerId> master;
    PeerId from;
    bool accepted;
  };
  const Case cases[] = {
      {"no master yet", std::nullopt, master, false},
      {"another peer", master, stranger, false},
      {"the master", master, master, true},
  };
  for (const auto& c : cases) {
    // Hides the fixture's link, which has already identified the master and so could not show the
    // case without one.
    MasterLink link;
    if (c.master) link.identified(*c.master, MasterLink::TimePoint{});
    auto ack = take_job_request(link, c.from, bytes, queue.sender);
    EXPECT_EQ(ack.accepted, c.accepted) << c.name;
    if (!c.accepted) {
      // The request did name j1. A refused sender gets an empty id back, not the one it sent.
      EXPECT_EQ(ack.job_id, "") << c.name;
      EXPECT_EQ(ack.reason, kNotMasterReason) << c.name;
    } else {
      EXPECT_EQ(ack, (messages::JobAck{"j1", true, ""}));
    }
  }
  // Exactly the master's job was queued.
  auto queued = queue.receiver.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->spec->job_id, "j1");
  // Three requests went in and one job came out, so the two refusals left nothing behind in the
  // queue.
  EXPECT_FALSE(queue.receiver.try_receive());
}

TEST_F(JobIntake, UndecodableRequestsAreRefusedWithTheDecodeError) {
  LogCapture logs;
  const std::vector<std::uint8_t> garbage{0x0a, 0x05, 0x01};  // field 1 announces 5 bytes, has 1
  // Sent as the master, because a stranger would be refused before the bytes mattered and the
  // decode error would not show.
  auto ack = take_job_request(link, master, garbage, queue.sender);
  EXPECT_FALSE(ack.accepted);
  EXPECT_EQ(ack.job_id, "");
  // Just the prefix is compared; what follows it is the decoder's own description of the error.
  EXPECT_TRUE(ack.reason.starts_with("failed to decode Protobuf message: ")) << ack.reason;
  EXPECT_FALSE(queue.receiver.try_receive());
  EXPECT_NE(logs.text().find("WARN vellumark_worker::p2p::handler: failed to decode JobAssignment peer="),
            std::string::npos)
      << logs.text();
}

// The value of one series in the process's metrics, or -1 when it is not there.
double metric(const std::string& series) {
  const std::string text = metrics::worker_metrics().scrape();
  // The newline in front and the space behind make the whole series name match at the start of a
  // line. Without them a comment line of the scrape that mentions the name, or a longer name that
  // contains it, could be taken for the series.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space, hence the 2: with the match at 10 and a name of 20
  // characters the number starts at 32. stod stops reading at the end of the number, so the rest
  // of the scrape does no harm.
  return std::stod(text.substr(at + series.size() + 2));
}

// Such an assignment holds nothing to run: queued, it would never get an outcome and would
// hold the queued-jobs figure up for ever.
TEST_F(JobIntake, AnAssignmentWithoutAJobIsRefusedAndCountedAsRefused) {
  const std::string refused_series = R"(vellumark_jobs_refused_total{reason="no_job_spec"})";
  // The metrics belong to the whole process and other tests may have moved them already, so the
  // test compares with the values from before and not with fixed numbers.
  const double refused_before = metric(refused_series);
  const double queued_before = metric("vellumark_jobs_queued");
  // metric() gives -1 for a series that is not there. This one has to be exported before its first
  // refusal, or adding 1 to the earlier value would mean nothing.
  ASSERT_GE(refused_before, 0);

  // Setting the master's id gives the message some content, so it is a well-formed assignment that
  // lacks nothing but its spec.
  messages::JobAssignment empty;
  empty.master_peer_id = master.to_string();
  auto ack = take_job_request(link, master, protobuf::encode(empty), queue.sender);
  // The acknowledgement has no job id to give, since the id is part of the missing spec.
  EXPECT_EQ(ack, (messages::JobAck{"", false, std::string(kNoJobSpecReason)}));
  EXPECT_FALSE(queue.receiver.try_receive());
  EXPECT_EQ(metric(refused_series), refused_before + 1);
  EXPECT_EQ(metric("vellumark_jobs_queued"), queued_before);

  // The stranger's refusal stays the stranger's: who asks is decided before what is asked.
  EXPECT_EQ(take_job_request(link, stranger, protobuf::encode(empty), queue.sender).reason, kNotMasterReason);
  // Still one more than at the start: the stranger's request had no spec either, but it was
  // refused for its sender and is not counted under this reason.
  EXPECT_EQ(metric(refused_series), refused_before + 1);
}

TEST_F(JobIntake, TheThirtyThirdWaitingJobIsRefusedUntilTheExecutorTakesOne) {
  // q0 to q31 fill the 32 places; q32 below is the thirty-third.
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(take_job_request(link, master, protobuf::encode(assignment("q" + std::to_string(i))), queue.sender)
                    .accepted);
  }
  auto full = take_job_request(link, master, protobuf::encode(assignment("q32")), queue.sender);
  // Unlike a refusal for the sender or for undecodable bytes, this one names the job, so the
  // master can tell which assignment it has to place elsewhere.
  EXPECT_EQ(full, (messages::JobAck{"q32", false, "executor queue full"}));

  // Taking q0 brings the queue from 32 to 31 jobs, which leaves room for exactly one more, q33.
  ASSERT_TRUE(queue.receiver.try_receive());
  EXPECT_TRUE(take_job_request(link, master, protobuf::encode(assignment("q33")), queue.sender).accepted);

  // With the executor gone the queue refuses the same way.
  queue.receiver.close();
  EXPECT_EQ(take_job_request(link, master, protobuf::encode(assignment("late")), queue.sender).reason,
            "executor queue full");
}

TEST(JobCompletedMessage, CarriesTheOutcome) {
  auto ok = job_completed_from(JobOutcome{"a", "line1\nline2", true});
  // After the id and the success flag come an empty error message, a duration of 0, the size of
  // the output and the output itself. The size is 5 + 1 + 5 = 11, the newline included.
  EXPECT_EQ(ok, (messages::JobCompleted{"a", true, "", 0, 11, "line1\nline2"}));

  // The dash takes three bytes in UTF-8 and the accented letter two, so the text is three bytes
  // longer than its count of characters. A size counted in characters would fail the check below.
  const std::string failure = "spawn error: No such file or directory (os error 2) — é";
  auto failed = job_completed_from(JobOutcome{"b", failure, false});
  // The error message is the tail of the output, and this output is short enough for the tail to
  // be all of it.
  EXPECT_EQ(failed.error_message, failure);
  EXPECT_EQ(failed.output, failure);
  EXPECT_EQ(failed.result_size_bytes, failure.size());  // bytes, not characters
  // duration_secs 0 is left off the wire.
  auto decoded = protobuf::decode<messages::JobCompleted>(protobuf::encode(failed));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, failed);
  EXPECT_EQ(protobuf::encode(failed), protobuf::encode(messages::JobCompleted{"b", false, failure, 0,
                                                                              failure.size(), failure}));
}

TEST(RegistrationMessage, HoldsTheTokenAndCapabilitiesButNotTheirPeerId) {
  messages::WorkerCapabilities caps;
  // A value that would be noticed if it got through: the registration names the worker in its own
  // peer_id, and the copy inside the capabilities has to come out empty.
  caps.peer_id = "should not travel";
  caps.ram_mb = 2048;
  caps.gpus.push_back({"M2", 8192, messages::GpuBackend::Metal});
  auto local = peer_from_seed(3);
  auto reg = registration_message(local, "", caps);
  EXPECT_EQ(reg.peer_id, local.to_string());
  EXPECT_EQ(reg.jwt_token, "");  // an empty token is still sent
  ASSERT_TRUE(reg.capabilities);
  EXPECT_EQ(reg.capabilities->peer_id, "");
  // The capabilities passed in never had a cpu set, so registration_message() has to add one
  // itself.
  EXPECT_TRUE(reg.capabilities->cpu.has_value());  // always present
  EXPECT_EQ(reg.capabilities->gpus, caps.gpus);

  // The token never shows in a rendering of the message.
  auto secret = registration_message(local, "secret-token-123", caps);
  // Looks for the token in the formatted payload, the form in which a message would end up in a
  // log line. The token has to stay in the message all the same, as the master needs it.
  EXPECT_EQ(fmt::format("{}", messages::Envelope{secret}.payload).find("secret-token-123"), std::string::npos);
}

// Both requests are outstanding in each case, the registration as id 1 and the report as id 2, and
// the kind picks the one that is answered. The link decides by that id how the bytes are decoded,
// so the same garbage gives a different log line for each kind.
TEST(MasterAnswers, AreLoggedAsTheKindTheirRequestExpects) {
  enum Kind { Registration, Report };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::uint8_t> bytes;
    const char* expected;
    bool accepted = false;  // for a registration: the registration stands
  };
  const Case cases[] = {
      {"accepted registration", Registration,
       protobuf::encode(messages::Envelope{messages::RegisterWorkerAck{true, "", "user-7"}}),
       "INFO vellumark_worker::p2p::handler: worker successfully linked to user account user_id=user-7", true},
      {"refused registration", Registration,
       protobuf::encode(messages::Envelope{messages::RegisterWorkerAck{false, "bad token", ""}}),
       "WARN vellumark_worker::p2p::handler: worker registration failed error=bad token"},
      {"empty answer to a registration", Registration, {},
       "DEBUG vellumark_worker::p2p::handler: received envelope response from master (not RegisterWorkerAck) "
       "payload=None"},
      // Field 2 as a varint is no Envelope (its payload fields are messages): a JobAck is no
      // answer to a registration.
      {"job ack to a registration", Registration, protobuf::encode(messages::JobAck{"j9", true, ""}),
       "WARN vellumark_worker::p2p::handler: failed to decode any known response from master bytes="},
      {"garbage to a registration", Registration, {0xff, 0xff, 0xff},
       "WARN vellumark_worker::p2p::handler: failed to decode any known response from master bytes=3"},
      // The job id logged is the one the report carried, not the one the answer names.
      {"job ack", Report, protobuf::encode(messages::JobAck{"other", true, ""}),
       "DEBUG vellumark_worker::p2p::handler: master acknowledged JobCompleted job_id=j9"},
      {"job refused", Report, protobuf::encode(messages::JobAck{"j9", false, "unknown job"}),
       "WARN vellumark_worker::p2p::handler: master rejected JobCompleted job_id=j9 reason=unknown job"},
      {"garbage to a report", Report, {0xff, 0xff, 0xff},
       "WARN vellumark_worker::p2p::handler: failed to decode JobAck from master job_id=j9 bytes=3 error="},
  };
  const PeerId master = peer_from_seed(1);
  for (const auto& c : cases) {
    LogCapture logs;
    MasterLink link;
    link.identified(master, MasterLink::TimePoint{});
    link.registration_sent(1);
    link.keep_report(JobOutcome{"j9", "out", true}, MasterLink::TimePoint{});
    // Stands in for the network: the returned 2 becomes the request id under which the link files
    // the report. The report is due at this very instant, because the master is already
    // identified.
    link.send_due_reports(MasterLink::TimePoint{}, [](const PeerId&, const JobOutcome&, MasterLink::Bytes) { return 2; });
    log_answer(link.answered(c.kind == Registration ? 1 : 2, c.bytes), c.bytes.size());
    // For the report cases this is false because the registration has had no answer yet, not
    // because it was refused.
    EXPECT_EQ(link.registered(), c.accepted) << c.name;
    EXPECT_NE(logs.text().find(c.expected), std::string::npos) << c.name << ": " << logs.text();
  }
}

// Answers and failures of our requests are put down to what was sent, by request id.
class OutboundAttribution : public ::testing::Test {
 protected:
  // The tests with a table call this again for each case, so the link is replaced first; otherwise
  // requests from the case before would still be tracked. The order matters after that: reports
  // wait until a master is identified, and a report has to be kept before it can be sent.
  void SetUp() override {
    link = MasterLink();
    link.identified(master, t0);
    link.registration_sent(kRegistration);
    link.keep_report(JobOutcome{"job-7", "out", true}, t0);
    link.send_due_reports(t0, [](const PeerId&, const JobOutcome&, MasterLink::Bytes) { return kReport; });
  }
  lp::request_response::Response answer(lp::request_response::RequestId id, std::vector<std::uint8_t> bytes) {
    return {master, 1, id, std::move(bytes)};
  }
  lp::request_response::OutboundFailure failure(lp::request_response::RequestId id) {
    return {master, id, lp::request_response::OutboundFailureKind::DialFailure, "no addresses for peer"};
  }

  // The two ids have to differ, since an answer or a failure carries nothing else that tells the
  // link which request it belongs to.
  static constexpr lp::request_response::RequestId kRegistration = 1;
  static constexpr lp::request_response::RequestId kReport = 2;
  // One instant serves for sending, for failing and for the expected due times, so the delays can
  // be compared exactly.
  const Clock::time_point t0 = Clock::now();
  PeerId master = peer_from_seed(1);
  MasterLink link;
  ReportFiles files;
};

TEST_F(OutboundAttribution, EachAnswerEndsItsOwnRequest) {
  struct Case {
    const char* name;
    lp::request_response::RequestId id;
    std::vector<std::uint8_t> bytes;
    const char* expected;
    // What is still open after the answer: the registration in flight and the report waiting. Both
    // stay open for an id the link does not know.
    bool registration_left;
    bool report_left;
    // Unset where the answer was not for the registration; registered() then has to be false, as
    // it is after a refusal.
    std::optional<bool> registration_accepted = std::nullopt;
  };
  const Case cases[] = {
      {"registration", kRegistration,
       protobuf::encode(messages::Envelope{messages::RegisterWorkerAck{true, "", "u"}}),
       "worker successfully linked to user account user_id=u", false, true, true},
      {"refused registration", kRegistration,
       protobuf::encode(messages::Envelope{messages::RegisterWorkerAck{false, "no such account", ""}}),
       "worker registration failed error=no such account", false, true, false},
      {"acknowledged report", kReport, protobuf::encode(messages::JobAck{"job-7", true, ""}),
       "master acknowledged JobCompleted job_id=job-7", true, false},
      // Any answer ends a report: a rejected one is not sent again.
      {"rejected report", kReport, protobuf::encode(messages::JobAck{"job-7", false, "no such job"}),
       "master rejected JobCompleted job_id=job-7 reason=no such job", true, false},
      {"undecodable answer to a report", kReport, {0xff}, "failed to decode JobAck from master job_id=job-7", true,
       false},
      {"unknown request", 99, {}, "answer to a request no longer tracked", true, true},
  };
  for (const auto& c : cases) {
    SetUp();
    LogCapture logs;
    handle_answer(link, files, answer(c.id, c.bytes));
    EXPECT_EQ(link.registered(), c.registration_accepted.value_or(false)) << c.name;
    EXPECT_NE(logs.text().find(c.expected), std::string::npos) << c.name << ": " << logs.text();
    EXPECT_EQ(link.registration_in_flight(), c.registration_left) << c.name;
    EXPECT_EQ(link.reports_waiting(), c.report_left ? 1u : 0u) << c.name;
    // A report still kept is in flight: nothing goes out again until its request ends.
    EXPECT_FALSE(link.next_due()) << c.name;
  }
}

TEST_F(OutboundAttribution, AFailedReportNamesItsJobAndIsDueAgainAfterTheFirstDelay) {
  LogCapture logs;
  handle_outbound_failure(link, files, failure(kReport), t0);
  const std::string text = logs.text();
  EXPECT_NE(text.find("WARN vellumark_worker::p2p::handler: JobCompleted request failed — will retry job_id=job-7 "
                      "peer=" + master.to_string() + " error=no addresses for peer retry_in_ms=1000"),
            std::string::npos)
      << text;
  // The registration is in flight to the same peer, so a failure put down to the peer and not to
  // the request id would show up here.
  EXPECT_EQ(text.find("registration request outbound failure"), std::string::npos) << text;
  EXPECT_EQ(link.reports_waiting(), 1u);
  // Agrees with the retry_in_ms=1000 in the log line: the first delay is one second.
  EXPECT_EQ(link.next_due(), t0 + kReportRetryFirst);
  EXPECT_TRUE(link.registration_in_flight());
}

// A failure that may pass (no connection, a timeout, a reset) leaves the report for the next
// try; one that sending again cannot mend ends it, with a WARN naming the job.
TEST_F(OutboundAttribution, OnlyFailuresThatMayPassAreRetried) {
  using Kind = lp::request_response::OutboundFailureKind;
  struct Case {
    Kind kind;
    bool retried;
  };
  const Case cases[] = {{Kind::DialFailure, true},
                        {Kind::Timeout, true},
                        {Kind::ConnectionClosed, true},
                        {Kind::Io, true},
                        {Kind::UnsupportedProtocols, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(lp::request_response::kind_name(c.kind)));
    // Starts again with the report in flight. After a retried case it would be waiting for its
    // delay, and a second failure of the same id would no longer belong to it.
    SetUp();
    LogCapture logs;
    handle_outbound_failure(link, files, {master, kReport, c.kind, "the cause"}, t0);
    const std::string text = logs.text();
    if (c.retried) {
      EXPECT_NE(text.find("JobCompleted request failed — will retry job_id=job-7"), std::string::npos) << text;
      EXPECT_EQ(link.reports_waiting(), 1u);
      // The registration is still in flight and has nothing due, so this time can only be the
      // report's.
      EXPECT_EQ(link.next_due(), t0 + kReportRetryFirst);
    } else {
      EXPECT_NE(text.find("WARN vellumark_worker::p2p::handler: JobCompleted cannot be delivered — dropped job_id=job-7 "
                          "peer=" + master.to_string() + " error=the cause"),
                std::string::npos)
          << text;
      // A dropped report leaves the link altogether, so a later identification of the master does
      // not send it again.
      EXPECT_EQ(link.reports_waiting(), 0u);
    }
  }
}

TEST_F(OutboundAttribution, AFailedRegistrationKeepsItsLogLine) {
  LogCapture logs;
  handle_outbound_failure(link, files, failure(kRegistration), t0);
  EXPECT_NE(logs.text().find("WARN vellumark_worker::p2p::handler: registration request outbound failure peer=" +
                             master.to_string() + " error=no addresses for peer"),
            std::string::npos)
      << logs.text();
  // The failure ends this request alone; the report sent beside it keeps waiting for its own
  // answer.
  EXPECT_FALSE(link.registration_in_flight());
  EXPECT_EQ(link.reports_waiting(), 1u);
  // The report is still in flight; the registration is tried again after the first delay.
  EXPECT_EQ(link.next_due(), t0 + kRegistrationRetryFirst);
}

TEST(Heartbeat, ReportsTheShareOfADayUpAndNothingElse) {
  struct Case {
    // In seconds. A day has 86400, so 43200 gives 50 percent and 864 gives 1; a day and a half,
    // 129600, would give 150 and is held at 100.
    std::uint64_t elapsed;
    float percent;
  };
  const Case cases[] = {{0, 0.0f}, {43200, 50.0f}, {86400, 100.0f}, {129600, 100.0f}, {864, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(uptime_percent(c.elapsed), c.percent) << c.elapsed;

  auto local = peer_from_seed(4);
  auto hb = heartbeat_message(local, 43200);
  auto bytes = protobuf::encode(hb);
  // Field 1 (peer_id) and field 2 (fixed32 float) only: is_busy and jobs_completed stay off.
  const auto id = local.to_string();
  // Two bytes for the tag and length of the id, the id itself, then a tag and four bytes for the
  // float. Another field in the message would make it longer. The length takes one byte as long as
  // the id is shorter than 128 bytes.
  ASSERT_EQ(bytes.size(), 2 + id.size() + 5);
  EXPECT_EQ(bytes[0], 0x0a);
  // A tag is the field number shifted left by three plus the wire type: 2 * 8 + 5 = 0x15 for the
  // fixed32 float, and 1 * 8 + 2 = 0x0a for the id above.
  EXPECT_EQ(bytes[2 + id.size()], 0x15);
}

TEST(EventHandling, MasterAgentAndRefreshRules) {
  struct AgentCase {
    const char* agent;
    bool master;
  };
  // "master/" is seven bytes, longer than six, so it counts.
  const AgentCase agents[] = {{"master/", true},       {"master/0.1.0", true}, {"master", false},
                              {"worker/0.1.0", false}, {"Master/1", false},    {"", false}};
  for (const auto& c : agents) EXPECT_EQ(is_master_agent(c.agent), c.master) << c.agent;

  struct TtlCase {
    std::uint64_t ttl;
    std::int64_t after;
  };
  // Short grants are refreshed at the floor, not at nine tenths of them.
  const TtlCase ttls[] = {{7200, 6480}, {67, 60}, {68, 61}, {66, 60}, {9, 60}, {1, 60}, {0, 60}, {10, 60}};
  // Nine tenths in whole seconds, rounded down, but at least 60: 68 gives 61.2 and so 61, 67 gives
  // 60.3 and so 60, and 66 gives 59.4, which the floor lifts to 60.
  for (const auto& c : ttls) EXPECT_EQ(rendezvous_refresh_after(c.ttl).count(), c.after) << c.ttl;
  // Nine tenths of the largest unsigned value do not fit a signed 64-bit count, so the result has
  // to stop at kFarFuture and not wrap round to a time in the past.
  EXPECT_EQ(rendezvous_refresh_after(UINT64_MAX), kFarFuture);
}

// The two sources are not treated alike: a setting that is no peer id is an error, while an
// address that does not parse, or names no id, just pins nothing. An empty setting counts as none.
// When both give an id they have to agree.
TEST(MasterPin, ComesFromTheSettingOrTheMasterAddress) {
  const auto a = peer_from_seed(5).to_string();
  const auto b = peer_from_seed(6).to_string();
  const std::string addr_a = "/ip4/127.0.0.1/tcp/9000/p2p/" + a;
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::optional<std::string> master_addr;
    // Unset together with no error means that resolving worked and there is no pin, so any peer
    // may be the master.
    std::optional<std::string> expected;  // the pinned id
    bool error;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, false},
      {"empty setting", std::string(), std::nullopt, std::nullopt, false},
      {"setting", a, std::nullopt, a, false},
      {"address", std::nullopt, addr_a, a, false},
      {"both agree", a, addr_a, a, false},
      {"both differ", b, addr_a, std::nullopt, true},
      {"address without id", std::nullopt, std::string("/ip4/127.0.0.1/tcp/9000"), std::nullopt, false},
      {"address that does not parse", std::nullopt, std::string("not an address"), std::nullopt, false},
      {"setting that is no peer id", std::string("not-a-peer-id"), std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = resolve_master_pin(c.pin, c.master_addr);
    // Has to stop the test on a mismatch, because the lines below read the value, and a result
    // that holds an error has none.
    ASSERT_EQ(r.has_error(), c.error) << c.name;
    if (c.error) continue;
    if (c.expected) {
      // There are two layers here: the result holds an optional, and the optional holds the peer
      // id. The arrow on r asks the optional, not the result, whether it is set.
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->to_string(), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(r->has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellumark::worker::p2p
