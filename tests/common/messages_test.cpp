// The worker's messages: exact bytes, decoding rules, error texts and debug rendering,
// plus a cross-check of every message against libprotobuf on random values.
#include "common/messages/messages.hpp"
#include "reference_bridge.hpp"
#include "vellumark.pb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace vp = vellumark::protobuf;
namespace vmref = ::vellumark;  // libprotobuf's classes of the schema (package vellumark)
using namespace vellumark::messages;

// Spaces between pairs let the test data be grouped by field; each pair of digits becomes one
// byte.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Messages, JobAckBytes) {
  JobAck refused{"j1", false, "executor queue full"};
  Bytes e = vp::encode(refused);
  // 0a 02 is field 1 with two bytes, "j1", and 1a 13 is field 3 with 0x13 = 19 bytes of text.
  // Field 2 is false and therefore left out, so the total is 4 + 2 + 19 = 25. In the accepted case
  // it is the other way round: 10 01 is written and the empty error is dropped.
  EXPECT_EQ(e, cat(hex("0a026a31 1a13"), ascii("executor queue full")));
  EXPECT_EQ(e.size(), 25u);
  EXPECT_EQ(vp::encoded_length(refused), 25u);
  EXPECT_EQ(vp::encode(JobAck{"j1", true, ""}), hex("0a026a31 1001"));
}

TEST(Messages, DefaultsEncodeToNothingAndNothingDecodesToDefaults) {
  EXPECT_TRUE(vp::encode(Envelope{}).empty());
  EXPECT_TRUE(vp::encode(JobAssignment{}).empty());
  EXPECT_TRUE(vp::encode(JobSpec{}).empty());
  EXPECT_TRUE(vp::encode(HeartBeat{}).empty());
  // Empty input is a valid message, so decoding succeeds and leaves the payload at index 0, the
  // state with no member chosen.
  auto env = vp::decode<Envelope>({});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->payload.index(), 0u);
  auto ja = vp::decode<JobAssignment>({});
  ASSERT_TRUE(ja);
  EXPECT_FALSE(ja->spec.has_value());
  // A present but empty sub-message is still written.
  EXPECT_EQ(vp::encode(JobAssignment{JobSpec{}, ""}), hex("0a00"));
  // The choice of member is information in itself: 1a 00 is field 3 with length 0, written
  // although the message inside has only defaults.
  EXPECT_EQ(vp::encode(Envelope{JobAccepted{}}), hex("1a00"));
}

TEST(Messages, HeartBeatFloat) {
  // 15 is field 2 as a 32-bit value, and 50.0f is 0x42480000, stored lowest byte first as 00 00 48
  // 42.
  EXPECT_EQ(vp::encode(HeartBeat{"p", 50.0f, false, 0}), hex("0a0170 1500004842"));
  EXPECT_EQ(vp::encode(HeartBeat{"p", 0.0f, false, 0}), hex("0a0170"));
  // Negative zero compares equal to zero, so it is left out like any default; a test on the bit
  // pattern would have written it.
  EXPECT_EQ(vp::encode(HeartBeat{"p", -0.0f, true, 3}), hex("0a0170 1801 2003"));
}

TEST(Messages, UnknownBackendIsKept) {
  // 30 is field 6, the backend, and 7 has no enumerator. The number must survive decoding, and the
  // debug text prints it where a name would stand.
  auto s = vp::decode<JobSpec>(hex("3007"));
  ASSERT_TRUE(s);
  EXPECT_EQ(static_cast<int>(s->required_backend), 7);
  EXPECT_NE(vp::debug_string(*s).find("required_backend: 7,"), std::string::npos);
}

TEST(Messages, NegativeEnumIsTenBytes) {
  JobSpec s;
  s.required_backend = static_cast<GpuBackend>(-2);
  Bytes e = vp::encode(s);
  // A negative enum is extended to 64 bits before encoding. At seven bits per byte that takes ten
  // bytes, here fe, eight times ff, and 01, after the key 30.
  EXPECT_EQ(e, hex("30feffffffffffffffff01"));
  auto back = vp::decode<JobSpec>(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<int>(back->required_backend), -2);
}

TEST(Messages, RepeatedSpecMerges) {
  // spec {job_id "a", max_duration_secs 5} then spec {max_duration_secs 9, image_hash "h"}
  auto m = vp::decode<JobAssignment>(hex("0a05 0a0161 1805  0a05 1809 3a0168  120178"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->spec);
  // The second spec overwrites only the fields it carries: 9 replaces 5 while "a" stays. Starting
  // a fresh spec at each occurrence would lose the job_id.
  EXPECT_EQ(m->spec->job_id, "a");
  EXPECT_EQ(m->spec->max_duration_secs, 9u);
  EXPECT_EQ(m->spec->image_hash, "h");
  EXPECT_EQ(m->master_peer_id, "x");
}

TEST(Messages, EnvelopeMembersMergeOrReplace) {
  // JobAck-like member 8 (JobCompleted) twice merges; then member 11 replaces it.
  auto merged = vp::decode<Envelope>(hex("4203 0a0161  4202 1001"));
  ASSERT_TRUE(merged);
  // 42 is field 8 both times, so job_id from the first part and success from the second end up in
  // one message. Below, 5a is field 11, a different member, and nothing of the JobCompleted
  // remains.
  EXPECT_EQ(merged->payload, (Envelope::Payload{JobCompleted{"a", true, "", 0, 0, ""}}));
  auto replaced = vp::decode<Envelope>(hex("4203 0a0161  5a02 0801"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->payload, (Envelope::Payload{RegisterWorkerAck{true, "", ""}}));
}

TEST(Messages, EnvelopeSkipsUnknownMembers) {
  // field 12 (bytes), field 13 (varint), then a HeartBeat.
  auto m = vp::decode<Envelope>(hex("6203 010203 6801 4a03 0a0170"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->payload, (Envelope::Payload{HeartBeat{"p", 0, false, 0}}));
}

TEST(Messages, DecodeErrorTexts) {
  // Plain function pointers are enough here because none of the lambdas captures anything.
  struct Case {
    const char* name;
    Bytes (*make)();
    std::string (*decode)(const Bytes&);
    const char* expected;
  };
  // Reads the error without checking for success first, so each input in the table has to be one
  // that fails to decode.
  auto as_assignment = [](const Bytes& b) { return vp::decode<JobAssignment>(b).error().message(); };
  auto as_envelope = [](const Bytes& b) { return vp::decode<Envelope>(b).error().message(); };
  auto as_ack = [](const Bytes& b) { return vp::decode<JobAck>(b).error().message(); };
  // The place is given from the innermost field outwards, with each enclosing message adding its
  // own name after it. In "spec overruns" the length 1 covers only the key 18, so its value 80 01
  // runs past the end of the spec. "hello" fails at its third byte: 'h' is field 13 as a varint,
  // 'e' its value, and 'l' (0x6c) an end-group key. The five bytes ff ff ff ff 7f hold 35 bits,
  // 2^35 - 1, more than a 32-bit key allows.
  const Case cases[] = {
      {"job_id not UTF-8", [] { return hex("0a03 0a01ff"); }, as_assignment,
       "JobSpec.job_id: JobAssignment.spec: invalid string value: data is not UTF-8 encoded"},
      {"inside an envelope", [] { return hex("1205 0a03 0a01ff"); }, as_envelope,
       "JobSpec.job_id: JobAssignment.spec: Envelope.payload: invalid string value: data is not UTF-8 encoded"},
      {"gpu name", [] { return hex("0a05 1203 0a01 ff"); }, as_envelope,
       "GpuInfo.name: WorkerCapabilities.gpus: Envelope.payload: invalid string value: data is not UTF-8 encoded"},
      {"gpu name past the end", [] { return hex("0a04 1202 0a05"); }, as_envelope,
       "GpuInfo.name: WorkerCapabilities.gpus: Envelope.payload: buffer underflow"},
      {"code bytes past the end", [] { return hex("0a02 4a05"); }, as_assignment,
       "JobSpec.code_bytes: JobAssignment.spec: buffer underflow"},
      {"spec as varint", [] { return hex("0801"); }, as_assignment,
       "JobAssignment.spec: invalid wire type: Varint (expected LengthDelimited)"},
      {"accepted as fixed64", [] { return hex("110000000000000000"); }, as_ack,
       "JobAck.accepted: invalid wire type: SixtyFourBit (expected Varint)"},
      {"spec overruns", [] { return hex("0a01 1880 01"); }, as_assignment, "JobAssignment.spec: delimited length exceeded"},
      {"plain text", [] { return ascii("hello"); }, as_ack, "unexpected end group tag"},
      {"lone end group", [] { return hex("64"); }, as_envelope, "unexpected end group tag"},
      {"key too large", [] { return hex("ffffffff7f"); }, as_ack, "invalid key value: 34359738367"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.make()), std::string("failed to decode Protobuf message: ") + c.expected) << c.name;
  }
}

// Checks both directions for each random value: our bytes must equal libprotobuf's, libprotobuf
// must read ours back to the same value, and our decoder must do the same with its bytes. A failed
// ASSERT ends only this call, so the other message types are still checked.
template <class Ours, class Ref>
void cross_check(std::uint64_t seed) {
  vktest::Random rnd(seed);
  for (int i = 0; i < 150; ++i) {
    Ours ours;
    rnd.fill(ours);
    Bytes encoded = vp::encode(ours);
    ASSERT_EQ(encoded.size(), vp::encoded_length(ours));
    Ref ref;
    vktest::to_reference(ours, ref);
    std::string ref_bytes = ref.SerializeAsString();
    ASSERT_EQ(encoded, Bytes(ref_bytes.begin(), ref_bytes.end())) << ref.DebugString();
    Ref parsed;
    ASSERT_TRUE(parsed.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    Ours back;
    vktest::from_reference(parsed, back);
    EXPECT_EQ(back, ours);
    auto decoded = vp::decode<Ours>(Bytes(ref_bytes.begin(), ref_bytes.end()));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, ours);
  }
}

// Each type has its own fixed seed. A message that is not listed here gets no comparison with
// libprotobuf.
TEST(Messages, EveryMessageMatchesLibprotobuf) {
  cross_check<GpuInfo, vmref::GpuInfo>(1);
  cross_check<CpuInfo, vmref::CpuInfo>(2);
  cross_check<WorkerCapabilities, vmref::WorkerCapabilities>(3);
  cross_check<JobSpec, vmref::JobSpec>(4);
  cross_check<JobAssignment, vmref::JobAssignment>(5);
  cross_check<JobAccepted, vmref::JobAccepted>(6);
  cross_check<JobRejected, vmref::JobRejected>(7);
  cross_check<LogLine, vmref::LogLine>(8);
  cross_check<TransferChunk, vmref::TransferChunk>(9);
  cross_check<TransferAck, vmref::TransferAck>(10);
  cross_check<JobCompleted, vmref::JobCompleted>(11);
  cross_check<HeartBeat, vmref::HeartBeat>(12);
  cross_check<RegisterWorker, vmref::RegisterWorker>(13);
  cross_check<RegisterWorkerAck, vmref::RegisterWorkerAck>(14);
  cross_check<JobAck, vmref::JobAck>(15);
  cross_check<Envelope, vmref::Envelope>(16);
}

TEST(Messages, DebugRendering) {
  JobSpec spec;
  spec.job_id = "j1";
  spec.required_backend = GpuBackend::Metal;
  spec.code_bytes = {112, 10};
  // Unlike the wire format, the debug text shows fields that hold their default. Bytes appear as a
  // list of decimal numbers and an optional message as Some or None.
  EXPECT_EQ(vp::debug_string(JobAssignment{spec, "m"}),
            "JobAssignment { spec: Some(JobSpec { job_id: \"j1\", hirer_id: \"\", max_duration_secs: 0, "
            "memory_limit_mb: 0, cpu_limit_percent: 0, required_backend: Metal, image_hash: \"\", "
            "image_size_bytes: 0, code_bytes: [112, 10], requirements_bytes: [] }), master_peer_id: \"m\" }");
  EXPECT_EQ(vp::debug_string(JobAssignment{}), "JobAssignment { spec: None, master_peer_id: \"\" }");
  EXPECT_EQ(fmt::format("{}", Envelope{}.payload), "None");
  // The name appears twice on purpose: first for the chosen member, then for the message it holds.
  EXPECT_EQ(fmt::format("{}", Envelope{RegisterWorkerAck{true, "", "u1"}}.payload),
            "Some(RegisterWorkerAck(RegisterWorkerAck { success: true, error: \"\", user_id: \"u1\" }))");
  EXPECT_EQ(fmt::format("{}", Envelope{HeartBeat{"p", 99.5f, true, 2}}),
            "Envelope { payload: Some(HeartBeat(HeartBeat { peer_id: \"p\", uptime_percent: 99.5, is_busy: true, "
            "jobs_completed: 2 })) }");
  EXPECT_EQ(fmt::format("{}", LogLine{"j", -5, LogLevel::Stderr, "x"}),
            "LogLine { job_id: \"j\", timestamp_ms: -5, level: Stderr, message: \"x\" }");
}

TEST(Messages, TokenNeverRendered) {
  RegisterWorker r{"peer", "eyJ.secret.token", WorkerCapabilities{}};
  r.capabilities->gpus.push_back(GpuInfo{"M2", 0, GpuBackend::Metal});
  std::string direct = vp::debug_string(r);
  std::string in_envelope = fmt::format("{}", Envelope{r}.payload);
  // Three ways of printing are covered: the debug string, the payload of an envelope and direct
  // formatting. Requiring the <redacted> marker as well means that dropping the field from the
  // output altogether would also fail.
  for (const auto& s : {direct, in_envelope, fmt::format("{}", r)}) {
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    EXPECT_NE(s.find("jwt_token: <redacted>"), std::string::npos) << s;
  }
  EXPECT_NE(direct.find("gpus: [GpuInfo { name: \"M2\", vram_mb: 0, backend: Metal }]"), std::string::npos) << direct;
  // The token still travels on the wire.
  Bytes e = vp::encode(r);
  EXPECT_NE(std::search(e.begin(), e.end(), r.jwt_token.begin(), r.jwt_token.end()), e.end());
}

}  // namespace
