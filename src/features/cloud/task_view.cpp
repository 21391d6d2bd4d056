/*
 * Turns loosely shaped task records into views with a fixed set of members. cloud_task_views
 * passes each entry to cloud_task_view, which needs a usable number and otherwise fills gaps with
 * null or a default instead of failing. Lookups go through member and at_pointer, which give a
 * null pointer for anything not there, and texts go through clip_one_line with a limit per member.
 * Nothing is kept between calls.
 */
#include "features/cloud/task_view.hpp"

#include <cmath>

#include "base/text.hpp"

namespace ondrel {

std::optional<std::string> clip_one_line_fixed(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto c = clip_one_line(value.get_ref<const std::string&>(), 120);
  if (c.empty()) return std::nullopt;
  return c;
}

std::optional<uint64_t> non_negative_integer(const Json& v) {
  // Unsigned values are tested first because the integer test accepts them too, and one above the
  // int64_t range, such as 2^63, would be misread by the signed branch.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

// Read by its value: 7, 7.0 and 7e0 are the same number; a value past 64
// bits is none.
std::optional<uint64_t> whole_number(const Json& v) {
  if (!v.is_number_float()) return non_negative_integer(v);
  const double d = v.get<double>();
  // The bound is 2^64, which a double holds exactly; 2^64 - 1 would round up to it, hence >=.
  // Casting a value outside the range would be undefined behaviour. 7.5 fails the floor test, and
  // NaN and infinity fail isfinite.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<uint64_t>(d);
}

namespace {

// The pointer leads into obj and lasts only as long as obj is alive and unchanged. A member
// holding JSON null is still found, so a caller that tests the pointer alone falls back only when
// the member is missing.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* at_pointer(const Json& obj, const char* ptr) {
  try {
    Json::json_pointer p(ptr);
    if (!obj.contains(p)) return nullptr;
    return &obj.at(p);
  } catch (...) {
    return nullptr;
  }
}

// A text member cleaned to n; null when missing, not a text or empty.
Json text_or_null(const Json* v, size_t n) {
  if (!v || !v->is_string()) return nullptr;
  auto c = clip_one_line(v->get_ref<const std::string&>(), n);
  if (c.empty()) return nullptr;
  return c;
}
// The same, but an empty result stays "".
Json text_keep_empty(const Json* v, size_t n) {
  if (!v || !v->is_string()) return nullptr;
  return clip_one_line(v->get_ref<const std::string&>(), n);
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Names that come out empty become null, while the times and the reason keep "", so a released_at
// of "" can be told from a missing one.
Json claim_entry(const Json& c) {
  return Json{{"agent", text_or_null(member(c, "agent"), 120)},
              {"instance", text_or_null(member(c, "instance"), 120)},
              {"session", text_or_null(member(c, "session"), 120)},
              {"at", text_keep_empty(member(c, "at"), 40)},
              {"released_at", text_keep_empty(member(c, "released_at"), 40)},
              {"released_reason", text_keep_empty(member(c, "released_reason"), 80)}};
}

Json update_entry(const Json& u) {
  // An update that is no object still gives a row of nulls, so the list keeps one row per update;
  // claims that are no objects are left out instead.
  if (!u.is_object()) return Json{{"at", nullptr}, {"by", nullptr}, {"summary", nullptr}};
  return Json{{"at", text_keep_empty(member(u, "at"), 40)},
              {"by", opt_json(actor_label(member(u, "by")))},
              {"summary", text_keep_empty(member(u, "summary"), 500)}};
}

Json result_object(const Json& r) {
  Json refs = Json::array();
  size_t evidence = 0;
  if (auto ev = member(r, "evidence"); ev && ev->is_array()) {
    // The count covers the whole array, while refs draws on the first 20 items and skips unusable
    // ones: 25 items with 3 unusable among the first 20 give evidence 25 and 17 refs.
    evidence = ev->size();
    for (size_t i = 0; i < ev->size() && i < 20; ++i) {
      const Json& e = (*ev)[i];
      auto kind = member(e, "kind");
      const Json* ref = member(e, "ref");
      if (!ref) ref = member(e, "reference");
      if (!kind || !kind->is_string() || !ref || !ref->is_string()) continue;
      refs.push_back(Json{{"kind", clip_one_line(kind->get_ref<const std::string&>(), 24)},
                          {"ref", clip_one_line(ref->get_ref<const std::string&>(), 200)}});
    }
  }
  return Json{{"summary", text_keep_empty(member(r, "summary"), 500)},
              {"outcome", text_keep_empty(member(r, "outcome"), 24)},
              {"at", text_keep_empty(member(r, "at"), 40)},
              {"evidence", evidence},
              {"refs", refs},
              {"agent", text_or_null(member(r, "agent"), 120)},
              {"instance", text_or_null(member(r, "instance"), 120)},
              {"session", text_or_null(member(r, "session"), 120)}};
}

Json verification_of(const Json& rec) {
  const Json* source = member(rec, "verification");
  if (!source) {
    if (auto ups = member(rec, "updates"); ups && ups->is_array())
      for (auto it = ups->rbegin(); it != ups->rend(); ++it)
        if (auto k = member(*it, "kind"); k && k->is_string() && *k == "verification") {
          source = &*it;
          break;
        }
  }
  if (!source) return nullptr;
  auto verdict = member(*source, "verdict");
  if (!verdict || !verdict->is_string() || (*verdict != "accept" && *verdict != "reject")) return nullptr;
  const Json* reason = member(*source, "reason");
  if (!reason) reason = member(*source, "summary");
  return Json{{"verdict", *verdict},
              {"by", opt_json(actor_label(member(*source, "by")))},
              {"at", text_keep_empty(member(*source, "at"), 40)},
              {"reason", text_or_null(reason, 500)}};
}

}  // namespace

std::optional<std::string> actor_label(const Json* value) {
  if (!value) return std::nullopt;
  std::string raw;
  if (value->is_string()) {
    raw = value->get<std::string>();
  } else if (value->is_object()) {
    // The first of these that is a text decides, even when it is empty: a label of "" with a name
    // beside it gives none. Members that are not text are passed over.
    for (const char* k : {"label", "name", "kind", "agent"})
      if (auto m = member(*value, k); m && m->is_string()) {
        raw = m->get<std::string>();
        break;
      }
  }
  auto c = clip_one_line(raw, 120);
  if (c.empty()) return std::nullopt;
  return c;
}

std::optional<Json> cloud_task_view(const Json& rec) {
  auto number_v = member(rec, "number");
  if (!number_v) return std::nullopt;
  auto number = whole_number(*number_v);
  if (!number) return std::nullopt;

  Json state = text_or_null(member(rec, "state"), 24);
  if (state.is_null()) state = "unknown";
  Json lifecycle = text_keep_empty(member(rec, "lifecycle"), 24);
  const Json* claim = member(rec, "claim");

  auto claimed_by = actor_label(member(rec, "claimed_by"));
  if (!claimed_by && claim) claimed_by = actor_label(member(*claim, "holder"));

  bool mine = false;
  {
    // The first boolean found decides, so a top-level false wins over a true under the claim's
    // holder.
    const Json* places[] = {member(rec, "mine"), at_pointer(rec, "/claimed_by/mine"),
                            claim ? at_pointer(*claim, "/holder/mine") : nullptr};
    for (auto p : places)
      if (p && p->is_boolean()) {
        mine = p->get<bool>();
        break;
      }
  }
  bool running = false;
  // An explicit boolean wins over the lifecycle; without one, only the exact text "running"
  // counts.
  if (auto r = member(rec, "running"); r && r->is_boolean()) running = r->get<bool>();
  else running = lifecycle.is_string() && lifecycle == "running";

  auto origin = actor_label(member(rec, "origin"));

  Json title = text_keep_empty(member(rec, "title"), 240);
  if (title.is_null()) title = "";

  Json priority = nullptr;
  if (auto p = member(rec, "priority"); p && (p->is_number() || p->is_string())) priority = *p;

  Json labels = nullptr;
  if (auto l = member(rec, "labels"); l && l->is_array()) {
    labels = Json::array();
    for (const auto& e : *l) {
      // The limit counts labels kept, so skipped entries use up no place. No array at all leaves
      // null, which differs from an empty list.
      if (labels.size() >= 16) break;
      if (!e.is_string()) continue;
      auto c = clip_one_line(e.get_ref<const std::string&>(), 32);
      if (!c.empty()) labels.push_back(c);
    }
  }

  Json claims = nullptr;
  if (auto c = member(rec, "claims"); c && c->is_array()) {
    claims = Json::array();
    // Here the limit counts positions: entries past the first 50 are not looked at, even if some
    // before them were skipped.
    for (size_t i = 0; i < c->size() && i < 50; ++i)
      if ((*c)[i].is_object()) claims.push_back(claim_entry((*c)[i]));
  }

  Json holder_agent = nullptr;
  // Once /claimed_by/agent exists the claim is not consulted, even if that agent comes out as
  // null.
  if (auto h = at_pointer(rec, "/claimed_by/agent")) holder_agent = text_or_null(h, 120);
  else if (claim)
    if (auto h2 = at_pointer(*claim, "/holder/agent")) holder_agent = text_or_null(h2, 120);

  Json created_by = nullptr;
  if (auto cb = member(rec, "created_by")) {
    if (cb->is_object()) {
      // Unlike actor_label this does not accept "kind", so an object with only a kind gives null
      // here.
      for (const char* k : {"label", "name", "agent"})
        if (auto m = member(*cb, k); m && m->is_string()) {
          created_by = text_or_null(m, 120);
          break;
        }
    } else {
      created_by = opt_json(actor_label(cb));
    }
  }
  Json created_by_own = nullptr;
  if (auto o = at_pointer(rec, "/created_by/own"); o && o->is_boolean()) created_by_own = *o;

  Json updated = text_or_null(member(rec, "updated"), 40);
  // Also reached when "updated" is present but empty or not a text, since text_or_null gives null
  // for those too.
  if (updated.is_null()) updated = text_or_null(member(rec, "updated_at"), 40);

  Json updates = nullptr;
  if (auto u = member(rec, "updates"); u && u->is_array()) {
    updates = Json::array();
    // Keeps the last 20 in their order: 25 updates start at index 5. The size test stops the
    // unsigned subtraction from wrapping on shorter lists.
    size_t from = u->size() > 20 ? u->size() - 20 : 0;
    for (size_t i = from; i < u->size(); ++i) updates.push_back(update_entry((*u)[i]));
  }

  Json result = nullptr;
  if (auto r = member(rec, "result"); r && r->is_object()) result = result_object(*r);
  // Only whether this is an object reaches the view; its content is not passed on.
  auto process = member(rec, "process");

  return Json{{"number", *number},
              {"state", state},
              {"running", running},
              {"origin", origin ? *origin : std::string("unknown")},
              {"role", text_or_null(member(rec, "role"), 48)},
              {"mine", mine},
              {"title", title},
              {"goal", text_or_null(member(rec, "goal"), 2000)},
              {"acceptance", text_or_null(member(rec, "acceptance"), 2000)},
              {"priority", priority},
              {"labels", labels},
              {"claimed_by", opt_json(claimed_by)},
              {"claims", claims},
              {"holder_agent", holder_agent},
              {"created_by", created_by},
              {"created_by_own", created_by_own},
              {"updated", updated},
              {"created", text_or_null(member(rec, "created"), 40)},
              {"claim_until", text_or_null(member(rec, "claim_until"), 40)},
              {"updates", updates},
              {"result", result},
              {"process", process && process->is_object()},
              {"verification", verification_of(rec)}};
}

Json cloud_task_views(const Json& entries) {
  Json out = Json::array();
  // Input that is no array gives an empty list. Entries without a usable number are dropped, so
  // positions in the result need not match those in the input.
  if (!entries.is_array()) return out;
  for (const auto& e : entries)
    if (auto v = cloud_task_view(e)) out.push_back(std::move(*v));
  return out;
}

}  // namespace ondrel
