/*
 * Answers with the plans feature's project folder test, passed on unchanged.
 */
#include "features/stop_sharing/share_identity.hpp"

#include "features/plans/markers.hpp"

namespace ondrel {

bool has_share_identity(const std::string& folder) { return is_project_folder(folder); }

}  // namespace ondrel
