// Docs pages and search answers at size: 5,000 page-level anchors placed
// over 1,000 sections by the mention test, and a text answer of 400 hits
// over 30 files read into groups with the lines around each hit.
#include <string>
#include <vector>

#include "bench/core/bench_support.hpp"
#include "features/docs/page_record.hpp"
#include "features/search/reading.hpp"
#include "features/search/search.hpp"

using namespace ondrel;

// Builds two synthetic inputs in memory and times their readers: a page for normalize_doc_page,
// then a text answer for read_text_answer, whose hits go on to apply_line_context. The page and
// the answer are made once, outside the clock, and reused by each round.
int main() {
  Json page = {{"id", "big"}, {"title", "Big"}, {"sections", Json::array()}, {"anchors", Json::array()}};
  for (int s = 0; s < 1000; ++s)
    page["sections"].push_back(
        Json{{"heading", "Part " + std::to_string(s)},
             {"text", "This part covers src/mod" + std::to_string(s) + "/lib.rs and its helpers."}});
  // 7 shares no factor with 1,000, so the paths step through the sections out of order and each
  // section is named by exactly five anchors; anchor 143 names mod1.
  for (int a = 0; a < 5000; ++a)
    page["anchors"].push_back(Json{{"path", "src/mod" + std::to_string((a * 7) % 1000) + "/lib.rs"},
                                   {"symbol", "f" + std::to_string(a)},
                                   {"state", a % 13 == 0 ? "moved" : "ok"}});
  std::vector<double> place;
  for (int r = 0; r < 5; ++r) place.push_back(bench::time_ms([&] { (void)docs::normalize_doc_page(page); }));
  bench::report("docs_place_5000_anchors_1000_sections", place);

  std::string answer = "400 matches in 30 files\n";
  for (int h = 0; h < 400; ++h)
    answer += "src/file" + std::to_string(h % 30) + ".rs:" + std::to_string(10 + h) + " let value = compute(" +
              std::to_string(h) + "); \u2208run@L3\n";
  std::vector<double> read;
  for (int r = 0; r < 20; ++r)
    read.push_back(bench::time_ms([&] {
      auto reading = search::read_text_answer(answer, "/nonexistent");
      std::string numbered;
      for (int n = 1; n < 500; ++n) numbered += "  " + std::to_string(n) + "| line " + std::to_string(n) + "\n";
      for (auto& f : reading.files) search::apply_line_context(f.hits, numbered);
    }));
  bench::report("search_read_400_hits_30_files", read);
  return 0;
}
