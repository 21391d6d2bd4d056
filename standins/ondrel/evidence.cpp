// Evidence verbs of the stand-in: the export of receipts into a new folder
// (both command forms), the audit and savings checks, the all-in-one value
// check, and the gain and spend documents. A scenario key replaces a
// document; "export_delay_ms" slows the export down.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "standin.hpp"

namespace standin_evidence {

using standin::Json;

// Exact comparison against the whole argument list, so a flag counts wherever it stands, and a
// form such as "--json=1" does not match "--json".
bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// Prints the scenario's document for the key, or the fallback, and takes the exit code from a
// second key. For "audit_verify" that is "audit_verify_exit", default 0. The two are independent,
// so a scenario can keep the built-in document and still change the exit code.
int answer(const Json& s, const char* key, const Json& fallback) {
  auto it = s.find(key);
  standin::print_json(it != s.end() ? *it : fallback);
  return standin::sc<int>(s, (std::string(key) + "_exit").c_str(), 0);
}

std::string sha256_of(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum -- '" + path + "'").c_str(), "r")) {
    // The digest comes first in the line and is 64 characters long, so it fits even where a long
    // path cuts the line short.
    std::array<char, 128> buf{};
    if (std::fgets(buf.data(), buf.size(), p)) out.assign(buf.data());
    ::pclose(p);
  }
  // Keeps the text before the first space. When nothing was read, find yields npos and the result
  // is an empty string.
  return out.substr(0, out.find(' '));
}

// Writes the receipts folder; none when the target is taken.
std::optional<Json> write_receipts(const std::string& target) {
  // mkdir tests and claims the folder in one step, so an existing folder is left untouched. Other
  // failures, such as an absent parent, give the same empty result.
  if (::mkdir(target.c_str(), 0700) != 0) return std::nullopt;
  Json files = Json::array();
  // The audit text has two lines and the ledger text one. The counts in the export, audit, savings
  // and value documents repeat these numbers, so change them together.
  const std::pair<const char*, const char*> kFiles[] = {
      {"audit.jsonl", "{\"seq\":1,\"event\":\"read\"}\n{\"seq\":2,\"event\":\"run\"}\n"},
      {"ledger.jsonl", "{\"seq\":1,\"tokens_saved\":120}\n"},
  };
  for (const auto& [name, text] : kFiles) {
    std::string path = target + "/" + name;
    // The unnamed stream is closed at the end of this statement, which puts the bytes on disk
    // before sha256_of reads the file through another process.
    std::ofstream(path) << text;
    files.push_back(
        {{"path", name}, {"bytes", std::string(text).size()}, {"sha256", sha256_of(path)}, {"kind", "jsonl"}});
  }
  return files;
}

// An empty optional means the command is not handled here; a value is the exit code of a handled
// one.
std::optional<int> evidence_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  if (cmd == "evidence-export") {
    const std::string target = standin::arg_after(args, "--output");
    // The delay comes before both the scripted answer and the folder, so the target does not
    // appear until the wait is over.
    if (auto ms = standin::sc<int>(s, "export_delay_ms", 0); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // A scripted answer returns before write_receipts, so no folder is made for it.
    if (auto it = s.find("export_answer"); it != s.end()) return answer(s, "export_answer", *it);
    // An empty target skips mkdir and shares the refusal path of a taken folder.
    auto files = target.empty() ? std::nullopt : write_receipts(target);
    // With --json a refusal is a document on stdout, with exit code 0 unless "export_refusal_exit"
    // sets another. The plain form reports it on stderr with 1.
    if (has(args, "--json")) {
      if (!files)
        return answer(s, "export_refusal",
                      Json{{"kind", "error"}, {"error", {{"code", "exists"}, {"message", "The folder is taken."}}}});
      return answer(s, "export_contract",
                    Json{{"kind", "evidence.export"},
                         {"output", target},
                         {"files", *files},
                         {"audit", {{"entries", 2}}},
                         {"ledger", {{"entries", 1}}}});
    }
    if (!files) {
      std::fprintf(stderr, "error: the folder is taken\n");
      return 1;
    }
    return answer(s, "export_older", Json{{"output", target}});
  }
  if (cmd == "audit" && args.size() > 1 && args[1] == "verify")
    return answer(s, "audit_verify",
                  Json{{"kind", "audit.verify"},
                       {"valid", true},
                       {"total_entries", 2},
                       {"first_invalid_at", nullptr},
                       {"source_present", true}});
  if (cmd == "savings" && args.size() > 1 && args[1] == "verify")
    return answer(s, "savings_verify",
                  Json{{"kind", "ledger.verify"}, {"valid", true}, {"total", 1}, {"first_invalid_at", nullptr}});
  if (cmd == "value" && has(args, "--all"))
    return answer(s, "value_all",
                  Json{{"ledger", {{"intact", true}, {"entries", 1}}}, {"audit", {{"intact", true}, {"entries", 2}}}});
  if (cmd == "gain" && !has(args, "--daily")) {
    // Tested ahead of both forms, so the switch also covers --by-project.
    if (standin::sc<bool>(s, "no_gain", false)) return standin::unknown("gain");
    if (has(args, "--by-project"))
      return answer(s, "gain_projects", Json{{"kind", "gain.projects"}, {"projects", Json::array()}});
    // The sample figures agree with one another: 1200 saved of 4000 input tokens is the 30 percent
    // shown as the rate.
    return answer(s, "gain_summary",
                  Json{{"kind", "gain"},
                       {"summary",
                        {{"tokens_saved", 1200},
                         {"input_tokens", 4000},
                         {"total_commands", 9},
                         {"gain_rate_pct", 30},
                         {"avoided_usd", 0.42}}}});
  }
  if (cmd == "spend" && has(args, "--by-project"))
    return answer(s, "spend_projects", Json{{"kind", "spend.projects"}, {"projects", Json::array()}});
  return std::nullopt;
}

standin::StandinVerbs reg(&evidence_verbs);

}  // namespace standin_evidence
