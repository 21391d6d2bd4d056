/*
 * Turns a root-owned TOML file into a ManagedInfo and applies it to the updater settings.
 * read_managed_toml yields one of three outcomes: absent, a JSON document or an error text.
 * read_managed_config keeps them apart, so an absent file means an unmanaged device, while a
 * refused one means a managed device with updates held. The document is flattened to dotted names
 * and checked member by member, and a single failure discards all of its values.
 * apply_managed_updates then acts on held and feed alone.
 */
#include "features/managed/managed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "app_api/app_config.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxBytes = 65536;

std::string errno_text(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }

// The mask covers the write bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022 is
// 020 and fails. Read access for others is allowed.
bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Children of a table in the order they were written.
std::vector<std::pair<std::string, const toml::node*>> in_document_order(const toml::table& t) {
  // toml++ iterates a table by sorted key, so the written order has to be recovered from each
  // node's source position.
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    auto sa = a.second->source().begin, sb = b.second->source().begin;
    return std::tie(sa.line, sa.column) < std::tie(sb.line, sb.column);
  });
  return out;
}

Json to_json(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json j = Json::object();
    for (const auto& [k, v] : in_document_order(*t)) j[k] = to_json(*v);
    return j;
  }
  if (auto a = n.as_array()) {
    Json j = Json::array();
    for (const auto& v : *a) j.push_back(to_json(v));
    return j;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates and times are no text: TOML has no null, so null stands for them
  // and no member rule takes one for a string.
  return nullptr;
}

// Values are trimmed of Unicode white space at both ends.
std::string trim(std::string_view s) { return std::string(text::trim(s)); }

bool has_unicode_space(std::string_view s) {
  // A multi-byte test cannot match in the middle of another character, since lead bytes such as
  // 0xC2 or 0xE2 never occur as continuation bytes in UTF-8. A sequence cut off at the end matches
  // nothing.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    if (c == 0xC2 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0))
      return true;
    if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") return true;
    if (c == 0xE2 && i + 2 < s.size()) {
      unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
      if (b1 == 0x81 && b2 == 0x9F) return true;
    }
    if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") return true;
  }
  return false;
}

// Members by dotted name: a table's members go under its name, a "." and
// their key; only at the top level is the key the name (so a table named ""
// gives names that begin with ".").
void flatten(const Json& table, const std::optional<std::string>& prefix,
             std::vector<std::pair<std::string, Json>>& out) {
  for (const auto& [k, v] : table.items()) {
    std::string name = prefix ? *prefix + "." + k : k;
    if (v.is_object()) flatten(v, name, out);
    else out.emplace_back(name, v);
  }
}

}  // namespace

ManagedRead read_managed_toml(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return path.string() + " has no parent folder";
  struct stat fst;
  if (::lstat(folder.c_str(), &fst) != 0) {
    // Only a missing folder or file counts as absent; any other failure, such as denied access,
    // becomes an error text and so marks the device as managed.
    if (errno == ENOENT) return ManagedAbsent{};
    return errno_text(folder, errno);
  }
  // lstat does not follow links, so a symbolic link in place of the folder is refused here.
  if (!S_ISDIR(fst.st_mode)) return folder.string() + " is not a folder";
  if (!root_only(fst)) return folder.string() + " must be owned by root and writable only by root";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ManagedAbsent{};
    return errno_text(path, errno);
  }
  if (!S_ISREG(st.st_mode)) return path.string() + " is not a regular file";
  // Whatever was swapped in since the status above is caught by the inode
  // check below; a FIFO must not hold the start on the open itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_text(path, errno);
  std::string bytes;
  // Run on the spot as a lambda so that each early return still reaches the close below; an empty
  // result means success.
  auto result = [&]() -> std::optional<std::string> {
    struct stat ost;
    if (::fstat(fd, &ost) != 0) return errno_text(path, errno);
    if (!S_ISREG(ost.st_mode) || ost.st_dev != st.st_dev || ost.st_ino != st.st_ino)
      return path.string() + " changed while it was read";
    std::string too_big = path.string() + " is larger than " + std::to_string(kMaxBytes) + " bytes";
    if (static_cast<size_t>(ost.st_size) > kMaxBytes) return too_big;
    // Owner and mode are taken from the open descriptor, so they describe the very file whose
    // bytes are read.
    if (!root_only(ost)) return path.string() + " must be owned by root and writable only by root";
    char buf[8192];
    // Reads up to one byte past the limit, which catches a file that grew after fstat: after 65536
    // bytes the next read asks for 1 byte, and getting it makes the size 65537 and the file too
    // big.
    while (bytes.size() <= kMaxBytes) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxBytes + 1 - bytes.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_text(path, errno);
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    if (bytes.size() > kMaxBytes) return too_big;
    return std::nullopt;
  }();
  ::close(fd);
  if (result) return *result;
  if (!text::is_valid_utf8(bytes)) return path.string() + " is not UTF-8";
  try {
    toml::table doc = toml::parse(bytes, path.string());
    return to_json(doc);
  } catch (const toml::parse_error& e) {
    return path.string() + ": " + std::string(e.description());
  }
}

bool cloud_origin_ok(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, sep), auth = text.substr(sep + 3);
  // One trailing slash is dropped, so "example/" passes as "example", but "example//" still holds
  // a slash and is refused below.
  if (!auth.empty() && auth.back() == '/') auth.remove_suffix(1);
  if (auth.empty()) return false;
  if (auth.find_first_of("/? #@") != std::string_view::npos) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view host = auth;
  auto colon = host.rfind(':');
  // Only an all-digit tail is cut off as a port. For [::1] the tail after the last colon is "1]",
  // so the host stays whole, while [::1]:8080 becomes [::1]; "localhost:" without digits keeps its
  // colon and is refused.
  if (colon != std::string_view::npos && colon + 1 < host.size() &&
      std::all_of(host.begin() + colon + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; }))
    host = host.substr(0, colon);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

ManagedInfo read_managed_config(const fs::path& path, const ManagedRead& read, bool enrollment) {
  ManagedInfo info;
  info.enrollment = enrollment;
  if (std::holds_alternative<ManagedAbsent>(read)) return info;
  // A document whose tables hold no value has no members: not managed.
  std::vector<std::pair<std::string, Json>> members;
  if (const auto* doc = std::get_if<Json>(&read)) {
    flatten(*doc, std::nullopt, members);
    if (members.empty()) return info;
  }
  info.managed = true;
  info.location = path.string();
  if (const auto* err = std::get_if<std::string>(&read)) {
    info.error = *err;
  } else {
    std::optional<std::string> failure;
    std::map<std::string, std::string> values;
    std::set<std::string> seen;
    // Two spellings can flatten to one name, such as a quoted top-level key "cloud.org" beside org
    // in [cloud]. To the parser these are different keys, so the clash is found here.
    for (const auto& [name, v] : members)
      if (!seen.insert(name).second && !failure) failure = "member `" + name + "` is set twice";
    auto member = [&](const char* name) -> std::optional<std::string> {
      for (const auto& [n, v] : members) {
        if (n != name) continue;
        std::string t = v.is_string() ? trim(v.get<std::string>()) : std::string();
        if (!v.is_string() || t.empty() || t.size() > 512) {
          failure = std::string("member `") + name + "` must be a non-empty string";
          return std::nullopt;
        }
        values[name] = t;
        return t;
      }
      return std::nullopt;
    };
    // A member that is absent passes. Once a failure is set the later checks do nothing, so the
    // first problem is the one reported, and the second test of failure keeps the text that
    // member() itself may have set.
    auto check = [&](const char* name, auto rule, std::string message) {
      if (failure) return;
      auto v = member(name);
      if (!failure && v && !rule(*v)) failure = message;
    };
    check(
        "schema", [](const std::string& v) { return v == "ondrel.managed-config/v1"; },
        "member `schema` must be ondrel.managed-config/v1");
    check(
        "cloud.org", [](const std::string& v) { return v.size() <= 128 && !has_unicode_space(v); },
        "member `cloud.org` must be an org id without whitespace");
    check(
        "cloud.url", [](const std::string& v) { return cloud_origin_ok(v); },
        "member `cloud.url` must be an https origin (http only for loopback), without path or query");
    check(
        "updates.mode", [](const std::string& v) { return v == "mdm" || v == "cloud" || v == "user"; },
        "member `updates.mode` must be one of mdm, cloud, user");
    check(
        "updates.feed_base",
        [](const std::string& v) {
          return v.starts_with("https://") && v.size() > 8 && v.find_first_of("?# ") == std::string::npos;
        },
        "member `updates.feed_base` must be an https URL without query");
    if (failure) {
      info.error = failure;
    } else {
      auto get = [&](const char* n) -> std::optional<std::string> {
        auto it = values.find(n);
        return it == values.end() ? std::nullopt : std::optional(it->second);
      };
      info.org = get("cloud.org");
      info.url = get("cloud.url");
      info.updates_mode = get("updates.mode");
      // Trailing slashes go first, so a base ending in "updates//" gives "updates/latest.json".
      if (auto base = get("updates.feed_base")) {
        while (!base->empty() && base->back() == '/') base->pop_back();
        info.feed = *base + "/latest.json";
      }
    }
  }
  if (info.error)
    info.held = "Ondrel does not update itself while your organization's managed configuration is refused (" +
                *info.error + ").";
  else if (info.updates_mode == "mdm")
    info.held = "Your organization installs Ondrel updates through its device management.";
  return info;
}

std::optional<std::string> enrollment_token_from_file(const fs::path& path) {
  auto read = read_managed_toml(path);
  const auto* doc = std::get_if<Json>(&read);
  if (!doc || !doc->contains("token") || !(*doc)["token"].is_string()) return std::nullopt;
  std::string t = trim((*doc)["token"].get<std::string>());
  if (t.size() < 16 || t.size() > 512) return std::nullopt;
  // Accepts printable ASCII without the space. Bytes above 0x7F fail whether char is signed or
  // not: as negative values they are below '!', as positive ones above '~'.
  for (char c : t)
    if (c < '!' || c > '~') return std::nullopt;
  return t;
}

ManagedInfo managed_info(const fs::path& config, const fs::path& enrollment) {
  return read_managed_config(config, read_managed_toml(config), enrollment_token_from_file(enrollment).has_value());
}

// A refused file counts as managed too. The file is read anew on each call, and the enrollment
// flag is passed as false because this answer does not use it.
bool is_managed_device() {
  fs::path p = kManagedConfigPath;
  return read_managed_config(p, read_managed_toml(p), false).managed;
}

void apply_managed_updates(AppContext& ctx, const ManagedInfo& info) {
  Json endpoints;
  // held wins over feed: with updates.mode "mdm" and a feed_base both set, the list is left empty.
  // With neither, the configured endpoints stay as they are.
  if (info.held) endpoints = Json::array();
  else if (info.feed) endpoints = Json::array({*info.feed});
  else return;
  auto& plugins = ctx.config.plugins;
  // Without an updater object nothing is added; testing contains first keeps operator[] from
  // creating the entry.
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object()) return;
  plugins["updater"]["endpoints"] = endpoints;
}

}  // namespace ondrel
