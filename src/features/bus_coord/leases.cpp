/*
 * Lists, claims and releases leases by asking the companion service first and running the command
 * line tool when the service does not serve the request. The two routes end in the same readers,
 * so an answer is judged alike wherever it came from. Listing falls back on any unusable service
 * reply, because reading twice does no harm. A claim or release falls back only when the service
 * did not serve it at all: after a failed or unreadable reply the write may already have happened,
 * and a second attempt could repeat it.
 */
#include "features/bus_coord/leases.hpp"

#include <filesystem>

#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::bus_coord {

namespace {

// Bounds one run of the command line tool. It applies after the service's own limit, so a list can
// wait up to 25 seconds for the service and then 20 more here.
constexpr std::chrono::seconds kLeaseCliLimit{20};
constexpr std::chrono::seconds kListLimit{25};
// The limit given to the line clipper for lease members; a claim's holder has its own, 256.
constexpr size_t kLeaseTextMax = 512;

const char kUnsafeRoot[] = "That project folder cannot be named to Ondrel.";
const char kNoFolder[] = "No project folder to claim in.";
const char kBadKind[] = "A lease is on a path, a symbol or a Work Graph node.";
const char kBadClaim[] = "Name what to claim, for 1 to 60 minutes.";
const char kBadRelease[] = "That lease cannot be named to Ondrel.";
const char kUnreadable[] = "Ondrel did not confirm it. Look at the leases before trying again.";

// Whether the project root can go to the command line as the value of
// "--project-root": it is passed as it stands, unless the tool would read it
// as an option of its own or a NUL byte would cut it short to another folder.
bool root_passes_as_value(std::string_view root) {
  // Trimming serves the test alone, as the root is passed on unchanged: " -x" is refused, while
  // "/src/-x" passes because its dash is not in front.
  return !text::trim(root).starts_with('-') && root.find('\0') == std::string_view::npos;
}

// Wording for a write whose fate is unknown. It sends the person to the list first, since the
// lease may already be taken or given back.
std::string unconfirmed(const std::string& why) {
  return "Ondrel did not confirm it (" + why + "). It may have happened; look at the leases before trying again.";
}

// A member that is a non-empty string, cleaned; none otherwise.
std::optional<std::string> present(const Json& record, const char* key) {
  // Absent, of another type and empty all give none, so callers need a single test for a required
  // member.
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return clip_one_line(it->get_ref<const std::string&>(), kLeaseTextMax);
}

// What a write through the service came to: an answer to read, a sentence,
// or not served at all.
struct WriteOutcome {
  // At most one of answer and error is set. When served is false both are empty, and that is the
  // callers' signal to try the command line tool.
  std::optional<Json> answer;
  std::optional<std::string> error;
  bool served = true;
};

WriteOutcome post_write(std::string_view kind, const Json& body,
                        std::chrono::nanoseconds answer_limit = kPostReadLimit) {
  ServiceReply reply = service_post_kind(kind, body, {}, answer_limit);
  // None is the one outcome that permits the fallback. Failed, just below, counts as served
  // because the request may have reached the service before it failed.
  if (reply.kind == ServiceReply::Kind::None) return {std::nullopt, std::nullopt, false};
  if (reply.kind == ServiceReply::Kind::Failed) return {std::nullopt, unconfirmed(reply.message), true};
  // A reply that is not JSON still means the service took the request, so it becomes a sentence
  // and not a reason to send the write again.
  auto doc = json::parse(text::trim(reply.answer.text));
  if (!doc) return {std::nullopt, std::string(kUnreadable), true};
  return {std::move(*doc), std::nullopt, true};
}

// Turns an answer from either route into a list or a failure. Failures here say offered = true,
// because something did answer for leases; via tells which route it was.
LeasesAnswer leases_from_answer(const Json& answer, const std::string& via) {
  // An error answer is looked for first, so its own message is shown and not the general one about
  // missing leases.
  if (auto err = cli_error_from_answer(answer)) return LeasesFailed{{}, true, via, err->message};
  auto list = answer.is_object() ? answer.find("leases") : answer.end();
  if (!answer.is_object() || list == answer.end() || !list->is_array())
    return LeasesFailed{{}, true, via, "Ondrel answered without leases."};
  LeaseList out{{}, {}, via, {}};
  // A record without a required member is skipped and does not spoil the list: of ten records with
  // one lacking its owner, nine are shown.
  for (const auto& record : *list)
    if (auto lease = bus_lease_record(record)) out.leases.push_back(std::move(*lease));
  return out;
}

// A refused claim is a normal result with granted = false, often with a holder; the error side is
// for answers that do not settle the question.
std::expected<LeaseClaim, std::string> claim_from_answer(const Json& answer) {
  if (auto err = cli_error_from_answer(answer)) return std::unexpected(err->message);
  // Looking up a member is done on objects alone; any other JSON value takes end() and is turned
  // away by the test below.
  auto granted = answer.is_object() ? answer.find("granted") : answer.end();
  if (!answer.is_object() || granted == answer.end() || !granted->is_boolean())
    return std::unexpected("Ondrel did not say whether it was granted.");
  LeaseClaim result;
  result.granted = granted->get<bool>();
  // The lease stays empty when its record does not convert, so granted = true does not promise a
  // lease to the reader.
  if (auto l = answer.find("lease"); l != answer.end()) result.lease = bus_lease_record(*l);
  if (auto h = answer.find("held_by"); h != answer.end() && h->is_string())
    result.held_by = clip_one_line(h->get_ref<const std::string&>(), 256);
  return result;
}

// The returned value is the answer's own "released" flag, so false means the release was answered
// but did not take place, which differs from an error.
std::expected<bool, std::string> released_from_answer(const Json& answer) {
  if (auto err = cli_error_from_answer(answer)) return std::unexpected(err->message);
  auto released = answer.is_object() ? answer.find("released") : answer.end();
  if (!answer.is_object() || released == answer.end() || !released->is_boolean())
    return std::unexpected("Ondrel did not say whether it was released.");
  return released->get<bool>();
}

}  // namespace

bool bus_arg_is_safe(std::string_view s) {
  // Length is counted in bytes before trimming: 256 pass, 257 do not, even if the surplus is
  // blanks.
  if (s.size() > 256) return false;
  std::string_view t = text::trim(s);
  if (t.empty() || t.front() == '-') return false;
  // The step happens inside next_code_point, which moves i past a whole character. The untrimmed
  // text is scanned, so a newline at the end is refused too.
  for (size_t i = 0; i < s.size();)
    if (text::is_control(text::next_code_point(s, i))) return false;
  return true;
}

// Four members are required; path and expires_at may be missing and then stay empty. The record's
// "owner_agent_id" becomes the owner field.
std::optional<BusLease> bus_lease_record(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto ref = present(record, "lease_ref");
  auto kind = present(record, "resource_kind");
  auto resource = present(record, "resource_ref");
  auto owner = present(record, "owner_agent_id");
  if (!ref || !kind || !resource || !owner) return std::nullopt;
  return BusLease{*ref, *kind, *resource, present(record, "path"), *owner, present(record, "expires_at")};
}

std::optional<Json> bus_lease_view(const Json& record) {
  auto lease = bus_lease_record(record);
  if (!lease) return std::nullopt;
  return write_record(*lease);
}

// None sends the callers to their "not offered" sentence, so it must not be used for an error the
// tool explained. Such an error is returned as the answer, and the readers above extract its
// message.
std::optional<Json> bus_cli_answer(const std::vector<std::string>& args, std::string_view kind) {
  auto run = run_ondrel_json(args, kLeaseCliLimit, std::nullopt);
  if (!run) return std::nullopt;
  const Json& answer = run->value;
  // The kind must match exactly; a JSON answer of another kind, without an error in it, is treated
  // as no answer.
  if (answer.is_object())
    if (auto k = answer.find("kind"); k != answer.end() && k->is_string() && k->get_ref<const std::string&>() == kind)
      return answer;
  auto err = cli_error_from_answer(answer);
  // A tool that lacks the action is recognised by this piece of its message, so the test depends
  // on that wording.
  if (!err || err->message.find("unknown bus action") != std::string::npos) return std::nullopt;
  return answer;
}

LeasesAnswer bus_leases(const std::string& project_root) {
  std::optional<Json> answer;
  std::string via = "service";
  GetOutcome got = service_get("bus.leases", std::nullopt, {{"project_root", project_root}}, kListLimit);
  // An answer that does not parse leaves the optional empty, and the command line tool is asked
  // next. A parsed error answer is kept, and the tool is not run.
  if (got.kind == GetOutcome::Kind::Answered)
    if (auto doc = json::parse(got.answer.text)) answer = std::move(*doc);
  if (!answer) {
    // Tested here and not at the top, because the service receives the root as a query value,
    // where a leading dash is not an option. No via is given, as no route answered.
    if (!root_passes_as_value(project_root)) return LeasesFailed{{}, true, std::nullopt, kUnsafeRoot};
    answer = bus_cli_answer({"bus", "leases", "--json", "--project-root", project_root}, "bus.leases");
    // The only place where offered is false: neither the service nor the tool gave a usable
    // answer.
    if (!answer) return LeasesFailed{{}, false, std::nullopt, kNotOffered};
    via = "cli";
  }
  return leases_from_answer(*answer, via);
}

Json bus_leases_body(const std::string& project_root) { return write_record(bus_leases(project_root)); }

// Checks everything before sending, then writes through the service or the tool. The same trimmed
// name and digits go to both routes, so they ask for the same lease.
std::expected<LeaseClaim, std::string> bus_lease_claim(const std::string& project_root, const std::string& kind,
                                                       const std::string& resource, uint64_t minutes,
                                                       std::chrono::nanoseconds answer_limit) {
  // With an error code the folder test does not throw for a file system error; it answers false,
  // which ends in the "no folder" sentence.
  std::error_code ec;
  // A NUL byte would have the folder test look at a shorter path than the
  // one sent on.
  if (project_root.empty() || project_root.find('\0') != std::string::npos ||
      !std::filesystem::is_directory(project_root, ec))
    return std::unexpected(kNoFolder);
  if (kind != "path" && kind != "symbol" && kind != "work_graph_node") return std::unexpected(kBadKind);
  // The name is tested as typed and trimmed afterwards. Minutes 1 and 60 are both accepted, 0 and
  // 61 are not.
  if (!bus_arg_is_safe(resource) || minutes < 1 || minutes > 60) return std::unexpected(kBadClaim);
  const std::string name(text::trim(resource));
  const std::string digits = std::to_string(minutes);
  Json body = Json::object();
  body["project_root"] = project_root;
  body["agent"] = kPersonAgent;
  body["resource_kind"] = kind;
  body["resource"] = name;
  body["minutes"] = digits;

  WriteOutcome out = post_write("bus.claim", body, answer_limit);
  // Returns before the fallback, so that an unconfirmed claim is not made a second time.
  if (out.error) return std::unexpected(*out.error);
  if (!out.served) {
    if (!root_passes_as_value(project_root)) return std::unexpected(kUnsafeRoot);
    out.answer = bus_cli_answer({"bus", "claim", "--json", "--project-root", project_root, "--agent", kPersonAgent,
                                 "--resource-kind", kind, "--resource", name, "--minutes", digits},
                                "bus.claim");
    if (!out.answer) return std::unexpected(kNotOffered);
  }
  return claim_from_answer(*out.answer);
}

std::expected<Json, std::string> bus_lease_claim_body(const std::string& project_root, const std::string& kind,
                                                      const std::string& resource, uint64_t minutes) {
  // TRY hands a claim's error sentence on unchanged; a refused claim is still written as a record.
  return write_record(TRY(bus_lease_claim(project_root, kind, resource, minutes)));
}

// The release is made in the name of the lease's owner, not of the person, which is how a lease
// held by any agent can be released. Both texts are sent as given, untrimmed.
std::expected<bool, std::string> bus_lease_release_body(const std::string& owner, const std::string& lease) {
  if (!bus_arg_is_safe(owner) || !bus_arg_is_safe(lease)) return std::unexpected(kBadRelease);
  Json body = Json::object();
  body["agent"] = owner;
  body["lease"] = lease;
  WriteOutcome out = post_write("bus.release", body);
  // As with a claim, an unconfirmed release stops here and is not repeated through the tool.
  if (out.error) return std::unexpected(*out.error);
  if (!out.served) {
    out.answer = bus_cli_answer({"bus", "release", "--json", "--agent", owner, "--lease", lease}, "bus.release");
    if (!out.answer) return std::unexpected(kNotOffered);
  }
  return released_from_answer(*out.answer);
}

}  // namespace ondrel::bus_coord
