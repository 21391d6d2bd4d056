/*
 * Forwards the data folder unchanged to the service layer's setter.
 */
#include "features/hygiene/start.hpp"

#include "features/companion/client/service.hpp"

namespace ondrel::hygiene {

void start(const std::filesystem::path& data) { set_service_data_folder(data); }

}  // namespace ondrel::hygiene
