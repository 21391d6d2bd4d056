#include "features/media/start.hpp"

#include "features/media/cache.hpp"

namespace ondrel::media {

void start(const std::filesystem::path& data) { rotate_media_cache(data); }

}  // namespace ondrel::media
