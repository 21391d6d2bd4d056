#include "features/stop_sharing/unlink.hpp"

#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/launch_key.hpp"

namespace ondrel {

namespace {

constexpr size_t kRootMax = 4096;

bool valid_root(std::string_view folder) {
  if (folder.empty() || folder.size() > kRootMax || folder.front() != '/') return false;
  for (size_t i = 0; i < folder.size();)
    if (text::is_control(text::next_code_point(folder, i))) return false;
  return true;
}

const Json& member(const Json& j, const char* key) {
  static const Json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

Json one_of(const Json& v, std::initializer_list<const char*> allowed) {
  if (v.is_string())
    for (const char* a : allowed)
      if (v == a) return v;
  return nullptr;
}

}  // namespace

ServiceReply app_key_header(std::string_view kind, const Json& body) {
  Headers headers;
  if (auto key = launch_key()) headers.emplace_back("x-ondrel-app-key", *key);
  return service_post_kind(kind, body, headers);
}

Json read_unlink_reply(const ServiceReply& reply) {
  if (reply.kind == ServiceReply::Kind::None) return Json{{"ok", false}, {"code", "not_offered"}};
  if (reply.kind == ServiceReply::Kind::Failed)
    return Json{{"ok", false}, {"unknown", true}, {"reason", clip_one_line(reply.message, 240)}};
  auto parsed = json::parse(text::trim(reply.answer.text));
  Json doc = parsed ? *parsed : Json(nullptr);
  const Json& code = member(doc, "code");
  if (member(doc, "ok") == Json(false) && code.is_string() && !code.get<std::string>().empty()) {
    const Json& error = member(doc, "error");
    const Json& main_root = member(doc, "main_root");
    return Json{{"ok", false},
                {"code", code},
                {"error", error.is_string() ? Json(clip_one_line(error.get<std::string>(), 240)) : Json(nullptr)},
                {"main_root",
                 main_root.is_string() ? Json(clip_one_line(main_root.get<std::string>(), 1024)) : Json(nullptr)}};
  }
  if (auto err = cli_error_from_answer(doc))
    return Json{{"ok", false}, {"code", err->code}, {"error", clip_one_line(err->message, 240)}};
  const Json& removed = member(doc, "removed");
  if (member(doc, "ok") == Json(true) && reply.answer.ok && (removed == "link" || removed == "none")) {
    const Json& vault_name = member(member(doc, "vault"), "name");
    const Json& drafts = member(doc, "drafts_dropped");
    bool drafts_ok = drafts.is_number_unsigned() || (drafts.is_number_integer() && drafts.get<int64_t>() >= 0);
    return Json{
        {"ok", true},
        {"removed", removed},
        {"vault", vault_name.is_string() ? Json(clip_one_line(vault_name.get<std::string>(), 200)) : Json(nullptr)},
        {"drafts_dropped", drafts_ok ? drafts : Json(nullptr)},
        {"link_file", one_of(member(doc, "link_file"), {"kept", "absent", "removed"})},
        {"link_file_reason", one_of(member(doc, "link_file_reason"), {"symlink", "unreadable", "other_vault"})}};
  }
  return Json{{"ok", false}, {"code", "internal"}, {"unknown", true}};
}

Json unlink_project(const std::string& folder) {
  if (!valid_root(folder)) return Json{{"ok", false}, {"code", "invalid_root"}};
  return read_unlink_reply(app_key_header("cloud.unlink", Json{{"project_root", folder}}));
}

}  // namespace ondrel
