/*
 * Turns a stored fact, in either of two JSON shapes, into the one flat object the views show. Both
 * converters clean the text first and give up when nothing is left. They then derive a status with
 * its reason, choose one source to name, and work out the date and whether the fact was made
 * automatically. The order of the tests in each chain is the rule of precedence, so moving a
 * branch changes what is shown. Nothing is kept between calls.
 */
#include "features/knowledge/fact_view.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace ondrel::knowledge {

namespace {

// The fence marks are compared only with the start of a line, so whatever follows them on that
// line does not matter.
constexpr std::string_view kFenceOpen = "<<foreign-data";
constexpr std::string_view kFenceClose = "<<end-foreign-data";
constexpr std::string_view kFenceNotice = "(Data from another party";
constexpr std::string_view kConflictMarker = "[conflicting]";

// The result points into `object` and is valid only as long as that lives. A value that is not an
// object counts as having no members, so callers need not check first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fact's text with the fence removed and the conflict marker taken off;
// none when nothing is left to show.
std::optional<std::pair<std::string, bool>> fact_text(const Json& fact, const char* key) {
  auto raw = text_member(fact, key);
  if (!raw) return std::nullopt;
  std::string text = strip_foreign_fence(*raw);
  bool conflict = false;
  // Looked for after the fence is removed, because the marker may stand inside it. "[conflicting]
  // Port is 80" gives "Port is 80" and true; the marker alone gives no fact.
  if (text.size() >= kConflictMarker.size() && text.starts_with(kConflictMarker)) {
    conflict = true;
    text = std::string(text::trim(std::string_view(text).substr(kConflictMarker.size())));
  }
  if (text.empty()) return std::nullopt;
  return std::pair{collapse_and_clip(text, kFactTextLimit), conflict};
}

std::string first_code_points(std::string_view s, size_t n) { return text::first_chars(s, n); }

// Builds the shape shared by both converters. A missing category becomes "fact", while a missing
// key or reason is written as null so that the member is still there.
Json view(std::string text, const Json& fact, const char* status, const char* reason, std::string source,
          const char* source_kind, std::string updated, bool automatic) {
  auto category = text_member(fact, "category");
  auto key = text_member(fact, "key");
  Json v = Json::object();
  v["text"] = std::move(text);
  v["category"] = category.value_or("fact");
  v["key"] = key ? Json(*key) : Json(nullptr);
  v["status"] = status;
  v["reason"] = reason ? Json(reason) : Json(nullptr);
  v["source"] = std::move(source);
  v["source_kind"] = source_kind;
  v["updated"] = std::move(updated);
  v["auto"] = automatic;
  return v;
}

// Path "src/a.cpp" with symbol "run" gives "src/a.cpp#run". An empty result means there is no
// usable anchor; `file_too` accepts "file" when "path" is missing.
std::string anchor_source(const Json& anchor, bool file_too) {
  auto path = text_member(anchor, "path");
  if (!path && file_too) path = text_member(anchor, "file");
  if (!path) return {};
  auto symbol = text_member(anchor, "symbol");
  return symbol ? *path + "#" + *symbol : *path;
}

const Json& first_anchor(const Json& fact) {
  // Static, so that a reference to it can be returned when there is no anchor; text_member finds
  // nothing in a null value.
  static const Json none;
  const Json* anchors = member(fact, "anchors");
  if (!anchors || !anchors->is_array() || anchors->empty()) return none;
  return anchors->front();
}

// Origins nest inside one JSON value, whose reader already bounds the
// depth, so the walk needs no limit of its own.
bool grounded_at(const Json& origin) {
  auto kind = text_member(origin, "kind");
  if (!kind) return false;
  if (*kind == "provider") return true;
  if (*kind != "derived") return false;
  const Json* sources = member(origin, "source");
  // The check for an empty list is needed because all_of is true for one, and a derived origin
  // without sources would then count as grounded.
  if (!sources || !sources->is_array() || sources->empty()) return false;
  return std::all_of(sources->begin(), sources->end(), [](const Json& s) { return grounded_at(s); });
}

// The label of a fact imported from the team's cloud; none for another fact.
std::optional<std::string> imported_label(const Json& fact) {
  auto from = text_member(fact, "imported_from");
  if (!from) return std::nullopt;
  // The numbers below are the lengths of the two prefixes. "cloud-repo:team/app@r12" gives
  // "team/app", cut at the last "@r"; a rest that begins with its only "@r" is kept whole.
  std::string_view rest;
  if (from->starts_with("cloud-repo:")) rest = std::string_view(*from).substr(11);
  else if (from->starts_with("cloud-vault:")) rest = std::string_view(*from).substr(12);
  else return std::nullopt;
  rest = text::trim(rest);
  if (rest.empty()) return std::string("Shared vault");
  if (auto at = rest.find("@r"); at != std::string_view::npos && at > 0) rest = rest.substr(0, at);
  return std::string(rest);
}

}  // namespace

// Missing, not a string and blank all come back as none, and other text comes back trimmed. The
// comparisons in the converters rely on this: an empty optional equals no literal.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string strip_foreign_fence(std::string_view text) {
  std::string_view t = text::trim(text);
  if (!t.starts_with(kFenceOpen)) return std::string(t);
  auto lines = text::lines(t);
  // A fence needs an opening line, a body and a closing line. Text with an incomplete fence is
  // kept as it is, apart from trimming, so nothing is lost on a false match.
  if (lines.size() < 3 || !lines.back().starts_with(kFenceClose)) return std::string(t);
  std::string out;
  size_t first = lines[1].starts_with(kFenceNotice) ? 2 : 1;
  // Leaves out the closing line, and `first` skips the opening line and the notice if there is
  // one. A fence holding only the notice gives an empty string.
  for (size_t i = first; i + 1 < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return std::string(text::trim(out));
}

std::string collapse_and_clip(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::vector<size_t> ends;  // byte end of each character, for the cut
  size_t i = 0;
  bool pending_space = false;
  auto keep = [&](std::string_view piece) {
    out.append(piece);
    ends.push_back(out.size());
  };
  while (i < text.size()) {
    size_t at = i;
    char32_t c = text::next_code_point(text, i);
    if (text::is_unicode_space(c)) {
      // A space is only noted here and written before the next visible character, so runs become
      // one blank and leading or trailing space disappears.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) keep(" ");
    pending_space = false;
    keep(text.substr(at, i - at));
  }
  if (ends.size() <= limit) return out;
  // Cuts at a recorded character end, so no multi-byte character is split, and leaves room for the
  // ellipsis. With limit 6, "one  two" becomes "one two", is cut to "one t" and ends as "one t…".
  // A limit of 1 gives the ellipsis alone.
  out.resize(limit >= 2 ? ends[limit - 2] : 0);
  return out + "…";
}

bool origin_is_grounded(const Json& origin) { return grounded_at(origin); }

std::optional<Json> fact_view_from_list_item(const Json& fact) {
  auto text = fact_text(fact, "text");
  if (!text) return std::nullopt;
  auto status = text_member(fact, "status");
  auto review = text_member(fact, "review");
  auto origin = text_member(fact, "origin");
  const char* st = "provisional";
  const char* reason = "no source";
  // The first match wins, so an open review outranks the stored status: "verified" with review
  // "to_verify" shows as provisional. The origin, a plain string in this shape, counts only when
  // no known status decided.
  if (text->second || status == "conflicting") st = "conflicting", reason = "contradicted";
  else if (review == "gone") reason = "code gone";
  else if (review == "to_verify") reason = "to verify";
  else if (status == "verified") st = "verified", reason = nullptr;
  else if (status == "outdated") reason = "outdated";
  else if (status == "provisional") reason = "not observed";
  else if (origin == "derived" || origin == "provider") st = "verified", reason = nullptr;

  const Json* src = member(fact, "source");
  const Json& source_obj = src ? *src : Json();
  auto kind = text_member(source_obj, "kind");
  auto ref = text_member(source_obj, "ref");
  std::string source = "unknown";
  const char* source_kind = "none";
  std::string anchor = anchor_source(first_anchor(fact), false);
  if (kind == "vault") {
    // Only a vault source may lack a ref; trimming then leaves just "Cloud". The other kinds need
    // one, and without it fall through to the later branches or stay "unknown". A code anchor is
    // preferred to a session or an import.
    source = std::string(text::trim("Cloud " + ref.value_or(""))), source_kind = "cloud";
  } else if (kind == "provider" && ref) {
    source = *ref, source_kind = "provider";
  } else if (!anchor.empty()) {
    source = anchor, source_kind = "code";
  } else if (kind == "session" && ref) {
    // A ref with a colon is shown whole. Another is shortened: "0123456789abcdef" becomes "session
    // 0123456789ab".
    source = ref->find(':') != std::string::npos ? *ref : "session " + first_code_points(*ref, 12);
    source_kind = "session";
  } else if (kind == "import" && ref) {
    source = *ref, source_kind = "ref";
  }
  std::string updated = text_member(fact, "updated").value_or(text_member(fact, "created").value_or(""));
  const bool automatic = text_member(fact, "category") == "code_health" || (ref && ref->starts_with("fabric:"));
  return view(std::move(text->first), fact, st, reason, std::move(source), source_kind, std::move(updated), automatic);
}

std::optional<Json> fact_view_from_export(const Json& fact) {
  auto text = fact_text(fact, "value");
  if (!text) return std::nullopt;
  auto label = imported_label(fact);
  // In this shape the review is an object with a "state", not a plain string as in the list items.
  std::string review_state;
  if (const Json* review = member(fact, "review"); review && review->is_object())
    if (auto it = review->find("state"); it != review->end() && it->is_string()) review_state = it->get<std::string>();
  auto status = text_member(fact, "status");
  const Json* origin_ptr = member(fact, "origin");
  const Json& origin = origin_ptr ? *origin_ptr : Json();
  const char* st = "verified";
  const char* reason = nullptr;
  // Starts from verified and looks for a reason to lower it. Here "to_verify" is tested before the
  // conflict marker, so it wins when both are present. The empty branch for "verified" matters: it
  // ends the chain before the origin is tested.
  if (review_state == "to_verify") st = "provisional", reason = "to verify";
  else if (review_state == "contradicted" || text->second) st = "conflicting", reason = "contradicted";
  else if (status == "verified") {
  } else if (status == "assumption") st = "provisional", reason = "assumption";
  else if (!label && !origin_is_grounded(origin)) st = "provisional", reason = "no source";
  else if (label) {
    // An imported fact skips the origin test and is judged by its evidence: missing or "observed"
    // keeps it verified, anything else makes it provisional.
    auto evidence = text_member(fact, "evidence");
    if (evidence && *evidence != "observed") st = "provisional", reason = "not observed";
  }

  std::string source = "unknown";
  const char* source_kind = "none";
  auto key = text_member(fact, "key");
  auto session = text_member(fact, "source_session");
  std::optional<std::string> first_ref;
  if (const Json* refs = member(fact, "refs"); refs && refs->is_array())
    for (const auto& r : *refs)
      if (r.is_string()) {
        std::string_view t = text::trim(r.get_ref<const std::string&>());
        if (!t.empty()) first_ref = std::string(t);
        break;
      }
  std::string provider;
  if (text_member(origin, "kind") == "provider") {
    const Json* s = member(origin, "source");
    // Missing parts are skipped together with their separator: provider "tracker" and item_id "42"
    // without a resource give "tracker · 42".
    for (const char* k : {"provider", "resource", "item_id"})
      if (auto v = s ? text_member(*s, k) : std::nullopt) provider += (provider.empty() ? "" : " · ") + *v;
  }
  std::string anchor = anchor_source(first_anchor(fact), true);
  if (label) {
    source = "Cloud " + *label, source_kind = "cloud";
  } else if (!provider.empty()) {
    source = provider, source_kind = "provider";
  } else if (first_ref) {
    source = *first_ref, source_kind = "ref";
  } else if (!anchor.empty()) {
    source = anchor, source_kind = "code";
  } else if (key && !key->starts_with("auto:") && key->find_first_of("/#") != std::string::npos &&
             key->find(' ') == std::string::npos) {
    // A key serves as a code place only if it looks like one: it holds "/" or "#", has no blank
    // and does not start with "auto:". "src/a.cpp#run" passes, "build notes" does not.
    source = *key, source_kind = "code";
  } else if (session == "auto-capture") {
    source = "auto-capture", source_kind = "session";
  } else if (session) {
    source = session->find(':') != std::string::npos ? *session : "session " + first_code_points(*session, 12);
    source_kind = "session";
  }
  std::string updated;
  // Keeps the greatest of the three as text, which is the latest one when all are written year
  // first in the same format. With none present it stays empty.
  for (const char* k : {"changed_at", "last_confirmed", "created_at"})
    if (auto v = text_member(fact, k); v && *v > updated) updated = *v;
  const bool automatic = text_member(fact, "category") == "code_health" || (session && session->starts_with("fabric:"));
  return view(std::move(text->first), fact, st, reason, std::move(source), source_kind, std::move(updated), automatic);
}

}  // namespace ondrel::knowledge
