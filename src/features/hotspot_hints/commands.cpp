// The hotspot hints command, answered on the calling thread: the Landing
// snapshot it reads is already in memory (before any snapshot every work
// gets no hints). The works are read where they lie in the call and the
// answer is written as text, as its tree would cost many times more than
// the hints themselves; the contract still declares the shape of that text.
#include "app_api/dispatch.hpp"
#include "features/hotspot_hints/hotspots.hpp"
#include "records/forge_work_records.hpp"

namespace ondrel::hotspot_hints {

void register_commands(Dispatcher& d) {
  auto declared = contract::of<std::vector<Work>>({"works"});
  declared.answer = &contract::ts_type<std::vector<WorkHints>, contract::Side::out>;
  d.add_text("landing_hotspots", CommandKind::Sync, std::move(declared), [](const CallArgs& a) -> TextAnswer {
    const Json* works = a.member("works");
    if (works && works->is_array()) {
      // Every work reads as its record first: the first that does not fails
      // the call, before anything is hinted.
      if (auto read = json::read_as<std::vector<Work>>(*works); !read)
        return std::unexpected("invalid args `works` for command `landing_hotspots`: " + read.error());
      return JsonText{hotspot_hints_for_works(*works)};
    }
    // The dispatcher's own sentence for a missing or mistyped argument.
    auto typed = a.get<std::vector<Json>>("works");
    return std::unexpected(typed ? std::string("invalid args `works` for command `landing_hotspots`") : typed.error());
  });
}

}  // namespace ondrel::hotspot_hints
