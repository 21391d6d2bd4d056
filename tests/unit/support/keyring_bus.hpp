// A real desktop keyring for the tests of this process: a private session
// bus (dbus-run-session) with GNOME Keyring's Secret Service on it, its
// login collection made and unlocked with a test password, and
// DBUS_SESSION_BUS_ADDRESS pointing at it. Started once per process (the
// session bus connection is shared for the process's life); it ends with the
// process, whose end closes the pipe that keeps the bus running.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::testing {

inline bool& keyring_bus_started() {
  static bool started = false;
  return started;
}

// The bus address, or none when dbus-run-session or gnome-keyring-daemon is
// missing (the caller skips).
inline std::optional<std::string> private_keyring() {
  static std::optional<std::string> address = []() -> std::optional<std::string> {
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
      return std::nullopt;
    char tmpl[] = "/tmp/ondrel-keyring-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      const char* script =
          "export HOME=\"$1\" XDG_DATA_HOME=\"$1\" XDG_RUNTIME_DIR=\"$1\"; "
          "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
          // The daemon claims its bus name a moment after --unlock returns; a
          // call before that would have the bus start a second, locked one.
          "i=0; while [ $i -lt 600 ] && ! gdbus call --session --dest org.freedesktop.DBus "
          "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
          "org.freedesktop.secrets 2>/dev/null | grep -q true; do sleep 0.05; i=$((i+1)); done; "
          "echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null; rm -rf \"$1\"";
      ::execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", "/bin/sh", "-c", script, "sh", tmpl,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The write end of the bus's standard input stays open (and leaks on
    // purpose) until this process ends.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) return std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    keyring_bus_started() = true;
    return line;
  }();
  return address;
}

// secret-tool's answer for the attributes, or none when it finds nothing.
inline std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  std::string cmd = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace ondrel::testing
