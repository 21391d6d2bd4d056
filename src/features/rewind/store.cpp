/*
 * Reads and writes the JSON book that holds a session's rewind points and undo states. load_book
 * finds the file through book_path and parses it with read_book; save_book goes the other way
 * through book_json and replaces the whole file. Nothing here takes rewind_store_lock itself, so a
 * caller that loads, changes and saves a book has to hold that mutex across all three steps, or a
 * parallel save can be lost. Reading is all or nothing: one malformed entry makes read_book reject
 * the text, and load_book then hands out an empty book.
 */
#include "features/rewind/store.hpp"

#include <limits>
#include <system_error>

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "features/review/state.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

// A book is read whole, with no cap, also through a link; one that does not
// read stays where it is until the next save replaces it.
JsonStoreRules book_rules() {
  JsonStoreRules rules;
  rules.max_bytes = std::numeric_limits<size_t>::max() - 1;
  rules.private_data = false;
  rules.follow_link = true;
  rules.keep_damaged = true;
  return rules;
}

template <class T>
std::expected<T, std::string> need(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(std::string("missing ") + key);
  return json::read_as<T>(*it);
}

// The fallback stands in for an absent key only; a key that is present with the wrong type is
// still an error.
template <class T>
std::expected<T, std::string> maybe(const Json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return json::read_as<T>(*it);
}

// Expands to several statements and returns from the enclosing function on error, so it can't be
// the body of an if without braces, and var must be a name not yet used in its scope.
#define TAKE(var, expr)                                  \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

std::expected<Point, std::string> read_point(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a point is not an object"));
  TAKE(n, need<uint32_t>(v, "n"));
  TAKE(tree, need<std::string>(v, "tree"));
  TAKE(commit, need<std::string>(v, "commit"));
  TAKE(head, maybe<std::optional<std::string>>(v, "head", std::nullopt));
  TAKE(at, need<uint64_t>(v, "at"));
  return Point{n, std::move(tree), std::move(commit), std::move(head), at};
}

std::expected<Saved, std::string> read_saved(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("an undo record is not an object"));
  TAKE(k, need<uint32_t>(v, "k"));
  TAKE(tree, need<std::string>(v, "tree"));
  TAKE(commit, need<std::string>(v, "commit"));
  TAKE(at, need<uint64_t>(v, "at"));
  TAKE(partial, maybe<bool>(v, "partial", false));
  return Saved{k, std::move(tree), std::move(commit), at, partial};
}

}  // namespace

Json point_json(const Point& p) { return write_record(p); }

// The keys are spelled by hand here and again in read_book and read_saved, so a renamed key has to
// change on both sides.
Json book_json(const Book& b) {
  Json o = Json::object();
  o["id"] = b.id;
  o["root"] = b.root;
  Json points = Json::array();
  for (const auto& p : b.points) points.push_back(point_json(p));
  o["points"] = std::move(points);
  Json saved = Json::array();
  for (const auto& s : b.saved) {
    Json e = Json::object();
    e["k"] = s.k;
    e["tree"] = s.tree;
    e["commit"] = s.commit;
    e["at"] = s.at;
    e["partial"] = s.partial;
    saved.push_back(std::move(e));
  }
  o["saved"] = std::move(saved);
  o["next"] = b.next;
  o["next_saved"] = b.next_saved;
  return o;
}

Json files_json(const std::vector<FileOut>& files) { return write_record(files); }

std::expected<Book, std::string> read_book(std::string_view text) {
  bool repeated = false;
  auto parsed = TRY(json::parse(text, &repeated));
  // A repeated key leaves it open which value counts, so the text is refused instead of one being
  // picked.
  if (repeated) return std::unexpected(std::string("a key is given twice"));
  const Json& v = parsed;
  if (!v.is_object()) return std::unexpected(std::string("not an object"));
  Book b;
  TAKE(id, need<std::string>(v, "id"));
  TAKE(root, need<std::string>(v, "root"));
  auto points = v.find("points");
  if (points == v.end() || !points->is_array()) return std::unexpected(std::string("no points"));
  for (const auto& p : *points) {
    TAKE(point, read_point(p));
    b.points.push_back(std::move(point));
  }
  if (auto saved = v.find("saved"); saved != v.end()) {
    if (!saved->is_array()) return std::unexpected(std::string("saved is not a list"));
    for (const auto& s : *saved) {
      TAKE(state, read_saved(s));
      b.saved.push_back(std::move(state));
    }
  }
  TAKE(next, maybe<uint32_t>(v, "next", 0));
  TAKE(next_saved, maybe<uint32_t>(v, "next_saved", 0));
  b.id = std::move(id);
  b.root = std::move(root);
  b.next = next;
  b.next_saved = next_saved;
  return b;
}

#undef TAKE

// One plain std::mutex for the books of all sessions. It isn't recursive, so code that runs while
// holding it must not lock it again.
std::mutex& rewind_store_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<fs::path, std::string> book_path(const std::string& session_id) {
  auto dir = review::review_dir();
  if (!dir) return std::unexpected(std::string("review store not ready"));
  const fs::path folder = *dir / "rewind";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // The accepted ids contain neither "/" nor ".", so the id stays a single file name inside the
  // folder: "a/b" ends here with an error, "a-b" gives "a-b.json".
  auto id = TRY(check_session_id(session_id));
  return folder / (id + ".json");
}

std::expected<Book, std::string> load_book(const std::string& session_id) {
  auto path = TRY(book_path(session_id));
  auto book = load_json_store(path, book_rules(), [](const StoredJson& stored) { return read_book(stored.text); });
  if (book) return std::move(*book);
  // Missing and unreadable books look the same to the caller: only the id is set, the lists are
  // empty and both counters start at 0.
  return Book{.id = session_id};
}

std::expected<void, std::string> save_book(const Book& book) {
  auto path = TRY(book_path(book.id));
  auto written = write_file_replacing(path, json::dump(book_json(book)), std::nullopt);
  if (!written) return std::unexpected(written.error().sentence);
  return {};
}

}  // namespace ondrel::rewind
