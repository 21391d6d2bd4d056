/*
 * Turns failed record reads into text that tells where the input went wrong, in two ways. For a
 * parsed value, place_in searches the tree for the failing node and spells out its path. For raw
 * text, PlacedDocument::parse feeds the parser through an iterator that counts bytes, Builder
 * notes the count at each event, and assign_marks ties the counts to the finished nodes, so that
 * place_of can give line and column. Both identify nodes by address, so a ReadError must be used
 * with the very tree it was read from.
 */
#include "records/record.hpp"

#include <cctype>
#include <iterator>
#include <unordered_map>

namespace ondrel::records {

std::string expected_one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// The error keeps a pointer to `v`, not a copy, so the tree holding `v` must outlive it.
ReadError at_value(const Json& v, std::string message) {
  return ReadError{std::move(message), &v, ReadError::Spot::value};
}

namespace {

// Appends the steps from `node` down to `target`: ".key" (or `["odd key"]`
// for a key that is not a plain name) and "[index]".
bool path_to(const Json& node, const Json* target, std::string& path) {
  // Compares addresses, not contents: an equal value elsewhere in the tree does not match.
  if (&node == target) return true;
  // The length on entry serves two ends: resizing to it undoes a step that led nowhere, and zero
  // means the root, whose first key takes no dot. The path grows as `hosts`, `hosts[0]`,
  // `hosts[0].no_proxy`.
  const std::size_t mark = path.size();
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string& key = it.key();
      bool plain = !key.empty();
      for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
      if (plain) path += (mark ? "." : "") + key;
      else path += "[" + json::dump(Json(key)) + "]";
      if (path_to(it.value(), target, path)) return true;
      path.resize(mark);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      path += "[" + std::to_string(i) + "]";
      if (path_to(node[i], target, path)) return true;
      path.resize(mark);
    }
  }
  return false;
}

}  // namespace

std::string place_in(const Json& root, const ReadError& e) {
  std::string path;
  if (!e.at || e.at == &root || !path_to(root, e.at, path) || path.empty()) return "";
  return " at `" + path + "`";
}

Json fold_repeated_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& el : v) out.push_back(fold_repeated_keys(el));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  // Assigning through the key overwrites an earlier member in its place: {"a":1,"b":2,"a":3}
  // becomes {"a":3,"b":2}.
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = fold_repeated_keys(it.value());
  return out;
}

// Byte offsets (count of bytes read when the parser reported the item) of
// each value, of each member's key (by the member's value) and of the end of
// each object or array.
struct PlacedDocument::Marks {
  // Keyed by node address, so the entries hold only while the document's nodes stay where they
  // are.
  std::unordered_map<const Json*, std::size_t> value, key, end;
};

namespace {

// A character iterator that reports how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* read) : p_(p), base_(base), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // The count goes through a pointer, so copies of the iterator the parser makes update the same
    // counter. The end iterator has none.
    if (read_) *read_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* read_ = nullptr;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Builds the document keeping every member, repeated keys included, and
// notes the read offset at each event in document order.
class Builder : public json::ValueBuilder {
 public:
  Builder(std::string_view text, const std::size_t* read)
      : json::ValueBuilder("recursion limit exceeded"), text_(text), read_(read) {}

  bool null() override { return noted(ValueBuilder::null()); }
  bool boolean(bool b) override { return noted(ValueBuilder::boolean(b)); }
  bool number_integer(number_integer_t n) override { return number(ValueBuilder::number_integer(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(ValueBuilder::number_unsigned(n)); }
  bool number_float(number_float_t n, const string_t& t) override { return number(ValueBuilder::number_float(n, t)); }
  bool string(string_t& s) override { return noted(ValueBuilder::string(s)); }
  bool start_object(std::size_t n) override { return noted(ValueBuilder::start_object(n)); }
  bool start_array(std::size_t n) override { return noted(ValueBuilder::start_array(n)); }
  bool end_object() override { return noted(ValueBuilder::end_object()); }
  bool end_array() override { return noted(ValueBuilder::end_array()); }

  bool key(string_t& k) override {
    auto& members = open_object();
    // Appended as is: the map's own insert would fold a repeated key.
    static_cast<Json::object_t::Container&>(members).emplace_back(std::move(k), Json());
    // Taken after the append, because growing the container can move its members. It points at the
    // new null slot, which is to receive the value that follows.
    member = &members.back().second;
    return noted(true);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's own position is cut from the message because parse() appends one from the byte
    // count. Returning false stops the parse.
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto colon = what.find(": "); colon != std::string::npos && what.find("column") < colon)
      what = what.substr(colon + 2);
    else if (auto bracket = what.find("] "); bracket != std::string::npos) what = what.substr(bracket + 2);
    error = what;
    return false;
  }

  // One entry per event: a scalar or the start of a container, a key, the end of a container.
  // assign_marks relies on this order.
  std::vector<std::size_t> offsets;

 private:
  bool noted(bool ok) {
    offsets.push_back(*read_);
    return ok;
  }
  bool number(bool ok) {
    // The lexer reads one byte past a number before it reports it.
    std::size_t at = *read_;
    // In `[12,3]` four bytes are read when 12 is reported; the fourth is the comma, so the offset
    // becomes 3. A number that ends the text has no byte after it, and its offset stays.
    if (at > 0 && at <= text_.size() && !is_number_char(text_[at - 1])) --at;
    offsets.push_back(at);
    return ok;
  }

  std::string_view text_;
  const std::size_t* read_;
};

// Walks the built document in the parser's event order and pairs each node
// with its offset.
void assign_marks(const Json& node, const std::vector<std::size_t>& offsets, std::size_t& next,
                  PlacedDocument::Marks& marks) {
  // Yields 0 should the offsets run out, instead of reading past the list.
  auto take = [&] { return next < offsets.size() ? offsets[next++] : std::size_t{0}; };
  // The visiting order must match Builder's events exactly, or every later offset lands on the
  // wrong node. For {"a":1} the offsets are 1, 4, 6 and 7: the object's start, the key, the value,
  // the object's end.
  marks.value[&node] = take();
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      marks.key[&it.value()] = take();
      assign_marks(it.value(), offsets, next, marks);
    }
    marks.end[&node] = take();
  } else if (node.is_array()) {
    for (const auto& el : node) assign_marks(el, offsets, next, marks);
    marks.end[&node] = take();
  }
}

// " at line L column C" of the last byte read before `offset`.
std::string line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i + 1 < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  // Columns count bytes from 1, not characters; column 0 comes up when nothing was read.
  std::size_t column = offset > line_start ? offset - line_start : 0;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<std::unique_ptr<PlacedDocument>, std::string> PlacedDocument::parse(std::string_view text) {
  std::unique_ptr<PlacedDocument> doc(new PlacedDocument());
  // The text is copied before parsing because the iterators and Builder point into this copy, and
  // place_of scans it again later.
  doc->text_.assign(text);
  std::size_t read = 0;
  const char* base = doc->text_.data();
  Builder builder(doc->text_, &read);
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(base, base, &read), CountingIterator(base + doc->text_.size(), base, nullptr),
                         &builder);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    // Covers a parse that stopped without leaving a sentence of its own.
    if (builder.error.empty()) builder.error = "the text is not JSON";
    return std::unexpected(builder.error + line_and_column(doc->text_, read));
  }
  // The tree must be in its final place before assign_marks runs: moving it afterwards would
  // change the root's address and lose its marks.
  doc->root_ = std::move(builder.root);
  doc->marks_ = std::make_shared<Marks>();
  std::size_t next = 0;
  assign_marks(doc->root_, builder.offsets, next, *doc->marks_);
  return doc;
}

std::string PlacedDocument::place_of(const ReadError& e) const {
  // The spot picks the table: `key` for an unknown or repeated key, `end` for a missing field or a
  // wrong array length, which show only once the container closes, and `value` for the rest.
  const auto& table = e.spot == ReadError::Spot::key   ? marks_->key
                      : e.spot == ReadError::Spot::end ? marks_->end
                                                       : marks_->value;
  // A node without a mark, or an error without one, is reported at the end of the text.
  std::size_t offset = text_.size();
  if (auto it = table.find(e.at); it != table.end()) offset = it->second;
  return line_and_column(text_, offset);
}

}  // namespace ondrel::records
