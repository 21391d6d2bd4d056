// What the review feature starts at set-up: the step the hook receiver runs
// for each shell tool post, over the application's host file service.
#pragma once

#include <memory>

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

// Records each shell tool post's effect on its turn while the service lives.
void start(std::weak_ptr<HostFileService> host_files);

}  // namespace ondrel::review
