#include "base/failure.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace ondrel {

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::none: return "";
    case ErrorCode::invalid_argument: return "invalid_argument";
    case ErrorCode::not_installed: return "not_installed";
    case ErrorCode::unsupported: return "unsupported";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::needs_login: return "needs_login";
    case ErrorCode::rate_limited: return "rate_limited";
    case ErrorCode::instance_limit: return "instance_limit";
    case ErrorCode::not_connected: return "not_connected";
    case ErrorCode::signature_required: return "signature_required";
    case ErrorCode::no_folder: return "no_folder";
    case ErrorCode::cancelled: return "cancelled";
    case ErrorCode::no_remote: return "no_remote";
    case ErrorCode::rejected: return "rejected";
    case ErrorCode::already_exists: return "already_exists";
    case ErrorCode::nothing_to_do: return "nothing_to_do";
    case ErrorCode::upstream_differs: return "upstream_differs";
    case ErrorCode::identity_unknown: return "identity_unknown";
    case ErrorCode::helper_busy: return "helper_busy";
    case ErrorCode::helper_silent: return "helper_silent";
    case ErrorCode::insecure_remote: return "insecure_remote";
    case ErrorCode::no_base: return "no_base";
    case ErrorCode::bad_base: return "bad_base";
    case ErrorCode::permission_denied: return "permission_denied";
    case ErrorCode::refused: return "refused";
    case ErrorCode::timed_out: return "timed_out";
    case ErrorCode::unreachable: return "unreachable";
    case ErrorCode::not_answering: return "not_answering";
    case ErrorCode::missing: return "missing";
    case ErrorCode::unknown_command: return "unknown_command";
    case ErrorCode::session_gone: return "session_gone";
    case ErrorCode::busy: return "busy";
    case ErrorCode::changed: return "changed";
    case ErrorCode::damaged: return "damaged";
    case ErrorCode::held: return "held";
    case ErrorCode::slow: return "slow";
    case ErrorCode::not_a_file: return "not_a_file";
    case ErrorCode::too_large: return "too_large";
    case ErrorCode::stale: return "stale";
  }
  return "";
}

ErrorCode errno_code(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return ErrorCode::permission_denied;
    case ECONNREFUSED: return ErrorCode::refused;
    case ETIMEDOUT: return ErrorCode::timed_out;
    case ENETUNREACH:
    case EHOSTUNREACH: return ErrorCode::unreachable;
    case EPIPE:
    case ECONNRESET: return ErrorCode::not_answering;
    case ENOENT: return ErrorCode::missing;
    case ETXTBSY: return ErrorCode::busy;
    default: return ErrorCode::none;
  }
}

Failure system_failure(int err, std::string sentence) { return {errno_code(err), std::move(sentence)}; }

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Failure folder_failure(int err, std::string sentence) {
  if (err == ENOENT || err == ENOTDIR) return {ErrorCode::no_folder, std::move(sentence)};
  return system_failure(err, std::move(sentence));
}

std::ostream& operator<<(std::ostream& os, const Failure& f) {
  if (f.code != ErrorCode::none) os << '[' << code_name(f.code) << "] ";
  return os << f.sentence;
}

}  // namespace ondrel
