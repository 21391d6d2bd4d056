// The command that saves an answer page or a drawn diagram.
#include <exception>
#include <string>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/answer_page/answer_page.hpp"

namespace ondrel::answer_page {

void register_commands(Dispatcher& d) {
  d.async("answer_page_save", {"path", "text"}, [](std::string path, std::string text) -> NullAnswer {
    try {
      TRY(save_answer_page(path, text));
    } catch (const std::exception& e) {
      return std::unexpected(Failure(std::string("The page could not be saved: ") + e.what()));
    }
    return nullptr;
  });
}

}  // namespace ondrel::answer_page
