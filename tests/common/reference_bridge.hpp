// Test helpers: copy our messages into libprotobuf messages and back through libprotobuf's
// reflection (field by field number), and fill messages with random field values. Both walk
// our field tables, so they work for every declared message without per-message code.
#pragma once

#include "common/protobuf/message.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vktest {

namespace gpb = google::protobuf;
namespace vp = vellumark::protobuf;

// Declared ahead because put calls it for sub-messages. The arguments' types belong to other
// namespaces, so argument-dependent lookup would not find a definition placed further down.
template <vp::Described T>
void to_reference(const T& ours, gpb::Message& theirs);
// Needed ahead of take for the same reason.
template <vp::Described T>
void from_reference(const gpb::Message& theirs, T& ours);

// Adds an element if the field is repeated and sets the value otherwise, so callers pass repeated
// members one element at a time. The C++ type of v picks the reflection accessor and has to match
// the type of the field, since libprotobuf aborts on a mismatch. Whether a number goes out as
// varint or fixed width is settled by fd alone.
template <class V>
void put(gpb::Message& m, const gpb::FieldDescriptor* fd, const V& v) {
  const gpb::Reflection* r = m.GetReflection();
  bool rep = fd->is_repeated();
  if constexpr (std::is_same_v<V, std::uint64_t>) {
    rep ? r->AddUInt64(&m, fd, v) : r->SetUInt64(&m, fd, v);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    rep ? r->AddUInt32(&m, fd, v) : r->SetUInt32(&m, fd, v);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    rep ? r->AddInt64(&m, fd, v) : r->SetInt64(&m, fd, v);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    rep ? r->AddInt32(&m, fd, v) : r->SetInt32(&m, fd, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    rep ? r->AddBool(&m, fd, v) : r->SetBool(&m, fd, v);
  } else if constexpr (std::is_same_v<V, float>) {
    rep ? r->AddFloat(&m, fd, v) : r->SetFloat(&m, fd, v);
  } else if constexpr (std::is_same_v<V, double>) {
    rep ? r->AddDouble(&m, fd, v) : r->SetDouble(&m, fd, v);
  } else if constexpr (std::is_enum_v<V>) {
    // Passed as a plain number, so the generated enum type isn't needed here.
    int n = static_cast<int>(v);
    rep ? r->AddEnumValue(&m, fd, n) : r->SetEnumValue(&m, fd, n);
  } else if constexpr (std::is_same_v<V, std::string>) {
    rep ? r->AddString(&m, fd, v) : r->SetString(&m, fd, v);
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    // libprotobuf keeps bytes fields in std::string, hence the copy.
    std::string s(v.begin(), v.end());
    rep ? r->AddString(&m, fd, s) : r->SetString(&m, fd, s);
  } else {
    // Turns a member type that no branch covers into a compile error.
    static_assert(vp::Described<V>);
    // Fetching the mutable sub-message already marks it present, so an empty one still goes on the
    // wire, with length 0.
    gpb::Message* sub = rep ? r->AddMessage(&m, fd) : r->MutableMessage(&m, fd);
    to_reference(v, *sub);
  }
}

// Singular value when index < 0, element `index` of a repeated field otherwise.
template <class V>
V take(const gpb::Message& m, const gpb::FieldDescriptor* fd, int index) {
  const gpb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  if constexpr (std::is_same_v<V, std::uint64_t>) {
    return rep ? r->GetRepeatedUInt64(m, fd, index) : r->GetUInt64(m, fd);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return rep ? r->GetRepeatedUInt32(m, fd, index) : r->GetUInt32(m, fd);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd);
  } else if constexpr (std::is_same_v<V, bool>) {
    return rep ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd);
  } else if constexpr (std::is_same_v<V, float>) {
    return rep ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd);
  } else if constexpr (std::is_same_v<V, double>) {
    return rep ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd);
  } else if constexpr (std::is_enum_v<V>) {
    // The cast keeps numbers that have no enumerator.
    return static_cast<V>(rep ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return rep ? r->GetRepeatedString(m, fd, index) : r->GetString(m, fd);
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    std::string s = rep ? r->GetRepeatedString(m, fd, index) : r->GetString(m, fd);
    return V(s.begin(), s.end());
  } else {
    // Starts from an empty value, since from_reference only fills in what is present.
    V out{};
    from_reference(rep ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd), out);
    return out;
  }
}

template <class Msg, class Member, class K, vp::Cardinality C>
void field_to(const vp::Field<Msg, Member, K, C>& f, const Msg& ours, gpb::Message& theirs) {
  // Fields are matched by number, so names may differ on the two sides. The lookup returns null
  // for an unknown number and the result is used unchecked, so each number in our table must exist
  // in the reference message.
  const gpb::FieldDescriptor* fd = theirs.GetDescriptor()->FindFieldByNumber(static_cast<int>(f.number));
  const Member& v = ours.*f.member;
  if constexpr (C == vp::Cardinality::Singular) {
    // A default value is left out unless the field is marked as always written, so that
    // libprotobuf doesn't record presence for something our encoder omits.
    if (f.always || !K::is_default(v)) put(theirs, fd, v);
  } else if constexpr (C == vp::Cardinality::Optional) {
    // Here presence decides: an optional holding zero is copied too.
    if (v) put(theirs, fd, *v);
  } else {
    for (const auto& e : v) put(theirs, fd, e);
  }
}

template <class Msg, class Variant>
void field_to(const vp::OneofField<Msg, Variant>& f, const Msg& ours, gpb::Message& theirs) {
  const Variant& v = ours.*f.member;
  std::visit(
      [&]<class A>(const A& alt) {
        // An empty oneof copies nothing. This test also keeps index 0 away from the subtraction
        // below: numbers has no entry for monostate, so Inner at index 2 uses numbers[1], which is
        // 22 in Sample.
        if constexpr (!std::is_same_v<A, std::monostate>) {
          put(theirs, theirs.GetDescriptor()->FindFieldByNumber(static_cast<int>(f.numbers[v.index() - 1])), alt);
        }
      },
      v);
}

template <class Msg, class Member, class K, vp::Cardinality C>
void field_from(const vp::Field<Msg, Member, K, C>& f, const gpb::Message& theirs, Msg& ours) {
  const gpb::FieldDescriptor* fd = theirs.GetDescriptor()->FindFieldByNumber(static_cast<int>(f.number));
  Member& v = ours.*f.member;
  const gpb::Reflection* r = theirs.GetReflection();
  if constexpr (C == vp::Cardinality::Singular) {
    // Read without a presence check: for an absent field the getter returns its default, which
    // overwrites v.
    v = take<Member>(theirs, fd, -1);
  } else if constexpr (C == vp::Cardinality::Optional) {
    // An absent field leaves v untouched, so the target must start out empty.
    if (r->HasField(theirs, fd)) v = take<typename Member::value_type>(theirs, fd, -1);
  } else {
    // Appends in wire order and doesn't clear first, which again needs an empty target.
    for (int i = 0; i < r->FieldSize(theirs, fd); ++i) v.push_back(take<typename Member::value_type>(theirs, fd, i));
  }
}

template <class Msg, class Variant>
void field_from(const vp::OneofField<Msg, Variant>& f, const gpb::Message& theirs, Msg& ours) {
  Variant& v = ours.*f.member;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto* fd = theirs.GetDescriptor()->FindFieldByNumber(static_cast<int>(f.numbers[I]));
          // libprotobuf holds at most one member of a oneof, so at most one step emplaces; with
          // none set, v keeps its value.
          if (theirs.GetReflection()->HasField(theirs, fd)) {
            v.template emplace<I + 1>(take<std::variant_alternative_t<I + 1, Variant>>(theirs, fd, -1));
          }
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<Variant> - 1>{});
}

template <vp::Described T>
void to_reference(const T& ours, gpb::Message& theirs) {
  // Walks the field table in declared order, and overload resolution picks the plain or the oneof
  // version of field_to for each entry.
  std::apply([&](const auto&... f) { (field_to(f, ours, theirs), ...); }, vp::descriptor_of<T>.fields);
}

template <vp::Described T>
void from_reference(const gpb::Message& theirs, T& ours) {
  // The same walk in the other direction; field_from expects a freshly made target.
  std::apply([&](const auto&... f) { (field_from(f, theirs, ours), ...); }, vp::descriptor_of<T>.fields);
}

// ---- random values ----------------------------------------------------------------------------

class Random {
 public:
  // The sequence of std::mt19937_64 is fixed by the standard, so a seed gives the same engine
  // output on each platform.
  explicit Random(std::uint64_t seed) : rng_(seed) {}

  // Draws the bit width first, from 0 to 64, so that short and long varints both come up; plain
  // 64-bit draws would nearly all be long. Width 7, for example, shifts by 57 and leaves a value
  // below 128, one byte on the wire. Width 0 is handled apart because shifting by 64 is undefined.
  std::uint64_t bits() {
    unsigned width = static_cast<unsigned>(rng_() % 65);
    return width == 0 ? 0 : rng_() >> (64 - width);
  }
  bool coin() { return rng_() & 1; }
  // n must not be 0, as it is the divisor; the result lies between 0 and n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  template <class V>
  V value() {
    // Tested before the integral branch because bool is integral too, and casting bits() to bool
    // would give true almost each time.
    if constexpr (std::is_same_v<V, bool>) {
      return coin();
    } else if constexpr (std::is_integral_v<V>) {
      // Narrower types keep the low bits, so signed ones come out negative as well.
      return static_cast<V>(bits());
    } else if constexpr (std::is_floating_point_v<V>) {
      // Whole numbers from -1000000 to 1000000, divided by 8 below. They fit the 24-bit precision
      // of float and a division by 8 is exact, so the values compare equal after a round trip, and
      // NaN, which equals nothing, can't occur.
      auto n = static_cast<std::int32_t>(bits() % 2000001) - 1000000;
      return n == 0 ? V(0) : static_cast<V>(n) / V(8);
    } else if constexpr (std::is_enum_v<V>) {
      // Yields the numbers 0 to 2, so an enum used here needs those values; others, such as
      // Color::Negative, have tests of their own.
      return static_cast<V>(below(3));
    } else if constexpr (std::is_same_v<V, std::string>) {
      // The pieces are whole UTF-8 characters of one to four bytes, so joining them stays valid
      // UTF-8, which our decoder demands of strings. Quote, newline and backslash are among them.
      static const char* pieces[] = {"a", "Z", "0", " ", "\n", "\"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\"};
      std::string s;
      std::size_t n = below(12);
      for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
      return s;
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
      std::vector<std::uint8_t> b(below(24));
      for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
      return b;
    } else {
      V m{};
      // Recurses through fill, so sub-messages get random members of their own.
      fill(m);
      return m;
    }
  }

  template <vp::Described T>
  void fill(T& m) {
    std::apply([&](const auto&... f) { (fill_field(f, m), ...); }, vp::descriptor_of<T>.fields);
  }

 private:
  template <class Msg, class Member, class K, vp::Cardinality C>
  void fill_field(const vp::Field<Msg, Member, K, C>&f, Msg& m) {
    Member& v = m.*f.member;
    if constexpr (C == vp::Cardinality::Singular) {
      // Members marked as always written get a value regardless of the coin; others may keep what
      // they held, so fill is meant for a fresh message.
      if (coin() || f.always) v = value<Member>();
    } else if constexpr (C == vp::Cardinality::Optional) {
      if (coin()) v = value<typename Member::value_type>();
    } else {
      // Zero to three elements, so empty lists are covered too.
      std::size_t n = below(4);
      for (std::size_t i = 0; i < n; ++i) v.push_back(value<typename Member::value_type>());
    }
  }

  template <class Msg, class Variant>
  void fill_field(const vp::OneofField<Msg, Variant>& f, Msg& m) {
    Variant& v = m.*f.member;
    // 0 picks monostate and leaves the oneof as it was; k emplaces alternative k through the one
    // matching step of the fold below.
    std::size_t pick = below(std::variant_size_v<Variant>);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((pick == I + 1 ? void(v.template emplace<I + 1>(value<std::variant_alternative_t<I + 1, Variant>>())) : void()),
       ...);
    }(std::make_index_sequence<std::variant_size_v<Variant> - 1>{});
  }

  // All draws share this engine, so adding a field or an extra draw changes each value that comes
  // after it for the same seed.
  std::mt19937_64 rng_;
};

}  // namespace vktest
