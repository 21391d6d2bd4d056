// The rewind store: one book per session in <review folder>/rewind, naming
// the folder its turn points belong to, the points and the saved states
// that going back leaves for its undo.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::rewind {

struct Point {
  uint32_t n = 0;
  std::string tree;
  std::string commit;
  std::optional<std::string> head;
  uint64_t at = 0;

  static constexpr std::string_view record_name = "Point";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("n", &Point::n), required("tree", &Point::tree), required("commit", &Point::commit),
                      required("head", &Point::head), required("at", &Point::at)};
  }
};

struct Saved {
  uint32_t k = 0;
  std::string tree;
  std::string commit;
  uint64_t at = 0;
  bool partial = false;

  static constexpr std::string_view record_name = "Saved";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("k", &Saved::k), required("tree", &Saved::tree), required("commit", &Saved::commit),
                      required("at", &Saved::at), field("partial", &Saved::partial)};
  }
};

struct Book {
  std::string id;
  std::string root;
  std::vector<Point> points;
  std::vector<Saved> saved;
  uint32_t next = 0;
  uint32_t next_saved = 0;
};

// One changed file in the answers of the preview and of going back.
struct FileOut {
  std::string path;
  std::string status;

  static constexpr std::string_view record_name = "FileOut";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("path", &FileOut::path), required("status", &FileOut::status)};
  }
};

Json point_json(const Point& p);
Json book_json(const Book& b);
Json files_json(const std::vector<FileOut>& files);
// The book in its written form, or why the text is not one.
std::expected<Book, std::string> read_book(std::string_view text);

// Guards every read-modify-write of any book.
std::mutex& rewind_store_lock();

std::expected<std::filesystem::path, std::string> book_path(const std::string& session_id);
// A fresh book when the file is missing or unreadable (an unreadable one
// stays where it is until the next save replaces it).
std::expected<Book, std::string> load_book(const std::string& session_id);
std::expected<void, std::string> save_book(const Book& book);

}  // namespace ondrel::rewind
