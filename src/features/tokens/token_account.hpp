// The token account: how many model tokens the sessions used and which of
// them count (only sessions whose calls the app saw go through the
// companion proxy attributed to them), by open session, by role and by task
// with the task's merge commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/tokens/ledger.hpp"
#include "records/forge_work_records.hpp"
#include "records/session_requests.hpp"

namespace ondrel {

enum class Attribution { proxy, not_via_proxy, not_attributed, unknown };
const char* attribution_text(Attribution a);
Attribution proxy_attribution(const std::optional<ProxyPart>& part);

struct OpenSession {
  SessionIn session;
  std::optional<Tokens> tokens;
  std::optional<ProxyPart> proxy;
};

// The account from what was read; `sha` as the requests carry it.
Json build_token_account(const std::vector<OpenSession>& open, const std::vector<Closed>& ledger,
                         const std::vector<MergeReq>& merges);
Json empty_token_account();

// The command's work: the first 80 sessions read from their transcripts and
// attach plans, the ledger in `data_dir`, and merge commits searched for the
// rows that lack one.
Json token_account_body(const std::filesystem::path& data_dir, const std::vector<SessionIn>& list,
                        const std::vector<MergeReq>& merges);

}  // namespace ondrel
