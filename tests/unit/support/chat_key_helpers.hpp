// Shared by the keyring tests of the chat key: its key kind, and a stored
// seed of one repeated byte as the keyring holds it.
#pragma once

#include <cstdint>
#include <string>

#include "features/device_keys/chat_key.hpp"

namespace ondrel::device_keys::testing_keys {

inline const KeyKindInfo& chat() { return kind_info(KeyKind::chat); }

inline std::string stored_seed(uint8_t fill) { return b64url_encode(std::string(32, static_cast<char>(fill))); }

}  // namespace ondrel::device_keys::testing_keys
