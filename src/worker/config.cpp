#include "worker/config.hpp"

#include "common/utf8.hpp"
#include "worker/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

extern char** environ;

namespace vellumark::worker {
namespace {

constexpr std::string_view kPrefix = "worker__";

// A key path's value: either a text that came from one variable, or a group of keys.
struct Node {
  bool is_group = false;
  std::string text;
  std::map<std::string, std::unique_ptr<Node>> children;
};

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string> split_path(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = rest.find("__", pos);
    parts.emplace_back(rest.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 2;
  }
  return parts;
}

// Sets `value` at `path`, turning texts on the way into groups and replacing whatever the
// final key held: the later variable wins.
void set_path(Node& root, const std::vector<std::string>& path, const std::string& value) {
  Node* node = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!node->is_group) {
      node->is_group = true;
      node->text.clear();
    }
    auto& child = node->children[path[i]];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->is_group = false;
  node->children.clear();
  node->text = value;
}

// Rust-style debug quoting of a text: "45s", with quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Error invalid_type(const std::string& found, std::string_view expected, std::string_view key, bool from_env) {
  return make_error(fmt::format("invalid type: {}, expected {} for key `{}`{}", found, expected, key,
                           from_env ? " in the environment" : ""));
}

Result<std::string> text_field(const Node& n, std::string_view key) {
  if (n.is_group) return invalid_type("map", "a string", key, false);
  return n.text;
}

Result<std::uint64_t> integer_field(const Node& n, std::string_view key) {
  if (n.is_group) return invalid_type("map", "an integer", key, false);
  std::string lower = to_lower(n.text);
  if (lower == "true" || lower == "on" || lower == "yes") return 1;
  if (lower == "false" || lower == "off" || lower == "no") return 0;
  if (auto v = parse_unsigned(n.text)) return *v;
  return invalid_type("string " + quoted(n.text), "an integer", key, true);
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> find_variable(const Environment& env, std::string_view name) {
  for (const auto& [n, value] : env) {
    if (n == name) return value;
  }
  return std::nullopt;
}

bool is_secret_variable(std::string_view name) {
  // The account token; compared without regard to case, since some platforms and
  // shells treat environment names that way.
  constexpr std::string_view kSecrets[] = {"WORKER_AUTH_TOKEN"};
  for (auto s : kSecrets) {
    if (name.size() != s.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == s[i];
    }
    if (same) return true;
  }
  return false;
}

std::vector<std::string> child_environment(const Environment& env) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) {
    if (is_secret_variable(name)) continue;
    entries.push_back(name + "=" + value);
  }
  return entries;
}

Result<WorkerConfig> load_config(const Environment& env) {
  Node root;
  root.is_group = true;
  for (const auto& [name, value] : env) {
    // Entries that are not UTF-8 text cannot name or set a field; skip them.
    if (!utf8::valid(name) || !utf8::valid(value)) continue;
    std::string lower = to_lower(name);
    if (!lower.starts_with(kPrefix)) continue;
    set_path(root, split_path(std::string_view(lower).substr(kPrefix.size())), value);
  }

  WorkerConfig cfg;
  auto text = [&](std::string_view key, std::string& out) -> Result<void> {
    auto it = root.children.find(std::string(key));
    if (it == root.children.end()) return {};
    auto v = text_field(*it->second, key);
    if (!v) return v.error();
    out = std::move(*v);
    return {};
  };
  auto optional_text = [&](std::string_view key, std::optional<std::string>& out) -> Result<void> {
    auto it = root.children.find(std::string(key));
    if (it == root.children.end()) return {};
    auto v = text_field(*it->second, key);
    if (!v) return v.error();
    out = std::move(*v);
    return {};
  };

  // Fields in declaration order, so the first bad field is the one reported.
  if (auto r = text("bootstrap_addr", cfg.bootstrap_addr); !r) return r.error();
  if (auto r = text("p2p_tcp_addr", cfg.p2p_tcp_addr); !r) return r.error();
  if (auto r = text("p2p_quic_addr", cfg.p2p_quic_addr); !r) return r.error();
  if (auto r = optional_text("keypair_path", cfg.keypair_path); !r) return r.error();
  if (auto r = text("docker_socket", cfg.docker_socket); !r) return r.error();
  if (auto r = text("tmp_dir", cfg.tmp_dir); !r) return r.error();
  if (auto r = optional_text("user_id", cfg.user_id); !r) return r.error();
  if (auto it = root.children.find("heartbeat_interval_secs"); it != root.children.end()) {
    auto v = integer_field(*it->second, "heartbeat_interval_secs");
    if (!v) return v.error();
    cfg.heartbeat_interval_secs = *v;
  }
  if (auto r = optional_text("master_addr", cfg.master_addr); !r) return r.error();

  // A variable that is set but not UTF-8 counts as unset where the value is text.
  auto text_variable = [&](std::string_view name) -> std::optional<std::string> {
    auto v = find_variable(env, name);
    if (v && !utf8::valid(*v)) return std::nullopt;
    return v;
  };
  auto first_text = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (auto name : names) {
      if (auto v = text_variable(name)) return v;
    }
    return std::nullopt;
  };
  cfg.worker_bootstrap_addr = first_text({"WORKER_BOOTSTRAP_ADDR", "WORKER__BOOTSTRAP_ADDR"});
  cfg.bootstrap_peer_id = first_text({"BOOTSTRAP_PEER_ID", "WORKER__BOOTSTRAP_PEER_ID", "WORKER_BOOTSTRAP_PEER_ID"});
  cfg.worker_master_addr = text_variable("WORKER_MASTER_ADDR");
  cfg.worker_master_peer_id = text_variable("WORKER_MASTER_PEER_ID");
  if (auto token = text_variable("WORKER_AUTH_TOKEN")) cfg.worker_auth_token = SecretText(std::move(*token));
  cfg.worker_keypair_path = find_variable(env, "WORKER_KEYPAIR_PATH");
  cfg.worker_reset_identity = find_variable(env, "WORKER_RESET_IDENTITY");
  cfg.worker_job_user = find_variable(env, "WORKER_JOB_USER");
  cfg.docker_host = find_variable(env, "DOCKER_HOST");
  cfg.tmpdir = find_variable(env, "TMPDIR");
  cfg.worker_metrics_addr = text_variable("WORKER_METRICS_ADDR");
  cfg.worker_require_isolation = find_variable(env, "WORKER_REQUIRE_ISOLATION");
  cfg.worker_state_dir = find_variable(env, "WORKER_STATE_DIR");
  cfg.child_environment = child_environment(env);
  return cfg;
}


}  // namespace vellumark::worker
