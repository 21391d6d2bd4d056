#include "features/attach/claude_json.hpp"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace ondrel {

namespace {

// A streaming reader that keeps only the member names it needs, so a large
// settings file is never held as a whole document.
class ServerNames : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ServerNames(ClaudeJsonServers& view) : view_(view) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool start_object(std::size_t) override {
    Role r = child_role();
    std::string owner;
    if (!stack_.empty()) {
      const Frame& p = stack_.back();
      if (r == Role::Project) owner = p.key;
      if (r == Role::Servers && p.role == Role::Project) owner = p.owner;
      if (r == Role::Servers) top_level_ = p.role == Role::Root;
    }
    stack_.push_back({r, {}, {}, std::move(owner)});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.empty() || must_be_object()) return false;
    stack_.push_back({Role::Other, {}, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.key = k;
    switch (f.role) {
      case Role::Root:
        if (k == "mcpServers" || k == "projects") {
          if (f.seen.contains(k)) return false;
          f.seen.insert(k);
        }
        break;
      case Role::Servers:
        if (top_level_) view_.user.insert(k);
        else view_.projects[f.owner].insert(k);
        break;
      case Role::Projects: view_.projects[k]; break;
      case Role::Project:
        if (k == "mcpServers") {
          if (f.seen.contains(k)) return false;
          f.seen.insert(k);
        }
        break;
      case Role::Other: break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { Root, Servers, Projects, Project, Other };
  struct Frame {
    Role role;
    std::string key;
    std::set<std::string> seen;
    std::string owner;  // the project a Project or its Servers belongs to
  };

  // The role of a value about to start, from its parent and the key.
  Role child_role() const {
    if (stack_.empty()) return Role::Root;
    const Frame& p = stack_.back();
    if (p.role == Role::Root && p.key == "mcpServers") return Role::Servers;
    if (p.role == Role::Root && p.key == "projects") return Role::Projects;
    if (p.role == Role::Projects) return Role::Project;
    if (p.role == Role::Project && p.key == "mcpServers") return Role::Servers;
    return Role::Other;
  }
  // Whether the value about to start has to be an object.
  bool must_be_object() const { return stack_.empty() || child_role() != Role::Other; }
  bool scalar() { return !must_be_object(); }

  ClaudeJsonServers& view_;
  std::vector<Frame> stack_;
  bool top_level_ = false;  // the Servers object being read is the top-level one
};

struct Slot {
  std::string path;
  std::optional<struct timespec> mtime;
  std::shared_ptr<const ClaudeJsonServers> view;
};

std::mutex g_mu;
std::optional<Slot> g_slot;

std::optional<struct timespec> mtime_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool same_time(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace

std::optional<ClaudeJsonServers> read_claude_json_servers(std::string_view text) {
  ClaudeJsonServers view;
  ServerNames names(view);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &names, nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return view;
}

std::shared_ptr<const ClaudeJsonServers> read_json_cached_by_mtime(const std::filesystem::path& path) {
  const std::string key = path.string();
  auto mtime = mtime_of(path);
  std::shared_ptr<const ClaudeJsonServers> remembered;
  {
    std::lock_guard lk(g_mu);
    if (g_slot && g_slot->path == key) {
      if (same_time(g_slot->mtime, mtime)) return g_slot->view;
      remembered = g_slot->view;
    }
  }
  std::shared_ptr<const ClaudeJsonServers> view;
  auto text = read_file(path, kClaudeJsonCap);
  if (!text) {
    view = std::make_shared<const ClaudeJsonServers>();
  } else {
    auto parsed = read_claude_json_servers(*text);
    if (!parsed) return remembered ? remembered : std::make_shared<const ClaudeJsonServers>();
    view = std::make_shared<const ClaudeJsonServers>(std::move(*parsed));
  }
  std::lock_guard lk(g_mu);
  g_slot = Slot{key, mtime, view};
  return view;
}

void reset_claude_json_cache_for_tests() {
  std::lock_guard lk(g_mu);
  g_slot.reset();
}

}  // namespace ondrel
