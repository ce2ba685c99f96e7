/*
 * Turns raw environment entries into one typed settings record, and stops at the first value that
 * cannot be used. Entries with the group prefix are folded into a small tree of keys, which is
 * checked in a fixed order before any setting is filled in. Single variables are then looked up by
 * exact name and mostly win over the tree's value for the same setting. Later settings build on
 * earlier ones: the master pin needs the master address, and the reports directory needs the key
 * path. The same entries, less the secrets, become the environment for child processes.
 */
#include "worker/config.hpp"

#include "common/keypair.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "worker/docker/docker_client.hpp"
#include "worker/engine_watch.hpp"
#include "worker/executor/job_account.hpp"
#include "worker/executor/job_directory.hpp"
#include "worker/log_target.hpp"
#include "worker/p2p/ports.hpp"
#include "worker/p2p/report_store.hpp"
#include "worker/runtime.hpp"
#include "worker/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

// POSIX leaves it to the program to declare this array; it ends with a null pointer.
extern char** environ;

namespace vellumark::worker {
namespace {

// Lower case because names are lowered before they are compared with it.
constexpr std::string_view kPrefix = "worker__";

// A key path's value: either a text that came from one variable, or a group of keys.
struct Node {
  bool is_group = false;
  std::string text;
  // Held by pointer because Node is still incomplete here. A child is created by set_path when a
  // path first reaches it.
  std::map<std::string, std::unique_ptr<Node>> children;
};

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 0x7f may be.
std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits at each double underscore from the left and keeps empty parts: "a__b" gives {"a", "b"},
// "a___b" gives {"a", "_b"}, and an empty text gives one empty part. The result thus has at least
// one part, so set_path never overwrites the root itself.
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
    // With a=1 followed by a__b=2, the text "1" is dropped here and "a" becomes a group holding b.
    // In the opposite order, the lines after the loop drop the group and leave the text.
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
std::string debug_quoted(std::string_view s) {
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

// A key becomes a group when a longer path goes through it: WORKER__P2P_TCP_ADDR__X=1 makes
// p2p_tcp_addr a map, and reading it as text fails here.
Result<std::string> text_field(const Node& n, std::string_view key) {
  if (n.is_group) return invalid_type("map", "a string", key, false);
  return n.text;
}

Result<std::uint64_t> integer_field(const Node& n, std::string_view key) {
  if (n.is_group) return invalid_type("map", "an integer", key, false);
  // Switch words are accepted in any case and count as 1 or 0. Other text must parse as an
  // unsigned number, or the error quotes it as it was written.
  std::string lower = to_lower(n.text);
  if (lower == "true" || lower == "on" || lower == "yes") return 1;
  if (lower == "false" || lower == "off" || lower == "no") return 0;
  if (auto v = parse_unsigned(n.text)) return *v;
  return invalid_type("string " + debug_quoted(n.text), "an integer", key, true);
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The search starts at index 1 so that a leading '=' belongs to the name: "=C:=x" gives the
    // name "=C:" and the value "x". An entry with no '=' after its first character is skipped.
    std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> find_variable(const Environment& env, std::string_view name) {
  for (const auto& [n, value] : env) {
    // A variable set to nothing gives an empty string, not nullopt, so callers can tell it from an
    // unset one.
    if (n == name) return value;
  }
  return std::nullopt;
}

bool is_secret_variable(std::string_view name) {
  // The account token; compared without regard to case, since some platforms and
  // shells treat environment names that way.
  constexpr std::string_view kSecrets[] = {"WORKER_AUTH_TOKEN"};
  for (auto s : kSecrets) {
    // Equal lengths are also what keeps name[i] within bounds in the loop below.
    if (name.size() != s.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) {
      char c = name[i];
      // Folds ASCII letters by hand, so the result does not depend on the locale:
      // "worker_auth_token" matches too.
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

Result<std::optional<PeerId>> resolve_master_pin(const std::optional<std::string>& pin_text,
                                                 const std::optional<std::string>& master_addr) {
  std::optional<PeerId> pin;
  // An empty pin variable counts as unset rather than as a malformed id.
  if (pin_text && !pin_text->empty()) {
    auto id = PeerId::from_string(*pin_text);
    if (!id) return id.error().context("WORKER_MASTER_PEER_ID");
    pin = std::move(*id);
  }
  if (master_addr) {
    // An address that does not parse is reported when it would be dialled.
    if (auto addr = libp2p::Multiaddr::parse(*master_addr)) {
      // An address without a peer id leaves the pin from the variable, if there is one, in force.
      if (auto bytes = addr->peer_id()) {
        auto id = PeerId::from_bytes(*bytes);
        if (!id) return id.error().context("master address peer id");
        if (pin && *pin != *id) {
          return make_error("WORKER_MASTER_PEER_ID and the /p2p/ part of the master address name different peers");
        }
        pin = std::move(*id);
      }
    }
  }
  return pin;
}

Result<WorkerConfig> load_config(const Environment& env) {
  Node root;
  root.is_group = true;
  for (const auto& [name, value] : env) {
    // Entries that are not UTF-8 text cannot name or set a field; skip them.
    if (!utf8::valid(name) || !utf8::valid(value)) continue;
    // Only the name is lowered; the value keeps its case. WORKER__P2P_TCP_ADDR ends up under the
    // key "p2p_tcp_addr".
    std::string lower = to_lower(name);
    // The prefix needs both underscores, so WORKER_AUTH_TOKEN never enters the tree.
    if (!lower.starts_with(kPrefix)) continue;
    set_path(root, split_path(std::string_view(lower).substr(kPrefix.size())), value);
  }

  // The WORKER__* group: a key's text, or its type error. Keys whose values nothing uses are
  // still checked, so a malformed group fails as before.
  auto group_text = [&](std::string_view key) -> Result<std::optional<std::string>> {
    auto it = root.children.find(std::string(key));
    // A missing key is a success holding nullopt, which callers must tell apart from a failed
    // result.
    if (it == root.children.end()) return std::optional<std::string>();
    auto v = text_field(*it->second, key);
    if (!v) return v.error();
    return std::optional<std::string>(std::move(*v));
  };
  auto group_integer = [&](std::string_view key) -> Result<void> {
    auto it = root.children.find(std::string(key));
    if (it == root.children.end()) return {};
    auto v = integer_field(*it->second, key);
    if (!v) return v.error();
    return {};
  };

  // Keys in the group's order, so the first bad key is the one reported.
  auto bootstrap_group = group_text("bootstrap_addr");
  if (!bootstrap_group) return bootstrap_group.error();
  auto tcp_addr = group_text("p2p_tcp_addr");
  if (!tcp_addr) return tcp_addr.error();
  auto quic_addr = group_text("p2p_quic_addr");
  if (!quic_addr) return quic_addr.error();
  for (std::string_view unused : {"keypair_path", "docker_socket", "tmp_dir", "user_id"}) {
    if (auto r = group_text(unused); !r) return r.error();
  }
  // Only the type is checked; the number itself is dropped.
  if (auto r = group_integer("heartbeat_interval_secs"); !r) return r.error();
  auto master_group = group_text("master_addr");
  if (!master_group) return master_group.error();

  // A variable that is set but not UTF-8 counts as unset where the value is text.
  auto text_variable = [&](std::string_view name) -> std::optional<std::string> {
    auto v = find_variable(env, name);
    // Returning nullopt lets first_text go on to the next name in its list.
    if (v && !utf8::valid(*v)) return std::nullopt;
    return v;
  };
  auto first_text = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (auto name : names) {
      if (auto v = text_variable(name)) return v;
    }
    return std::nullopt;
  };

  WorkerConfig cfg;

  // The network.
  std::string bootstrap_text = std::string(kDefaultBootstrapAddr);
  // These names match by exact case and the first entry wins, while the tree ignores case and
  // keeps the last. A lower-case worker__bootstrap_addr is therefore found only through the tree.
  // An empty value still counts as present and goes to the parser.
  if (auto v = first_text({"WORKER_BOOTSTRAP_ADDR", "WORKER__BOOTSTRAP_ADDR"})) {
    bootstrap_text = std::move(*v);
  } else if (*bootstrap_group) {
    bootstrap_text = std::move(**bootstrap_group);
  }
  auto bootstrap = libp2p::Multiaddr::parse(bootstrap_text);
  if (!bootstrap) return bootstrap.error().context("bootstrap_addr");
  cfg.bootstrap_addr = std::move(*bootstrap);
  cfg.bootstrap_peer_id = first_text({"BOOTSTRAP_PEER_ID", "WORKER__BOOTSTRAP_PEER_ID", "WORKER_BOOTSTRAP_PEER_ID"});
  if (*tcp_addr) cfg.tcp_port = p2p::extract_port(**tcp_addr).value_or(kDefaultP2pPort);
  if (*quic_addr) cfg.quic_port = p2p::extract_port(**quic_addr).value_or(kDefaultP2pPort);
  cfg.master_addr = text_variable("WORKER_MASTER_ADDR");
  if (!cfg.master_addr) cfg.master_addr = std::move(*master_group);
  // Runs once master_addr has its final value, since the pin may come from that address.
  auto pin = resolve_master_pin(text_variable("WORKER_MASTER_PEER_ID"), cfg.master_addr);
  if (!pin) return pin.error();
  cfg.master_pin = std::move(*pin);
  if (auto token = text_variable("WORKER_AUTH_TOKEN")) cfg.auth_token = SecretText(std::move(*token));

  // Files.
  if (auto path = keypair_path_setting(find_variable(env, "WORKER_KEYPAIR_PATH"))) {
    cfg.keypair_path = std::move(*path);
    cfg.keypair_path_from_env = true;
  }
  cfg.reset_identity = reset_identity_requested(find_variable(env, "WORKER_RESET_IDENTITY"));
  // Must follow the key path settings above, because the key file's directory is the fallback.
  cfg.reports_dir = p2p::reports_dir(find_variable(env, "WORKER_STATE_DIR"), cfg.keypair_path);
  cfg.temp_dir = system_temp_dir(find_variable(env, "TMPDIR"));

  // Jobs.
  auto docker_host = find_variable(env, "DOCKER_HOST");
  // The local docker_host keeps the text alive while its pointer is in use; a null pointer stands
  // for an unset variable.
  cfg.docker_endpoint = docker::select_endpoint(docker_host ? docker_host->c_str() : nullptr);
  cfg.require_isolation = isolation_required(find_variable(env, "WORKER_REQUIRE_ISOLATION"));
  auto job_user = find_variable(env, kJobUserVariable);
  // An empty name falls back to the default, just like an unset one.
  cfg.job_user = job_user && !job_user->empty() ? std::move(*job_user) : std::string(kDefaultJobUser);
  cfg.child_environment = child_environment(env);

  // The process.
  cfg.threads = runtime_threads(find_variable(env, "WORKER_THREADS"));
  cfg.metrics_addr = text_variable("WORKER_METRICS_ADDR");
  return cfg;
}

// Absent values are logged as words, such as "any" for a missing pin, so each key appears in the
// line. The token is tested only for presence, and its text is never read here.
void log_effective_settings(const WorkerConfig& c) {
  auto or_text = [](const std::optional<std::string>& v, std::string_view none) {
    return v ? *v : std::string(none);
  };
  VK_INFO(kTarget, "effective settings", kv("bootstrap_addr", c.bootstrap_addr),
          kv("bootstrap_peer_id", or_text(c.bootstrap_peer_id, "none")), kv("tcp_port", c.tcp_port),
          kv("quic_port", c.quic_port), kv("master_addr", or_text(c.master_addr, "none")),
          kv("master_peer_id", c.master_pin ? c.master_pin->to_string() : std::string("any")),
          kv("auth_token", std::string_view(c.auth_token ? "set" : "not set")), kv("keypair_path", c.keypair_path.string()),
          kv("reset_identity", c.reset_identity), kv("reports_dir", c.reports_dir.string()),
          kv("job_dir_parent", c.temp_dir.string()), kv("docker_endpoint", c.docker_endpoint),
          kv("require_isolation", c.require_isolation), kv("job_user", c.job_user), kv("threads", c.threads),
          kv("metrics_addr", or_text(c.metrics_addr, "off")));
}

}  // namespace vellumark::worker
