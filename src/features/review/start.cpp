/*
 * Registers a step that locks the weakly held file service for each post and drops the post once
 * that service is gone.
 */
#include "features/review/start.hpp"

#include "features/attach/hook_post.hpp"
#include "features/review/recording.hpp"

namespace ondrel::review {

void start(std::weak_ptr<HostFileService> host_files) {
  set_review_shell_step([host_files = std::move(host_files)](const Json& post, bool host) {
    if (auto files = host_files.lock()) handle_review_hook(*files, post, host);
  });
}

}  // namespace ondrel::review
