// The device keys answer no command of their own: they put the signed
// sending behind the team chat and bus commands that send the person's
// messages.
#include "app_api/dispatch.hpp"
#include "features/device_keys/chat_signer.hpp"

namespace ondrel::device_keys {

void register_commands(Dispatcher&) { install_message_signers(); }

}  // namespace ondrel::device_keys
