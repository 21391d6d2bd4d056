/*
 * Asks the local service to stop sharing a folder and turns whatever comes back into an Unlinked
 * or an UnlinkRefusal. A folder that fails the path check is refused before any request is made.
 * The reply is then judged in a fixed order: no route, failed call, coded refusal, general error
 * form, success, and last an answer that fits none of these. The Json functions write out the same
 * records.
 */
#include "features/stop_sharing/unlink.hpp"

#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/launch_key.hpp"

namespace ondrel {

namespace {

constexpr size_t kRootMax = 4096;

// Takes absolute paths of 1 to 4096 bytes without control characters. next_code_point moves i on,
// so the loop has no step of its own.
bool valid_root(std::string_view folder) {
  if (folder.empty() || folder.size() > kRootMax || folder.front() != '/') return false;
  for (size_t i = 0; i < folder.size();)
    if (text::is_control(text::next_code_point(folder, i))) return false;
  return true;
}

// A missing member reads as a shared null, so lookups can be nested. The result may point into j,
// which must outlive it.
const Json& member(const Json& j, const char* key) {
  static const Json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

// The case the value names, none for any other value.
template <class E>
std::optional<E> case_of(const Json& v) {
  // The index of the text becomes the enumerator, so texts must keep the enum's order: "absent" at
  // 1 gives LinkFileFate::absent.
  if (v.is_string())
    for (std::size_t i = 0; i < CaseTexts<E>::texts.size(); ++i)
      if (v == CaseTexts<E>::texts[i]) return static_cast<E>(i);
  return std::nullopt;
}

UnlinkRefusal coded(std::string code) {
  UnlinkRefusal r;
  r.code = std::move(code);
  return r;
}

}  // namespace

ServiceReply app_key_header(std::string_view kind, const Json& body) {
  Headers headers;
  if (auto key = launch_key()) headers.emplace_back("x-ondrel-app-key", *key);
  return service_post_kind(kind, body, headers);
}

UnlinkAnswer unlink_reply_record(const ServiceReply& reply) {
  if (reply.kind == ServiceReply::Kind::None) return coded("not_offered");
  if (reply.kind == ServiceReply::Kind::Failed) {
    UnlinkRefusal r;
    r.unknown = true;
    r.reason = clip_one_line(reply.message, 240);
    return r;
  }
  auto parsed = json::parse(text::trim(reply.answer.text));
  Json doc = parsed ? *parsed : Json(nullptr);
  auto clipped = [](const Json& v, size_t limit) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return clip_one_line(v.get<std::string>(), limit);
  };
  const Json& code = member(doc, "code");
  if (member(doc, "ok") == Json(false) && code.is_string() && !code.get<std::string>().empty()) {
    UnlinkRefusal r = coded(code.get<std::string>());
    // An unreadable sentence is stored as a present null, unlike a field never set, which is left
    // out of the record.
    r.error = clipped(member(doc, "error"), 240);
    r.main_root = clipped(member(doc, "main_root"), 1024);
    return r;
  }
  if (auto err = cli_error_from_answer(doc)) {
    UnlinkRefusal r = coded(err->code);
    r.error = clip_one_line(err->message, 240);
    return r;
  }
  const Json& removed = member(doc, "removed");
  auto removed_case = case_of<UnlinkRemoved>(removed);
  if (member(doc, "ok") == Json(true) && reply.answer.ok && removed_case) {
    const Json& drafts = member(doc, "drafts_dropped");
    // A count of 3 is kept; -1 or 2.5 becomes null without spoiling the success.
    bool drafts_ok = drafts.is_number_unsigned() || (drafts.is_number_integer() && drafts.get<int64_t>() >= 0);
    return Unlinked{{},
                    *removed_case,
                    clipped(member(member(doc, "vault"), "name"), 200),
                    drafts_ok ? std::optional<uint64_t>(drafts.get<uint64_t>()) : std::nullopt,
                    case_of<LinkFileFate>(member(doc, "link_file")),
                    case_of<LinkKeptWhy>(member(doc, "link_file_reason"))};
  }
  UnlinkRefusal r = coded("internal");
  // The service may have acted before giving this answer, so the outcome stays unknown.
  r.unknown = true;
  return r;
}

Json read_unlink_reply(const ServiceReply& reply) { return write_record(unlink_reply_record(reply)); }

UnlinkAnswer unlink_project_record(const std::string& folder) {
  if (!valid_root(folder)) return coded("invalid_root");
  return unlink_reply_record(app_key_header("cloud.unlink", Json{{"project_root", folder}}));
}

Json unlink_project(const std::string& folder) { return write_record(unlink_project_record(folder)); }

}  // namespace ondrel
