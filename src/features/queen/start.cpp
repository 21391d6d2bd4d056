#include "features/queen/start.hpp"

#include <utility>

namespace ondrel::queen {

void start(const std::filesystem::path& data, const std::filesystem::path& logbook_dir, LogbookAppend append) {
  init_refusal_log(data, logbook_dir);
  set_logbook_append(std::move(append));
}

}  // namespace ondrel::queen
