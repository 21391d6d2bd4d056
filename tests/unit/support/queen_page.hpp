// A stand-in for the page's tool executor: it answers every "queen-tool"
// event through `queen_reply` with what `answer` gives for the payload, or
// leaves it unanswered when `answer` is empty.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "features/queen/round_trip.hpp"
#include "support/test_support.hpp"

namespace ondrel::testing {

struct PageReply {
  Json result;
  std::optional<std::string> error;
};

class AnsweringApp : public FakeApp {
 public:
  std::function<std::optional<PageReply>(const Json& payload)> answer;
  void emit(std::string_view event, const Json& payload) override {
    FakeApp::emit(event, payload);
    if (event != "queen-tool" || !answer) return;
    if (auto reply = answer(payload)) queen_reply(payload["id"].get<uint64_t>(), reply->result, reply->error);
  }
};

}  // namespace ondrel::testing
