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
      // The bus starts the desktop's prompter for unlock prompts; with no
      // display it cannot show one, so a prompt ends dismissed at once
      // instead of waiting for somebody at this computer.
      ::execl("/usr/bin/env", "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "/usr/bin/dbus-run-session", "--",
              "/bin/sh", "-c", script, "sh", tmpl, static_cast<char*>(nullptr));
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

// Runs a Python snippet against the private keyring through the system's
// python3-secretstorage, which offers what the application never does
// (items stored without replacing, locking and unlocking the collection):
// `col` is the default collection, `svc` the unlock-with-password call.
// The snippet's standard output, or none when python3-secretstorage is
// missing or the snippet failed.
inline bool keyring_python_runs() {
  return std::system("/usr/bin/python3 -c 'import secretstorage' >/dev/null 2>&1") == 0;
}
inline std::optional<std::string> keyring_python(const std::string& snippet) {
  const std::string program =
      "import sys, secretstorage\n"
      "from secretstorage.util import DBusAddressWrapper, open_session, format_secret\n"
      "conn = secretstorage.dbus_init()\n"
      "col = secretstorage.get_default_collection(conn)\n"
      "def unlock():\n"
      "    s = DBusAddressWrapper('/org/freedesktop/secrets',\n"
      "                           'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface', conn)\n"
      "    s.call('UnlockWithMasterPassword', 'o(oayays)', col.collection_path,\n"
      "           format_secret(open_session(conn), b'test-password', 'text/plain'))\n"
      "def count(attrs):\n"
      "    return len(list(col.search_items(attrs)))\n" +
      snippet + "\n";
  char path[] = "/tmp/ondrel-keyring-py-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  bool written = ::write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
  ::close(fd);
  std::optional<std::string> out;
  if (written) {
    FILE* p = ::popen(("/usr/bin/python3 " + std::string(path) + " 2>&1").c_str(), "r");
    if (p) {
      std::string text;
      char buf[256];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      if (::pclose(p) == 0) out = text;
      else std::fprintf(stderr, "keyring snippet failed: %s\n", text.c_str());
    }
  }
  ::unlink(path);
  return out;
}

}  // namespace ondrel::testing
