// Runs the multiaddr project's own test cases (data/multiaddr-test-cases.feature) as a table.
// Scenarios whose protocols this stack does not know are skipped visibly.
#include "common/varint.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vellumark::libp2p::multiaddr {
namespace {

// One scenario of the feature file. An optional left empty means the scenario does not state that
// expectation, so it is not checked.
struct Scenario {
  std::string name;
  std::string given;  // text form, or packed form starting with 0x
  std::optional<std::string> packed;
  std::optional<std::size_t> packed_size;
  std::optional<std::string> string_form;
  std::optional<std::size_t> string_size;
  // One map per table row, from column heading to cell, in the order of the address's components.
  std::vector<std::map<std::string, std::string>> components;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter,
// instead of dumping the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name << ": " << s.given; }

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r");
  auto e = s.find_last_not_of(" \t\r");
  // A string of nothing but blanks has no first character to keep, and substr() with npos as its
  // start would throw, so that case is answered separately.
  return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
}

std::vector<std::string> table_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream ss(trim(line));
  std::string cell;
  // For "| a | b |" this first read takes the empty text before the bar, and the loop then yields
  // "a" and "b". The closing bar adds no extra cell because nothing follows it, while an empty
  // cell between two bars is kept as an empty string.
  std::getline(ss, cell, '|');  // text before the first '|'
  while (std::getline(ss, cell, '|')) cells.push_back(trim(cell));
  return cells;
}

bool after(const std::string& line, const std::string& prefix, std::string& rest) {
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a prefix test. On a mismatch rest is left untouched.
  if (line.rfind(prefix, 0) != 0) return false;
  rest = trim(line.substr(prefix.size()));
  return true;
}

// std::stoul stops at the first character that is not a digit, so "9 bytes" would give 9. Text
// without a leading number throws.
std::size_t leading_number(const std::string& s) { return std::stoul(s); }

// Reads line by line and applies what it recognises to the latest scenario, ignoring other lines.
// A file that cannot be opened gives an empty list and not an error.
std::vector<Scenario> load_scenarios() {
  std::ifstream in(VK_MULTIADDR_FEATURE_FILE);
  std::vector<Scenario> out;
  std::vector<std::string> header;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw), rest;
    if (line.empty()) continue;
    if (after(line, "Scenario:", rest)) {
      out.emplace_back();
      out.back().name = rest;
      // The first table line after a Scenario line is taken as the headings, so the previous
      // scenario's headings must be forgotten here.
      header.clear();
      continue;
    }
    if (out.empty()) continue;
    Scenario& s = out.back();
    if (after(line, "Given the multiaddr", rest)) {
      s.given = rest;
    } else if (after(line, "Then the packed form is", rest) || after(line, "And the packed form is", rest)) {
      s.packed = rest;
    } else if (after(line, "Then the packed size is", rest) || after(line, "And the packed size is", rest)) {
      s.packed_size = leading_number(rest);
    } else if (after(line, "Then the string form is", rest) || after(line, "And the string form is", rest)) {
      s.string_form = rest;
    } else if (after(line, "Then the string size is", rest) || after(line, "And the string size is", rest)) {
      s.string_size = leading_number(rest);
    } else if (line.front() == '|') {
      auto cells = table_cells(line);
      if (header.empty()) {
        header = cells;
      } else {
        std::map<std::string, std::string> row;
        // Stops at the shorter of the two, so a row with too few cells lacks the last columns in
        // its map, and the checks for those columns are skipped.
        for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
        s.components.push_back(std::move(row));
      }
    }
  }
  return out;
}

// The 0x prefix is included so that the result can be compared directly with the text in the
// feature file.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s = "0x";
  for (auto b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

std::vector<std::uint8_t> unhex(std::string_view s) {
  if (s.substr(0, 2) == "0x") s.remove_prefix(2);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

class FeatureCase : public ::testing::TestWithParam<Scenario> {};

// With an empty list there would be no FeatureCase tests to fail, so this test is what makes an
// unreadable file visible.
TEST(MultiaddrFeatureFile, HasScenarios) {
  auto scenarios = load_scenarios();
  ASSERT_FALSE(scenarios.empty()) << "could not read " << VK_MULTIADDR_FEATURE_FILE;
  for (const auto& s : scenarios) EXPECT_FALSE(s.given.empty()) << s.name;
}

TEST_P(FeatureCase, MatchesExpectedForms) {
  const Scenario& s = GetParam();
  const bool packed_input = s.given.rfind("0x", 0) == 0;
  auto parsed = packed_input ? Multiaddr::from_bytes(unhex(s.given)) : Multiaddr::parse(s.given);
  // Unsupported protocols are recognised by the word "unknown" in the error message. Rewording
  // that message in the parser would turn these skips into failures.
  if (!parsed && parsed.error().message().find("unknown") != std::string::npos) {
    GTEST_SKIP() << "protocol not supported: " << parsed.error().chain();
  }
  ASSERT_TRUE(parsed) << parsed.error().chain();
  const Multiaddr& m = *parsed;

  auto bytes = m.to_bytes();
  auto text = m.to_string();
  if (s.packed) { EXPECT_EQ(hex(bytes), *s.packed); }
  if (s.packed_size) { EXPECT_EQ(bytes.size(), *s.packed_size); }
  if (s.string_form) { EXPECT_EQ(text, *s.string_form); }
  if (s.string_size) { EXPECT_EQ(text.size(), *s.string_size); }
  // Both forms lead back to the same address.
  EXPECT_EQ(*Multiaddr::parse(text), m);
  EXPECT_EQ(*Multiaddr::from_bytes(bytes), m);

  // This has to be a fatal check, because the loop below uses the same index for both lists.
  ASSERT_EQ(m.components().size(), s.components.size());
  for (std::size_t i = 0; i < s.components.size(); ++i) {
    const auto& row = s.components[i];
    const Component& c = m.components()[i];
    SCOPED_TRACE(fmt::format("component {}", i));
    // Tells a missing column (nullopt, no check) from a cell that is present but empty, which is
    // compared as an empty string.
    auto cell = [&](const char* k) -> std::optional<std::string> {
      auto it = row.find(k);
      if (it == row.end()) return std::nullopt;
      return it->second;
    };
    auto cbytes = c.to_bytes();
    if (auto v = cell("string")) { EXPECT_EQ(c.to_string(), *v); }
    if (auto v = cell("stringSize")) { EXPECT_EQ(c.to_string().size(), std::stoul(*v)); }
    if (auto v = cell("packed")) { EXPECT_EQ(hex(cbytes), *v); }
    if (auto v = cell("packedSize")) { EXPECT_EQ(cbytes.size(), std::stoul(*v)); }
    if (auto v = cell("value")) { EXPECT_EQ(c.value_text(), *v); }
    if (auto v = cell("valueSize")) { EXPECT_EQ(c.value().size(), std::stoul(*v)); }
    if (auto v = cell("protocol")) { EXPECT_EQ(c.name(), *v); }
    if (auto v = cell("codec")) { EXPECT_EQ(static_cast<std::uint32_t>(c.code()), std::stoul(*v)); }
    // The protocol code alone in varint form: 421, for example, is 3 * 128 + 37 and becomes
    // 0xa503.
    if (auto v = cell("uvarint")) {
      std::vector<std::uint8_t> code;
      varint::append(code, static_cast<std::uint64_t>(c.code()));
      EXPECT_EQ(hex(code), *v);
    }
    if (auto v = cell("lengthPrefix")) {
      std::vector<std::uint8_t> prefix;
      // Protocols with a fixed value size carry no length on the wire, so for them the prefix
      // stays empty and the cell is expected to be empty too.
      if (is_length_prefixed(c.kind())) varint::append(prefix, c.value().size());
      EXPECT_EQ(prefix.empty() ? std::string{} : hex(prefix), *v);
    }
    if (auto v = cell("rawValue")) { EXPECT_EQ(hex(c.value()), *v); }
  }
}

INSTANTIATE_TEST_SUITE_P(MultiaddrProject, FeatureCase, ::testing::ValuesIn(load_scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           // GoogleTest accepts only letters, digits and underscores in test names
                           // and requires them to be unique. Other characters become underscores,
                           // and the index keeps apart two names that turn out the same.
                           std::string n;
                           for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n + "_" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace vellumark::libp2p::multiaddr
