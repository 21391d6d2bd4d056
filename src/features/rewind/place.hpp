// Where a session's turn points live: a repository on this computer, or one
// on a host, where every git command and file move of a checkpoint runs in
// the host file service. The operations below take the same arguments and
// give the same answers either way, so the points, the preview and going
// back do not care where the folder lies.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/rewind/fork.hpp"
#include "features/rewind/restore.hpp"
#include "features/rewind/snapshot.hpp"
#include "features/rewind/store.hpp"
#include "features/rewind/tree_diff.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::rewind {

// The refs of a repository on this computer, which the place's operations
// below use when the place has no host.

// Creates `ref` at `commit` only when no such ref exists; false when one
// does (the caller then takes the next number), an error otherwise.
std::expected<bool, std::string> create_ref_if_absent(const OpLimit& limit, const std::filesystem::path& folder,
                                                      const std::string& ref, const std::string& commit);
// True when the ref exists now.
bool ref_exists(const OpLimit& limit, const std::filesystem::path& folder, const std::string& ref);

void delete_ref(const std::filesystem::path& folder, const std::string& ref);

struct TurnPlace {
  std::optional<std::string> host;  // none for this computer
  std::filesystem::path root;       // the repository top
};

TurnPlace place_of(const Book& book);
// Both name one folder: the same host and, here, the same folder however
// spelled; on a host the same path.
bool same_place(const Book& book, const std::optional<std::string>& host, const std::filesystem::path& folder);

bool place_is_folder(HostFileService& host_files, const TurnPlace& place);
// Milliseconds since 1970 by the clock of the place's computer, which
// stamps its agents' messages (this computer's when the host does not say).
uint64_t place_now_ms(HostFileService& host_files, const TurnPlace& place);
std::optional<std::string> place_head(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place);
std::expected<std::string, std::string> place_snapshot(HostFileService& host_files, const OpLimit& limit,
                                                       const TurnPlace& place);
enum class CommitKind { point, saved };
std::expected<std::string, std::string> place_commit(HostFileService& host_files, const OpLimit& limit,
                                                     const TurnPlace& place, const std::string& tree,
                                                     const std::optional<std::string>& parent, CommitKind kind);
// Creates the ref only when it is not there; false when it is.
std::expected<bool, std::string> place_create_ref(HostFileService& host_files, const OpLimit& limit,
                                                  const TurnPlace& place, const std::string& ref,
                                                  const std::string& commit);
// Creates the ref or moves it to `commit` when it is there already.
std::expected<void, std::string> place_set_ref(HostFileService& host_files, const OpLimit& limit,
                                               const TurnPlace& place, const std::string& ref,
                                               const std::string& commit);
bool place_ref_exists(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                      const std::string& ref);
// Whether the tree object is in the repository; a stop reason as the error.
std::expected<bool, std::string> place_has_tree(HostFileService& host_files, const OpLimit& limit,
                                                const TurnPlace& place, const std::string& tree);
// Deleted under the limit; failures are ignored.
void place_delete_ref(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                      const std::string& ref);
// Deleted with no limit of the operation's own; failures are ignored.
void place_delete_ref_now(HostFileService& host_files, const TurnPlace& place, const std::string& ref);
// The refs under the prefix (none on a failure).
std::vector<std::string> place_refs(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                                    const std::string& prefix);

struct PlaceChanges {
  std::vector<FileOut> files;
  std::vector<std::string> left;
};
std::expected<PlaceChanges, std::string> place_changes(HostFileService& host_files, const OpLimit& limit,
                                                       const TurnPlace& place, const std::string& now_tree,
                                                       const std::string& target_tree);
std::expected<RestoreOutcome, RestoreFailure> place_restore(HostFileService& host_files, const OpLimit& limit,
                                                            const TurnPlace& place, const std::string& now_tree,
                                                            const std::string& target_tree);

// A Claude Code conversation of the session folder `folder` on `host` cut
// back to before the message stamped `ts`, as fork_claude_conversation
// does here: the copy is made on the host, beside the transcript.
std::expected<ForkedCopy, std::string> fork_claude_on_host(HostFileService& host_files, const std::string& host,
                                                           const std::string& folder, const std::string& sid,
                                                           const std::string& ts, const std::string& new_sid);

}  // namespace ondrel::rewind
