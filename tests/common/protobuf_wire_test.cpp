// The declarative protobuf layer on a message with every supported field shape, checked
// byte for byte against libprotobuf and on hand-made malformed inputs.
#include "common/protobuf/message.hpp"
#include "reference_bridge.hpp"
#include "wire_sample.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sample {

using Bytes = std::vector<std::uint8_t>;
// The negative number is there for its wire form: it is sign-extended to 64 bits and takes ten
// bytes.
enum class Color : std::int32_t { Red = 0, Green = 1, Blue = 2, Negative = -5 };
// An empty result marks a number without a name; debug_string then prints the number itself, as
// DebugRendering checks with 9.
constexpr std::string_view protobuf_enum_name(Color c) {
  switch (c) {
    case Color::Red: return "Red";
    case Color::Green: return "Green";
    case Color::Blue: return "Blue";
    case Color::Negative: return "Negative";
  }
  return "";
}

// Optional members keep "absent" apart from "zero" or "empty", which the merge and presence tests
// rely on.
struct Inner {
  std::optional<std::string> text;
  std::optional<std::uint64_t> n;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The std::type_identity argument is just a tag: it selects the overload for Inner without
// building one, and lets argument-dependent lookup find the function in this namespace.
constexpr auto protobuf_descriptor(std::type_identity<Inner>) {
  using namespace vellumark::protobuf;
  return message<Inner>("Inner", field(1, "text", &Inner::text), field(2, "n", &Inner::n));
}

// The member type sets the cardinality: std::optional is a field with presence, std::vector a
// repeated field, and std::variant a oneof. Bytes is the exception among vectors, being one bytes
// value, so std::vector<Bytes> is the repeated form.
struct Sample {
  std::optional<std::uint64_t> u64;
  std::optional<std::uint32_t> u32;
  std::optional<std::int64_t> i64;
  std::optional<std::int32_t> i32;
  std::optional<bool> flag;
  std::optional<Color> color;
  std::optional<std::uint64_t> f64;
  std::optional<std::uint32_t> f32;
  std::optional<std::int64_t> sf64;
  std::optional<std::int32_t> sf32;
  std::optional<float> fl;
  std::optional<double> db;
  std::optional<std::string> str;
  std::optional<Bytes> raw;
  std::optional<Inner> inner;
  std::vector<std::uint64_t> r_u64;
  std::vector<std::uint32_t> r_packed;
  std::vector<std::string> r_str;
  std::vector<Bytes> r_bytes;
  std::vector<Inner> r_inner;
  // std::monostate has to come first: it stands for "nothing set", and the bridge maps alternative
  // i to field number i - 1 of the oneof's list.
  std::variant<std::monostate, std::string, Inner, std::uint64_t> choice;
  // Not optional and declared required, so it is written even when empty. That is why c2 01 00
  // ends the expected encodings of Sample below.
  Bytes req;
  std::vector<std::uint32_t> r_fixed;
  std::vector<std::int32_t> r_i32;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<Sample>) {
  using namespace vellumark::protobuf;
  // Numbers and types must agree with the generated wiresample::Sample, since the bridge looks
  // fields up by number. Integers without a kind go out as varints; the Fixed and Sfixed kinds
  // choose 4 or 8 raw bytes for the same C++ types. In the oneof, 21 is the string, 22 the Inner
  // and 23 the integer. Only r_packed and r_fixed are written packed.
  return message<Sample>("Sample", field(1, "u64", &Sample::u64), field(2, "u32", &Sample::u32),
                         field(3, "i64", &Sample::i64), field(4, "i32", &Sample::i32), field(5, "flag", &Sample::flag),
                         field(6, "color", &Sample::color), field<kind::Fixed64>(7, "f64", &Sample::f64),
                         field<kind::Fixed32>(8, "f32", &Sample::f32), field<kind::Sfixed64>(9, "sf64", &Sample::sf64),
                         field<kind::Sfixed32>(10, "sf32", &Sample::sf32), field(11, "fl", &Sample::fl),
                         field(12, "db", &Sample::db), field(13, "str", &Sample::str), field(14, "raw", &Sample::raw),
                         field(15, "inner", &Sample::inner), field(16, "r_u64", &Sample::r_u64),
                         field(17, "r_packed", &Sample::r_packed).packed(), field(18, "r_str", &Sample::r_str),
                         field(19, "r_bytes", &Sample::r_bytes), field(20, "r_inner", &Sample::r_inner),
                         oneof("choice", &Sample::choice, {21, 22, 23}), field(24, "req", &Sample::req).required(),
                         field<kind::Fixed32>(25, "r_fixed", &Sample::r_fixed).packed(),
                         field(26, "r_i32", &Sample::r_i32));
}

// A message with a secret and a plain sub-message member, for rendering checks.
struct Login {
  std::string user;
  std::string password;
  Inner extra;
};
constexpr auto protobuf_descriptor(std::type_identity<Login>) {
  using namespace vellumark::protobuf;
  // secret() affects rendering alone: debug_string prints a placeholder, while encode still writes
  // the value.
  return message<Login>("Login", field(1, "user", &Login::user), field(2, "password", &Login::password).secret(),
                        field(3, "extra", &Login::extra));
}

}  // namespace sample

namespace {

namespace vp = vellumark::protobuf;
using sample::Sample;
using Bytes = std::vector<std::uint8_t>;

// Spaces may stand between bytes to group them, but not inside a byte nor at the end of the
// string, because the skip loop expects a digit after them.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes from_string(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Three comparisons per message: our bytes against libprotobuf's, libprotobuf's reading of our
// bytes against the original, and our reading of its bytes against the original. An error made
// alike by our encoder and decoder would pass a plain round trip but not this.
TEST(ProtobufWire, RandomMessagesMatchLibprotobufInBothDirections) {
  vktest::Random rnd(1234);
  for (int i = 0; i < 400; ++i) {
    Sample ours;
    rnd.fill(ours);
    Bytes encoded = vp::encode(ours);
    // Checks the separately computed length against the bytes really written.
    ASSERT_EQ(encoded.size(), vp::encoded_length(ours));

    wiresample::Sample ref;
    vktest::to_reference(ours, ref);
    std::string ref_bytes;
    ASSERT_TRUE(ref.SerializeToString(&ref_bytes));
    // Stops at the first mismatch and prints the message, as later rounds would add little.
    ASSERT_EQ(encoded, from_string(ref_bytes)) << ref.DebugString();

    wiresample::Sample parsed;
    ASSERT_TRUE(parsed.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    // Must start empty, because from_reference appends to repeated members and leaves absent
    // optionals as they are.
    Sample back;
    vktest::from_reference(parsed, back);
    EXPECT_EQ(back, ours);

    auto decoded = vp::decode<Sample>(from_string(ref_bytes));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, ours);
  }
}

TEST(ProtobufWire, RepeatedNumbersDecodeWhetherPackedOrNot) {
  // Field 16 (declared unpacked) sent packed, field 17 (declared packed) sent unpacked.
  auto m = vp::decode<Sample>(hex("8201 03 01 ac02  8801 05 8801 06  c201 00"));
  ASSERT_TRUE(m) << m.error().message();
  // Key 82 01 is 16 * 8 + 2, a length-delimited field 16. Its 3 bytes hold 01 and ac 02, where ac
  // 02 is 0x2c + 2 * 128 = 300.
  EXPECT_EQ(m->r_u64, (std::vector<std::uint64_t>{1, 300}));
  // Key 88 01 is 17 * 8 + 0, sent twice with one varint each; both values are collected in order.
  EXPECT_EQ(m->r_packed, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(m->req.empty());
}

TEST(ProtobufWire, ExplicitPresenceWritesZeroValues) {
  // Presence, not value, decides what is written: the three members set below appear although they
  // hold zero or empty values, and the unset ones add no bytes.
  Sample s;
  s.u64 = 0;
  s.flag = false;
  s.str = "";
  // 08 00 | 28 00 | 6a 00 | required bytes c2 01 00
  EXPECT_EQ(vp::encode(s), hex("0800 2800 6a00 c20100"));
}

TEST(ProtobufWire, NegativeInt32AndEnumTakeTenBytesAndComeBack) {
  Sample s;
  s.i32 = -1;
  s.color = sample::Color::Negative;
  Bytes e = vp::encode(s);
  // Sign extension gives 64 bits, which at 7 bits a byte need ten bytes. For -1 that is nine times
  // ff and then 01; for -5 the low seven bits are 0x7b, which with the continuation bit make fb.
  EXPECT_EQ(e, hex("20ffffffffffffffffff01 30fbffffffffffffffff01 c20100"));
  auto back = vp::decode<Sample>(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->i32, -1);
  EXPECT_EQ(back->color, sample::Color::Negative);
}

TEST(ProtobufWire, MergeSemantics) {
  // inner twice: text from the first, n from the second; u64 twice: last wins;
  // the oneof first holds c_inner {n: 1}, then c_inner {text: "x"} merges, then c_num replaces.
  auto m = vp::decode<Sample>(hex("7a03 0a0161  7a02 1007  0801 0802  b20102 1001  b20103 0a0178"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->u64, 2u);
  // The two payloads are 0a 01 61 (text "a") and 10 07 (n = 7). Merging field by field keeps both,
  // where replacing the whole sub-message would lose the text.
  EXPECT_EQ(m->inner, (sample::Inner{"a", 7}));
  EXPECT_EQ(m->choice, (decltype(Sample::choice){sample::Inner{"x", 1}}));
  auto replaced = vp::decode<Sample>(hex("b20102 1001  b801 09"));
  ASSERT_TRUE(replaced);
  // Field 23 is another member of the same oneof, so the Inner from field 22 is dropped rather
  // than merged.
  EXPECT_EQ(replaced->choice, (decltype(Sample::choice){std::uint64_t{9}}));
}

TEST(ProtobufWire, UnknownEnumNumberIsKept) {
  auto m = vp::decode<Sample>(hex("3007"));
  ASSERT_TRUE(m);
  // 7 has no enumerator in Color, yet it is stored as it came, so that encoding again doesn't lose
  // it.
  EXPECT_EQ(static_cast<int>(*m->color), 7);
  // The input had no field 24, and decoding succeeded all the same; the encoder adds the empty
  // required field.
  EXPECT_EQ(vp::encode(*m), hex("3007 c20100"));
}

TEST(ProtobufWire, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // fields 30..35 unknown: varint, fixed64, bytes, group holding fields, fixed32.
  auto m = vp::decode<Sample>(
      hex("f001 96 01  f901 0102030405060708  8202 02 abcd  8b02 0801 1200 8c02  9502 01020304  0805"));
  ASSERT_TRUE(m) << m.error().message();
  // u64 comes last in the input, so it is read correctly only if each unknown field was skipped by
  // its exact length. The group (8b 02 to 8c 02) holds fields numbered 1 and 2, which must not
  // leak into the message: its 08 01 would otherwise set u64.
  EXPECT_EQ(m->u64, 5u);
}

// f3 01 opens a group with number 30 and f4 01 closes it, so depth 2 gives f301 f301 f401 f401.
std::string nested_groups(int depth) {
  std::string h;
  for (int i = 0; i < depth; ++i) h += "f301";
  for (int i = 0; i < depth; ++i) h += "f401";
  return h;
}

// The input is hex text, and the expected text leaves out the prefix that the loop adds to all
// cases.
struct ErrorCase {
  const char* name;
  std::string input;
  const char* expected;
};

TEST(ProtobufWire, DecodeErrorTexts) {
  // A failure in the key itself names no field, as none is known yet; later failures name the
  // message and field, with the inner one first when nested. Two traces: 80 80 80 80 10 is 16 <<
  // 28 = 4294967296, one past the 32-bit range. In 7a 02 10 81 01 the sub-message has 2 bytes, but
  // the varint 81 01 runs on into a third.
  const ErrorCase cases[] = {
      {"cut key", "80", "invalid varint"},
      {"eleven-byte varint", "08ffffffffffffffffffffff01", "Sample.u64: invalid varint"},
      {"eleven-byte key", "ffffffffffffffffffffff01", "invalid varint"},
      {"key past 32 bits", "8080808010", "invalid key value: 4294967296"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"field zero", "0200", "invalid tag value: 0"},
      {"varint field sent as bytes", "0a00", "Sample.u64: invalid wire type: LengthDelimited (expected Varint)"},
      {"bytes field sent as fixed32", "6d00000000", "Sample.str: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"double sent as fixed32", "6500000000", "Sample.db: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"not UTF-8", "6a01ff", "Sample.str: invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8", "6a02c0af", "Sample.str: invalid string value: data is not UTF-8 encoded"},
      {"length past the end", "6a0561", "Sample.str: buffer underflow"},
      {"cut length", "6a", "Sample.str: invalid varint"},
      {"cut fixed64", "39010203", "Sample.f64: buffer underflow"},
      {"nested not UTF-8", "7a030a01ff", "Inner.text: Sample.inner: invalid string value: data is not UTF-8 encoded"},
      {"nested field overruns", "7a02108101", "Sample.inner: delimited length exceeded"},
      {"nested length past the end", "7a09", "Sample.inner: buffer underflow"},
      {"repeated element not UTF-8", "a201030a01ff", "Inner.text: Sample.r_inner: invalid string value: data is not UTF-8 encoded"},
      {"packed overrun", "8a01018101", "Sample.r_packed: delimited length exceeded"},
      {"oneof wrong wire type", "b00100", "Sample.choice: invalid wire type: Varint (expected LengthDelimited)"},
      {"oneof member not UTF-8", "aa0101ff", "Sample.choice: invalid string value: data is not UTF-8 encoded"},
      {"stray end group", "f401", "unexpected end group tag"},
      {"mismatched end group", "f3010c", "unexpected end group tag"},
      {"unterminated group", "f3010801", "invalid varint"},
      {"unknown bytes past the end", "f20105", "buffer underflow"},
      {"groups nested 101 deep", nested_groups(101), "recursion limit reached"},
  };
  for (const auto& c : cases) {
    auto r = vp::decode<Sample>(hex(c.input));
    // An assertion rather than an expectation, because error() is read next and needs a failed
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), std::string("failed to decode Protobuf message: ") + c.expected) << c.name;
  }
  // With the 101-deep case above, this fixes the limit from both sides.
  EXPECT_TRUE(vp::decode<Sample>(hex(nested_groups(100)))) << "100 nested groups fit the budget";
}

TEST(ProtobufWire, DebugRendering) {
  Sample s;
  s.u64 = 5;
  s.color = sample::Color::Blue;
  s.str = "a\"b\n";
  s.raw = Bytes{1, 255};
  s.inner = sample::Inner{std::nullopt, 3};
  s.r_u64 = {1, 2};
  s.choice = sample::Inner{"x", std::nullopt};
  s.fl = 50.0f;
  std::string d = vp::debug_string(s);
  // Members come in descriptor order. Optionals show Some or None, bytes print as decimal numbers,
  // quotes and newlines are escaped, and a oneof wraps its value in the name of the alternative
  // held.
  EXPECT_EQ(d,
            "Sample { u64: Some(5), u32: None, i64: None, i32: None, flag: None, color: Some(Blue), f64: None, "
            "f32: None, sf64: None, sf32: None, fl: Some(50.0), db: None, str: Some(\"a\\\"b\\n\"), raw: Some([1, 255]), "
            "inner: Some(Inner { text: None, n: Some(3) }), r_u64: [1, 2], r_packed: [], r_str: [], r_bytes: [], "
            "r_inner: [], choice: Some(Inner(Inner { text: Some(\"x\"), n: None })), req: [], r_fixed: [], r_i32: [] }");
  // Without a name for 9, the rendering falls back to the number.
  s.color = static_cast<sample::Color>(9);
  EXPECT_NE(vp::debug_string(s).find("color: Some(9)"), std::string::npos);

  sample::Login login{"ann", "hunter2", {}};
  std::string l = vp::debug_string(login);
  EXPECT_EQ(l, "Login { user: \"ann\", password: <redacted>, extra: Inner { text: None, n: None } }");
  // A plain sub-message member is always written, even when empty.
  EXPECT_EQ(vp::encode(login), hex("0a03616e6e 120768756e74657232 1a00"));
}

TEST(ProtobufWire, EncodeAppendsToExistingBytes) {
  Sample s;
  s.u64 = 1;
  // The byte already in the buffer must survive in front, so encode_to may not clear its output.
  Bytes out{0xAA};
  vp::encode_to(s, out);
  EXPECT_EQ(out, hex("aa 0801 c20100"));
}

}  // namespace

namespace {
TEST(ProtobufWire, DelimitedEncodingPrefixesTheLength) {
  sample::Inner in{std::string(200, 'a'), std::nullopt};
  Bytes out;
  vellumark::protobuf::encode_delimited_to(in, out);
  // The text field is 0a, a two-byte length c8 01 for 200, and 200 letters: 203 bytes. 203 is over
  // 127, so the prefix takes two bytes as well, a case that a short string would miss.
  ASSERT_EQ(out.size(), 2u + 3u + 200u);
  EXPECT_EQ(out[0], 0xCB);  // 203 = 0xCB 0x01
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), vellumark::protobuf::encode(in));
}
}  // namespace
