#include "shell/media_scheme.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "app_api/media_scheme.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"

namespace ondrel::shell {

namespace {

constexpr const char* kMediaScheme = "cloudmedia";

// A stream of at most `left` bytes of an open file, owning its descriptor.
// The web view reads it asynchronously; GIO runs these plain reads on its
// worker threads, so a large file never blocks the main loop nor sits whole
// in memory.
struct BoundedFdStream {
  GInputStream parent;
  int fd;
  guint64 left;
};
struct BoundedFdStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(BoundedFdStream, bounded_fd_stream, G_TYPE_INPUT_STREAM)

gssize bounded_fd_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* s = reinterpret_cast<BoundedFdStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  const gsize want = static_cast<gsize>(std::min<guint64>(count, s->left));
  if (want == 0 || s->fd < 0) return 0;
  while (true) {
    ssize_t n = ::read(s->fd, buffer, want);
    if (n >= 0) {
      s->left -= static_cast<guint64>(n);
      return n;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
    return -1;
  }
}

gboolean bounded_fd_close(GInputStream* stream, GCancellable*, GError**) {
  auto* s = reinterpret_cast<BoundedFdStream*>(stream);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  return TRUE;
}

void bounded_fd_finalize(GObject* object) {
  bounded_fd_close(reinterpret_cast<GInputStream*>(object), nullptr, nullptr);
  G_OBJECT_CLASS(bounded_fd_stream_parent_class)->finalize(object);
}

void bounded_fd_stream_class_init(BoundedFdStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bounded_fd_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_fd_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = bounded_fd_close;
}

void bounded_fd_stream_init(BoundedFdStream* s) {
  s->fd = -1;
  s->left = 0;
}

GInputStream* bounded_fd_stream_new(int fd, guint64 length) {
  auto* s = static_cast<BoundedFdStream*>(g_object_new(bounded_fd_stream_get_type(), nullptr));
  s->fd = fd;
  s->left = length;
  return reinterpret_cast<GInputStream*>(s);
}

struct Finish {
  WebKitURISchemeRequest* request;
  SchemeAnswer answer;
};

gboolean finish_on_main(gpointer data) {
  auto* f = static_cast<Finish*>(data);
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (f->answer.file) {
    length = static_cast<gint64>(f->answer.file_length);
    stream = bounded_fd_stream_new(f->answer.file.release(), f->answer.file_length);
  } else {
    auto* body = new std::string(std::move(f->answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    length = static_cast<gint64>(g_bytes_get_size(bytes));
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(f->answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : f->answer.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(f->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(f->request);
  delete f;
  return G_SOURCE_REMOVE;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  g_object_ref(request);
  std::string address = uri ? uri : "";
  // One plain thread per request, with no name of its own.
  if (!start_named_thread("", [request, address] {
        auto* f = new Finish{request, answer_media_scheme(address)};
        g_main_context_invoke(nullptr, finish_on_main, f);
      })) {
    log_line("shell", "cloudmedia request thread did not start");
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no thread");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    g_object_unref(request);
  }
}

}  // namespace

void register_media_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kMediaScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kMediaScheme);
}

}  // namespace ondrel::shell
