#include "features/orchestrator/checked_store.hpp"

#include "base/failure.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Builds a document's first `levels` levels of arrays and objects. One that
// opens deeper is placed empty, of its kind, and what it holds is passed
// over: a member nested to any depth is read without being built.
class OutlineBuilder : public json::ValueBuilder {
 public:
  explicit OutlineBuilder(std::size_t levels) : levels_(levels) {}

  bool null() override { return skipped_ > 0 || ValueBuilder::null(); }
  bool boolean(bool b) override { return skipped_ > 0 || ValueBuilder::boolean(b); }
  bool number_integer(number_integer_t n) override { return skipped_ > 0 || ValueBuilder::number_integer(n); }
  bool number_unsigned(number_unsigned_t n) override { return skipped_ > 0 || ValueBuilder::number_unsigned(n); }
  bool number_float(number_float_t n, const string_t& t) override {
    return skipped_ > 0 || ValueBuilder::number_float(n, t);
  }
  bool string(string_t& s) override { return skipped_ > 0 || ValueBuilder::string(s); }
  bool key(string_t& k) override { return skipped_ > 0 || ValueBuilder::key(k); }
  bool start_object(std::size_t n) override { return open(n, true); }
  bool start_array(std::size_t n) override { return open(n, false); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }

 private:
  bool open(std::size_t n, bool object) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (kept_ == levels_) {
      skipped_ = 1;
      return object ? ValueBuilder::start_object(0) && ValueBuilder::end_object()
                    : ValueBuilder::start_array(0) && ValueBuilder::end_array();
    }
    ++kept_;
    return object ? ValueBuilder::start_object(n) : ValueBuilder::start_array(n);
  }
  bool close(bool object) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    --kept_;
    return object ? ValueBuilder::end_object() : ValueBuilder::end_array();
  }

  std::size_t levels_;
  std::size_t kept_ = 0;
  std::size_t skipped_ = 0;
};

// The outline of a text already known to be JSON, and the store's check of it.
std::expected<Json, std::string> checked_outline(const CheckedTextStore& store, std::string_view text) {
  OutlineBuilder outline(store.outline_levels);
  if (!Json::sax_parse(text.begin(), text.end(), &outline)) return std::unexpected(std::move(outline.error));
  TRY(store.outline(outline.root));
  return std::move(outline.root);
}

}  // namespace

std::expected<Json, std::string> check_stored_text(const CheckedTextStore& store, std::string_view text) {
  if (text.size() > store.rules.max_bytes) return std::unexpected(std::string(store.too_large));
  TRY(json::check(text));
  return checked_outline(store, text);
}

std::string load_stored_text(const CheckedTextStore& store, const std::filesystem::path& data_dir) {
  // An empty file is nothing stored yet and stays where it is; one of white
  // space only is checked like any other text, and set aside.
  std::error_code ec;
  const auto path = data_dir / store.file_name;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) return {};
  JsonStoreRules rules = store.rules;
  rules.text_only = true;
  auto read = read_json_store(path, rules, [&](const StoredJson& s) -> std::expected<void, std::string> {
    TRY(checked_outline(store, s.text));
    return {};
  });
  if (!read || !read->stored) return {};
  return std::move(read->stored->text);
}

std::expected<void, std::string> save_stored_text(const CheckedTextStore& store, const std::filesystem::path& data_dir,
                                                  std::string_view text) {
  TRY(check_stored_text(store, text));
  auto written = write_json_store(data_dir / store.file_name, text, store.rules);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace ondrel
