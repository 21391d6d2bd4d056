/*
 * Answers each request on a worker thread, so that a slow answer does not hold up the main loop.
 * The serve function takes a reference on the request, the worker builds the answer, and
 * finish_on_main sends it and drops the reference.
 */
#include "shell/media_scheme.hpp"

#include <cstdio>
#include <string>
#include <thread>

#include "app_api/media_scheme.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"

namespace ondrel::shell {

namespace {

constexpr const char* kMediaScheme = "cloudmedia";

struct Finish {
  WebKitURISchemeRequest* request;
  SchemeAnswer answer;
};

gboolean finish_on_main(gpointer data) {
  auto* f = static_cast<Finish*>(data);
  // The bytes borrow this string's buffer instead of copying it, so it lives on the heap until
  // their last reference goes and the free function deletes it.
  auto* body = new std::string(std::move(f->answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(f->answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : f->answer.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the headers, so they are not released here.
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
        // The null context is the default one; while the main loop owns it, the call is queued
        // there.
        g_main_context_invoke(nullptr, finish_on_main, f);
      })) {
    log_line("shell", "cloudmedia request thread did not start");
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no thread");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    // Without a thread finish_on_main never runs, so the reference taken above is dropped here.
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
