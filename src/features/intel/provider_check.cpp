/*
 * Runs the tool's provider check once the folder, the id and the offered command have been tested
 * in that order. The id is narrowed to a small character set before it is put, quoted, into a
 * shell line.
 */
#include "features/intel/provider_check.hpp"

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/intel/calls.hpp"

namespace ondrel {

// ASCII by value: the process locale (which the toolkit takes from the
// environment) must not make a byte of a UTF-8 letter count as a letter.
bool provider_id_ok(const std::string& id) {
  // The limit counts bytes; 64 pass and 65 do not.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

std::expected<Json, std::string> provider_check(const std::string& folder, const std::string& id) {
  if (!intel::is_folder(folder)) return std::unexpected("The project folder is missing.");
  if (!provider_id_ok(id)) return std::unexpected("Not a provider: " + id);
  auto handle = connect_service(false);
  if (!handle || !handle->capabilities.is_object() || !capability_offers_cli(handle->capabilities, "provider", "check"))
    return std::unexpected("Ondrel on this host cannot check providers yet.");
  auto run = TRY(run_ondrel_shell_line("ondrel provider check " + process::shell_quote(id) + " --json", folder));
  // The exit status is not consulted. An object with a boolean connected is the answer even when
  // it says false, so an unreachable provider is a result and not an error.
  if (auto o = parse_json_lines(run.stdout_bytes); o && o->contains("connected") && (*o)["connected"].is_boolean())
    return *o;
  // Standard output stands in for the error text when standard error is blank.
  return std::unexpected(cli_failure_text(text::trim(run.stderr_bytes).empty() ? run.stdout_bytes : run.stderr_bytes));
}

}  // namespace ondrel
