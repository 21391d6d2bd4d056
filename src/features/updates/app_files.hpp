// The files an installed copy of the application is made of, beside its
// executable: an update replaces them together and a rollback puts them
// back together.
#pragma once

namespace ondrel {

// The gateway key helper program, which Claude Code runs for a session on
// the model gateway.
inline constexpr const char* kGatewayKeyHelper = "ondrel-gateway-key";

}  // namespace ondrel
