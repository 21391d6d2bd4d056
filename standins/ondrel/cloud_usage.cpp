// Cloud usage and the model gateway key on the command line:
//   cloud usage --json         the scenario's "usage_cli": {out (printed as it
//                              is) or json, exit}; "no_usage_cli" makes it an
//                              unknown command.
//   cloud gateway key --json   the scenario's "gateway_key": {out or json,
//                              exit, sleep_ms, pad_bytes: spaces printed
//                              after it}; without one, a "not_configured"
//                              answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "standin.hpp"

namespace standin_cloud_usage {

int answer(const standin::Json& spec, const standin::Json& fallback) {
  if (auto ms = standin::sc<long long>(spec, "sleep_ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (auto out = spec.find("out"); out != spec.end() && out->is_string())
    std::fputs(out->get<std::string>().c_str(), stdout);
  else standin::print_json(spec.contains("json") ? spec["json"] : fallback);
  for (auto pad = standin::sc<long long>(spec, "pad_bytes", 0); pad > 0; pad -= 65536) {
    static const std::string blanks(65536, ' ');
    std::fwrite(blanks.data(), 1, static_cast<size_t>(std::min<long long>(pad, 65536)), stdout);
  }
  return standin::sc<int>(spec, "exit", 0);
}

std::optional<int> cloud_usage_verbs(const std::vector<std::string>& args, const standin::Json& s) {
  if (args.size() < 3 || args[0] != "cloud") return std::nullopt;
  if (args[1] == "usage" && args[2] == "--json") {
    if (standin::sc<bool>(s, "no_usage_cli", false)) return standin::unknown("cloud usage");
    auto spec = s.value("usage_cli", standin::Json::object());
    return answer(spec, standin::Json{{"contract", "local-read/1"}, {"kind", "cloud.usage"}, {"available", false}});
  }
  if (args.size() >= 4 && args[1] == "gateway" && args[2] == "key" && args[3] == "--json") {
    auto spec = s.value("gateway_key", standin::Json::object());
    return answer(spec, standin::Json{{"contract", "local-read/1"},
                                      {"kind", "cloud.gateway.key"},
                                      {"state", "not_configured"},
                                      {"available", false}});
  }
  return std::nullopt;
}

standin::StandinVerbs reg(&cloud_usage_verbs);

}  // namespace standin_cloud_usage
