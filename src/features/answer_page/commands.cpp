// The command that saves an answer page or a drawn diagram.
#include "app/dispatch.hpp"
#include "features/answer_page/answer_page.hpp"

namespace ondrel::answer_page {

void register_commands(Dispatcher& d) {
  d.async("answer_page_save", {"path", "text"}, [](std::string path, std::string text) -> Answer {
    if (auto r = save_answer_page(path, text); !r) return std::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace ondrel::answer_page
