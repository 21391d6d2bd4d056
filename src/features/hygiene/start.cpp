#include "features/hygiene/start.hpp"

#include "features/hygiene/app_folder.hpp"

namespace ondrel::hygiene {

void start(const std::filesystem::path& data) { remember_data_dir(data); }

}  // namespace ondrel::hygiene
