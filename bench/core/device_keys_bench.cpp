// Device keys: loading the chat key (a fresh keyring connection and the
// origin file each time), and checking and signing the statement of an
// 8,000-character team message. Run it under a session bus with a Secret
// Service, e.g.
//
//   ninja -C build device_keys_bench
//   dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
//   build/device_keys_bench'
//
// Targets: ensure_chat_key median at most 30 ms; check and sign under 1 ms.
// Measured here: about 23 ms and 0.15 ms.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "features/device_keys/chat_key.hpp"
#include "features/keyring/secret_service.hpp"

int main() {
  using namespace ondrel;
  using namespace ondrel::device_keys;
  auto dir = std::filesystem::temp_directory_path() / "ondrel-device-keys-bench";
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);

  // A chat key that was there before the run is left as it is.
  const auto& chat = kind_info(KeyKind::chat);
  const bool had_key = keyring::find(chat.service, chat.account).has_value();
  std::vector<double> loads;
  bool keyring = true;
  for (int i = 0; i < 40; ++i) {
    bool ok = true;
    loads.push_back(bench::time_ms([&] { ok = ensure_chat_key().has_value(); }));
    keyring = keyring && ok;
  }
  if (!keyring) std::printf("note: no usable Secret Service; the load figures are of the refusal\n");
  bench::report("ensure_chat_key", loads);

  auto key = parse_stored_key(b64url_encode(std::string(32, '\x07')));
  const std::string instance = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a";
  Json fields{{"channel", "5d1c0a2b-3e4f-4a5b-9c6d-7e8f9a0b1c2d"},
              {"body", std::string(8000, 'm')},
              {"client_msg_id", "4a1b2c3d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"}};
  Json statement{{"t", "chat.message"},
                 {"channel_id", fields["channel"]},
                 {"body", fields["body"]},
                 {"client_msg_id", fields["client_msg_id"]},
                 {"instance_id", instance}};
  std::string input = b64url_encode(std::string(kPersonDomain) + canonical_json(statement));
  std::vector<double> signs;
  for (int i = 0; i < 500; ++i)
    signs.push_back(bench::time_ms([&] {
      if (!sign_person_publish(*key, input, "post", fields, instance)) std::abort();
    }));
  bench::report("check and sign an 8,000-character message", signs);

  if (!had_key) keyring::remove(chat.service, chat.account);
  std::filesystem::remove_all(dir);
  return 0;
}
