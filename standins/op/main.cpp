// A stand-in for the 1Password command-line tool, for tests only. It knows
// one command, `op read --no-newline <reference>`, and answers it from the
// JSON scenario file named by OP_STANDIN_SCENARIO:
//
//   {"log": "/path/of/a/call/log",
//    "references": {"op://vault/item/field": {"value": "text"},
//                   "op://vault/item/other": {"fail": "[ERROR] no such item", "exit": 1},
//                   "op://vault/item/mute":  {"fail": "", "exit": 1},
//                   "op://vault/item/slow":  {"hang": true},
//                   "op://vault/item/bytes": {"hex": "ff fe 41"}}}
//
// A reference the scenario does not name fails as the real tool does. Each
// call's arguments are appended to "log" as one line, tab-separated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// An empty text fails without a word on standard error.
int fail(const std::string& text, int code = 1) {
  if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
  return code;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) hi = v;
    else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* path = std::getenv("OP_STANDIN_SCENARIO");
  nlohmann::json scenario = nlohmann::json::object();
  if (path) {
    std::ifstream in(path);
    scenario = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!scenario.is_object()) return fail("op stand-in: the scenario is not a JSON object", 2);
  }
  if (scenario.contains("log") && scenario["log"].is_string()) {
    std::ofstream log(scenario["log"].get<std::string>(), std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
    log << "\n";
  }
  if (args.size() != 3 || args[0] != "read" || args[1] != "--no-newline")
    return fail("[ERROR] op stand-in: only `op read --no-newline <reference>` is known");
  const auto& refs = scenario.contains("references") ? scenario["references"] : nlohmann::json::object();
  if (!refs.is_object() || !refs.contains(args[2]))
    return fail("[ERROR] could not read secret '" + args[2] + "': isn't an item");
  const auto& r = refs[args[2]];
  if (r.value("hang", false))
    for (;;) ::pause();
  if (r.contains("fail")) return fail(r["fail"].get<std::string>(), r.value("exit", 1));
  std::string out = r.contains("hex") ? from_hex(r["hex"].get<std::string>()) : r.value("value", std::string());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
