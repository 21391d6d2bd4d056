/*
 * Adds, removes and reads server entries in JSON settings files, and carries out changes to files
 * of other formats through a step the caller supplies. Each change is a function from the file's
 * present text to its next one: edit_config_file reads the text, runs the step and hands the
 * result to replace_file_atomically, with a check that reads the file again just before the
 * rename. The JSON steps parse with read_json_for_edit, find their table with walk_table and print
 * with write_json_document, which takes its layout from the old text. An error from a step ends
 * the edit before anything is written. A step can run more than once, so it must work from the
 * text it is given.
 */
#include "features/plugins/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace fs = std::filesystem;

namespace {

// Part of each temporary file's name, so that two threads of one process writing in the same
// folder get different names.
std::atomic<uint64_t> write_counter{0};

std::string sys_text(int err) { return std::generic_category().message(err); }

// A JSON number's value as sign, significant digits and exponent, so that
// 1.50, 1.5 and 15e-1 compare equal; none for a text that is not a number.
struct Decimal {
  bool negative = false;
  // Read as a whole number and scaled by ten to the `exponent`; it has no zeros at either end and
  // is empty for zero. Member-wise equality means equal values because decimal_of brings each
  // number to this one form.
  std::string digits;
  int64_t exponent = 0;
  bool operator==(const Decimal&) const = default;
};

// 1.50 gathers the digits 150 with exponent -2, then drops the last zero to give 15 and -1; 15e-1
// gives 15 and -1 as well. The number stays text throughout, so its length costs no precision.
std::optional<Decimal> decimal_of(std::string_view t) {
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  Decimal d;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.negative = true;
    ++i;
  }
  if (!digit(i)) return std::nullopt;
  for (; digit(i); ++i) d.digits += t[i];
  if (i < t.size() && t[i] == '.') {
    for (++i; digit(i); ++i, --d.exponent) d.digits += t[i];
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool minus = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!digit(i)) return std::nullopt;
    // The cap applies after each digit, so `e * 10` stays near 1.1e13 and cannot overflow however
    // long the exponent is.
    int64_t e = 0;
    // Far past any double's range; larger exponents stay there.
    for (; digit(i); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), int64_t{1} << 40);
    d.exponent += minus ? -e : e;
  }
  if (i != t.size()) return std::nullopt;
  size_t lead = d.digits.find_first_not_of('0');
  // Zero has no significant digit: 0, -0 and 0.0e5 all become the default value, without sign or
  // exponent. Past this point a nonzero digit leads, which is what stops the loop below.
  if (lead == std::string::npos) return Decimal{};
  d.digits.erase(0, lead);
  while (d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  return d;
}

// Notes a number that writing the document again would change where the
// edit did not touch it: a whole number past 64 bits, which the reader can
// only hold as a double (12345678901234567890123 would come back as
// 1.2345678901234568e+22). A number with a fraction or an exponent is held
// as the double it stands for and written in the writer's spelling (1.50 as
// 1.5, a long fraction cut to the digits a double keeps).
class EditReader : public json::ValueBuilder {
 public:
  bool number_float(number_float_t n, const string_t& text) override {
    const bool whole = text.find_first_of(".eE") == string_t::npos;
    // Compares values and not spellings: 100000000000000000000 is written as 1e+20, and both come
    // to digit 1 with exponent 20, so that file can still be edited.
    if (whole && decimal_of(json::dump(Json(n))) != decimal_of(text)) value_changed = true;
    return ValueBuilder::number_float(n, text);
  }
  // Stays true once set. The parse runs on to its end, and read_json_for_edit looks at this
  // afterwards.
  bool value_changed = false;
};

// Walks to the server table, inserting missing objects when `make`.
Json* walk_table(Json& doc, const std::vector<std::string>& keys, bool make) {
  // The result points into `doc`, so it is good only while `doc` lives and the objects above it
  // are left as they are. With keys a and b and `make` set, an empty document becomes
  // {"a":{"b":{}}}.
  Json* cur = &doc;
  for (const auto& k : keys) {
    // A value of another kind on the way is left as it is, even with `make`, and the caller gets
    // null.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) {
      if (!make) return nullptr;
      (*cur)[k] = Json::object();
      // Looked up again because `it` still stands at the end from the failed search.
      it = cur->find(k);
    }
    cur = &*it;
  }
  return cur->is_object() ? cur : nullptr;
}

// A file of another format is changed by that format's own steps.
std::string not_json_text(const fs::path& path) {
  return tilde_display(path) + " is not a JSON file; it was not changed.";
}

std::string laid_out_text(const fs::path& path) {
  return tilde_display(path) + " is not laid out as expected; it was not changed.";
}

// A project's own file is shared through the repository: one that leads
// outside the project through a link is someone else's file and is left
// alone. Files in the home folder may be links and are edited at their target.
std::expected<void, std::string> inside_project(const ConfigLocation& loc) {
  if (!loc.project) return {};
  std::error_code ec;
  fs::path root = fs::weakly_canonical(*loc.project, ec);
  if (ec) return {};
  // Resolves links in the part of the path that exists and keeps the rest, so a file not yet
  // created can be checked too.
  fs::path real = fs::weakly_canonical(loc.file, ec);
  if (ec) return std::unexpected(tilde_display(loc.file) + ": " + ec.message());
  auto r = real.begin();
  // Compared part by part: as plain text, /a/proj would also be a prefix of /a/project2/x.
  for (const auto& part : root) {
    if (r == real.end() || *r != part)
      return std::unexpected(tilde_display(loc.file) + " leads outside the project; it was not changed.");
    ++r;
  }
  return {};
}

}  // namespace

std::string no_server_text(const fs::path& path, std::string_view name) {
  return tilde_display(path) + " has no server named " + std::string(name) + " any more.";
}

std::expected<bool, Failure> replace_file_atomically(const fs::path& path, std::string_view contents,
                                                     const CommitCheck& check) {
  fs::path target = path;
  std::error_code ec;
  // A rename onto a link would replace the link itself, so the work moves to its target. A link
  // that leads nowhere fails here, since canonical needs an existing file.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::canonical(path, ec);
    if (ec) return std::unexpected(system_failure(ec.value(), tilde_display(path) + ": " + ec.message()));
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) return std::unexpected("no parent");
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = now.count() < 0 ? 0
                                    : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  char nano_text[16];
  std::snprintf(nano_text, sizeof nano_text, "%08lld", nanos);
  // Lies in the target's own folder because rename cannot cross file systems.
  fs::path temp = dir / ("." + target.filename().string() + ".ondrelapp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(write_counter.fetch_add(1)) + "-" + nano_text);
  struct stat st{};
  bool existed = ::stat(target.c_str(), &st) == 0;
  // The replacement is a new file owned by this account, so renaming it over another account's
  // file would change the owner.
  if (existed && st.st_uid != ::geteuid())
    return std::unexpected(tilde_display(path) + " belongs to another account; it was not changed.");
  // O_EXCL fails on a name already in use instead of writing into that file. Mode 0600 keeps the
  // contents private while they are written, and a file that did not exist before keeps that mode.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    // Saved first, because the calls that build the message may set errno themselves.
    const int err = errno;
    return std::unexpected(system_failure(err, tilde_display(temp) + ": " + sys_text(err)));
  }
  // Takes the error by value, so the unlink cannot replace the errno being reported.
  auto fail = [&](int err) -> std::expected<bool, Failure> {
    ::unlink(temp.c_str());
    return std::unexpected(system_failure(err, sys_text(err)));
  };
  // A write may take fewer bytes than asked, so each round goes on from `done`; one interrupted by
  // a signal is repeated.
  for (size_t done = 0; done < contents.size();) {
    ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Gives the new file the old one's permission bits, which the umask does not reduce here as it
  // would at open.
  if (existed && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
  // The contents must reach the disk before the name points at them, or a crash could leave an
  // empty or partial file under the real name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Runs after the slow writing and syncing to keep the time between check and rename short. A
  // "no" and an error both remove the temporary file.
  auto go = check();
  if (!go || !*go) {
    ::unlink(temp.c_str());
    if (!go) return std::unexpected(go.error());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Syncs the folder so that the rename itself lasts through a crash. The new contents are already
  // in place, so a failure here is not reported.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
  return true;
}

std::expected<void, Failure> edit_config_file(const fs::path& path, const EditStep& step, size_t limit) {
  using namespace std::chrono_literals;
  // One wait for each try: a file that changes under all three costs 240 ms of waiting before the
  // edit gives up.
  const std::chrono::milliseconds waits[] = {40ms, 80ms, 120ms};
  for (auto wait : waits) {
    auto read = TRY(read_config_text(path, limit));
    // Runs again on every try with the newly read text, so a change made meanwhile becomes part of
    // the next result. An error here returns at once, without another try.
    auto next = TRY(step(read));
    CommitCheck still_unchanged = [&]() -> std::expected<bool, std::string> {
      auto again = TRY(read_config_text(path, limit));
      // Compares the optionals, so a file that appeared or vanished since the first read counts as
      // changed too.
      return again == read;
    };
    auto written = TRY(replace_file_atomically(path, next, still_unchanged));
    if (written) return {};
    std::this_thread::sleep_for(wait);
  }
  return std::unexpected(utf8_lossy(path.native()) + " kept changing; try again.");
}

std::string write_json_document(const Json& doc, const std::optional<std::string>& text) {
  // The unit of one level: the first indented line's leading run (one tab
  // when it begins with a tab), two spaces for a new file.
  std::string unit = "  ";
  if (text) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      size_t lead = line.find_first_not_of(" \t");
      if (lead == std::string_view::npos) lead = line.size();
      if (line.ends_with('\r') && lead == line.size()) --lead;
      // A file whose first indented line starts with four spaces gets a unit of four spaces; one
      // written on a single line keeps the default of two.
      if (lead > 0) {
        unit = line[0] == '\t' ? std::string("\t") : std::string(line.substr(0, lead));
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  std::string out;
  // dump takes one character and a count, which covers a unit made of one repeated character. The
  // replace handler substitutes invalid UTF-8, where the default would throw.
  if (unit.find_first_not_of(unit[0]) == std::string::npos) {
    out = doc.dump(static_cast<int>(unit.size()), unit[0], false, nlohmann::detail::error_handler_t::replace);
  } else {
    // A mixed unit (" \t"): written with a stand-in that only indentation
    // can hold (a control character inside a string is always escaped).
    for (char c : doc.dump(1, '\x01', false, nlohmann::detail::error_handler_t::replace)) {
      if (c == '\x01') out += unit;
      else out += c;
    }
  }
  if (!text || text->ends_with('\n')) out += '\n';
  return out;
}

std::expected<Json, std::string> read_json_for_edit(const fs::path& path, const std::optional<std::string>& text) {
  // A missing file and a blank one both start as an empty object, which lets a server be added to
  // either.
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  EditReader reader;
  if (!Json::sax_parse(text->begin(), text->end(), &reader))
    return std::unexpected(tilde_display(path) + " does not read as JSON (" + reader.error + "); it was not changed.");
  if (reader.value_changed)
    return std::unexpected(tilde_display(path) +
                           " holds a number that writing it again would change; it was not changed.");
  return std::move(reader.root);
}

std::expected<void, Failure> edit_server_file(const ConfigLocation& loc, const EditStep& step) {
  // Comes before any read, so a file outside the project is not even opened.
  TRY(inside_project(loc));
  return edit_config_file(loc.file, step, read_limit(loc));
}

std::expected<void, Failure> add_server_to_file(const ConfigLocation& loc, const std::string& name, const Json& entry) {
  TRY(inside_project(loc));
  if (loc.toml) return std::unexpected(not_json_text(loc.file));
  return edit_config_file(
      loc.file,
      [&](const std::optional<std::string>& text) -> std::expected<std::string, Failure> {
        auto doc = TRY(read_json_for_edit(loc.file, text));
        // Missing objects are inserted in `doc` alone; if a later check refuses the edit, the file
        // keeps its old text.
        Json* table = walk_table(doc, loc.keys, true);
        if (!table) return std::unexpected(laid_out_text(loc.file));
        if (table->contains(name))
          return std::unexpected(Failure(ErrorCode::already_exists,
                                         tilde_display(loc.file) + " already has a server named " + name + "."));
        (*table)[name] = entry;
        return write_json_document(doc, text);
      },
      read_limit(loc));
}

std::expected<Json, std::string> remove_server_from_file(const ConfigLocation& loc, const std::string& name) {
  TRY(inside_project(loc));
  if (loc.toml) return std::unexpected(not_json_text(loc.file));
  Json removed;
  TRY(sentence_only(edit_config_file(
      loc.file,
      [&](const std::optional<std::string>& text) -> std::expected<std::string, std::string> {
        if (!text) return std::unexpected(no_server_text(loc.file, name));
        auto doc = TRY(read_json_for_edit(loc.file, text));
        Json* table = walk_table(doc, loc.keys, false);
        if (!table || !table->contains(name)) return std::unexpected(no_server_text(loc.file, name));
        // Copied out before the erase. A second try overwrites it, and the caller receives it only
        // once the write has succeeded.
        removed = (*table)[name];
        table->erase(name);
        return write_json_document(doc, text);
      },
      read_limit(loc))));
  return removed;
}

std::expected<Json, std::string> entry_in_file(const ConfigLocation& loc, const std::string& name) {
  auto text = TRY(read_config_text(loc.file, read_limit(loc)));
  if (!text) return std::unexpected(no_server_text(loc.file, name));
  // Uses the same reader as the edits, so a file they would refuse for its syntax or its numbers
  // fails here as well.
  auto doc = TRY(read_json_for_edit(loc.file, text));
  Json* table = walk_table(doc, loc.keys, false);
  if (!table || !table->contains(name)) return std::unexpected(no_server_text(loc.file, name));
  return (*table)[name];
}

std::expected<void, Failure> set_claude_project_server_off(const ConfigPaths& paths, const fs::path& project,
                                                           const std::string& name, bool off) {
  const fs::path& file = paths.claude_json;
  return edit_config_file(file, [&](const std::optional<std::string>& text) -> std::expected<std::string, std::string> {
    auto doc = TRY(read_json_for_edit(file, text));
    auto key = find_claude_project_key(doc, project);
    if (!key) return std::unexpected(std::string(kNotOpenedYet));
    Json& entry = doc["projects"][*key];
    if (!entry.contains("disabledMcpjsonServers")) entry["disabledMcpjsonServers"] = Json::array();
    Json& list = entry["disabledMcpjsonServers"];
    if (!list.is_array()) return std::unexpected(laid_out_text(file));
    // Rebuilding the list drops each copy of the name before adding at most one: ["a","b","a"]
    // becomes ["b","a"] when "a" is switched off and ["b"] when it is switched on. Elements that
    // are not strings are kept.
    Json kept = Json::array();
    for (auto& el : list)
      if (!(el.is_string() && el.get_ref<const std::string&>() == name)) kept.push_back(el);
    if (off) kept.push_back(name);
    list = std::move(kept);
    return write_json_document(doc, text);
  });
}

}  // namespace ondrel::plugins
