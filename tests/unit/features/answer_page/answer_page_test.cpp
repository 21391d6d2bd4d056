/*
 * Saves answer pages into a scratch folder and checks both what is refused and what reaches the
 * disk. The first test walks a list of refusals, each with its exact sentence, then the saves that
 * must succeed. The second looks at the content and mode after a save, and the third puts text
 * straight to is_drawn_diagram with no file involved.
 */
#include "features/answer_page/answer_page.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/sandbox.hpp"

namespace ondrel::answer_page {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

TEST(AnswerPageSave, ChecksComeInOrder) {
  Sandbox box;
  const std::string dir = box.root.string();
  struct Case {
    std::string path;
    std::string text;
    std::string want;
  };
  box.mkdir("folder.html");
  // The link leads to a folder, so it must be refused with the same sentence as the folder itself.
  fs::create_symlink(box.path("folder.html"), box.path("link.html"));
  // A NUL would cut the path the system sees short, to this file's name.
  box.write("victim", "kept");
  // The length 13 on the last path counts 7 characters of /victim, the NUL and 5 of .html. Without
  // it the string would end at the NUL and lose its extension.
  std::vector<Case> cases = {
      {"x.html", "<p>", "The page can only be saved to a full path."},
      {dir + "/x", "<p>", "The page can only be saved as an .html file."},
      {dir + "/.html", "<p>", "The page can only be saved as an .html file."},
      {dir + "/x.txt", "<p>", "The page can only be saved as an .html file."},
      {dir + "/x.svg", "<html></html>", "Only a drawn diagram can be saved as an .svg file."},
      {dir + "/x.html", std::string(kPageCap + 1, 'a'), "The page is too large to save (more than 8 MB)."},
      {dir + "/missing/x.html", "<p>", "The folder to save in does not exist."},
      {dir + "/folder.html", "<p>", "A folder of that name is already there."},
      {dir + "/link.html", "<p>", "A folder of that name is already there."},
      {dir + "/bad\xff.html", "<p>", "The file name cannot be used."},
      {dir + std::string("/victim\0.html", 13), "<p>", "The page could not be saved: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = save_answer_page(c.path, c.text);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
  // The old text shows that the path with the NUL was not cut to this name and written.
  EXPECT_EQ(box.read("victim"), "kept");
  EXPECT_TRUE(save_answer_page(dir + "/x.HTML", "<p>"));
  // Text of exactly kPageCap passes, while one character more was refused above.
  EXPECT_TRUE(save_answer_page(dir + "/x.Htm", std::string(kPageCap, 'a')));
  EXPECT_TRUE(save_answer_page(dir + "/d.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(box.root))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

TEST(AnswerPageSave, ReplacesInPlaceAndKeepsTheMode) {
  Sandbox box;
  const auto target = box.write("page.html", "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(save_answer_page(target.string(), "<h1>new</h1>"));
  EXPECT_EQ(box.read("page.html"), "<h1>new</h1>");
  EXPECT_EQ(testing::mode_of(target), 0600u);

  // A umask of 022 takes write from group and others, 0666 to 0644, so the expected mode does not
  // hang on the shell running the tests.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(save_answer_page(box.path("fresh.html").string(), "x"));
  ::umask(old_mask);
  EXPECT_EQ(testing::mode_of(box.path("fresh.html")), 0644u);
}

TEST(AnswerPageSave, DiagramTest) {
  struct Case {
    std::string text;
    bool want;
  };
  // A byte order mark, blanks and one xml declaration may come before the root, and blanks after
  // it. The root must be a single closed element named exactly svg.
  std::vector<Case> cases = {
      {"<svg width=\"10\"><g/></svg>  \n", true},
      {"\xEF\xBB\xBF  <?xml version=\"1.0\"?>\n<svg>\n</svg>", true},
      {"<?xml?><svg/>", true},
      {"<?xml-stylesheet href=\"a.css\"?><svg></svg>", false},
      {"<svg/>", true},
      {"<svg></svg><svg/>", false},
      {"<svg><?pi?></svg>", false},
      {"<svgx></svgx>", false},
      {"<svg", false},
      {"<svg><g>", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_drawn_diagram(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ondrel::answer_page
