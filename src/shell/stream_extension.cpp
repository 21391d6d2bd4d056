// The web process's half of the page's byte streams (a terminal's output).
// WebKit loads this module into every web process of the application; it
// gives the application's own page (the main frame at the application's
// origin, handed over at start-up) one function, which asks the shell
// through WebKit's user messages and hands the answer's bytes to the page
// as one Uint8Array (read out of memory shared with the shell, see
// StreamArea, or out of the message). A scheme answer reaches the page in 8 KB pieces, each
// a task on the page's thread that other answers queue behind; a user
// message arrives whole. Other pages and frames get nothing.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "base/idle_pages.hpp"
#include "shell/stream_area_layout.hpp"

namespace {

namespace area = ondrel::shell::area;

// The area the shell puts answers in, handed over with the answer to an
// opening (a new one after the page loaded again).
struct Mapped {
  void* base = nullptr;
  size_t size = 0;
  uint64_t id = 0;
  uint64_t capacity = 0;
};
Mapped g_area;

void take_area(WebKitUserMessage* reply) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (!fds || g_unix_fd_list_get_length(fds) < 1) return;
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return;
  struct stat st{};
  void* base = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > area::kRingAt)
    base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return;
  const size_t size = static_cast<size_t>(st.st_size);
  const auto* h = area::header(base);
  if (h->id == g_area.id || h->capacity != size - area::kRingAt) {
    ::munmap(base, size);
    return;
  }
  if (g_area.base) ::munmap(g_area.base, g_area.size);
  g_area = {base, size, h->id, h->capacity};
}

// The bytes of an answer put in the area, copied out into memory the page
// owns; the shell may reuse their place from then on. False when the area
// is not the one mapped or the place is not in it.
bool copy_from_area(JSCContext* ctx, uint64_t id, uint64_t at, uint64_t len, JSCValue** array) {
  if (!g_area.base || id != g_area.id || len > g_area.capacity) return false;
  // JavaScriptCore keeps array buffers in memory of its own (it refuses
  // one over memory it did not allocate), so the bytes are copied there.
  *array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(len));
  gsize room = 0;
  void* dst = jsc_value_typed_array_get_data(*array, &room);
  if (len > 0) area::copy_out(g_area.base, g_area.capacity, at, static_cast<size_t>(len), static_cast<char*>(dst));
  area::header(g_area.base)->taken.store(at + len, std::memory_order_release);
  return true;
}

// The origin of the application's page ("ondrel://app"), from the shell.
std::string g_origin;

// Only the application's own origin: "ondrel://app" then "/", "?" or "#".
bool is_app_uri(const char* uri) {
  if (!uri || g_origin.empty()) return false;
  const size_t n = g_origin.size();
  if (std::strncmp(uri, g_origin.c_str(), n) != 0) return false;
  return uri[n] == '\0' || uri[n] == '/' || uri[n] == '?' || uri[n] == '#';
}

struct Call {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle_error(Call* call, const char* text) {
  JSCContext* ctx = jsc_value_get_context(call->reject);
  JSCValue* err = jsc_value_new_string(ctx, text);
  JSCValue* r = jsc_value_function_call(call->reject, JSC_TYPE_VALUE, err, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(err);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  JSCValue* in_area = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bttt)"))) {
    gboolean end = FALSE;
    guint64 id = 0, at = 0, len = 0;
    g_variant_get(params, "(bttt)", &end, &id, &at, &len);
    if (copy_from_area(jsc_value_get_context(call->resolve), id, at, len, &in_area)) {
      JSCValue* r = jsc_value_function_call(call->resolve, JSC_TYPE_VALUE, in_area, G_TYPE_BOOLEAN, end, G_TYPE_NONE);
      if (r) g_object_unref(r);
      g_object_unref(in_area);
    } else {
      settle_error(call, "refused");
    }
  } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bay)"))) {
    settle_error(call, error ? error->message : "refused");
  } else {
    take_area(reply);
    gboolean end = FALSE;
    g_variant_get_child(params, 0, "b", &end);
    GVariant* bytes = g_variant_get_child_value(params, 1);
    gsize size = 0;
    const void* src = g_variant_get_fixed_array(bytes, &size, 1);
    JSCContext* ctx = jsc_value_get_context(call->resolve);
    // One copy into memory the page owns: the page hands the buffer on to
    // its parser worker, and the message's memory is WebKit's.
    JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
    if (size > 0) {
      gsize len = 0;
      void* dst = jsc_value_typed_array_get_data(array, &len);
      std::memcpy(dst, src, size);
    }
    g_variant_unref(bytes);
    JSCValue* r = jsc_value_function_call(call->resolve, JSC_TYPE_VALUE, array, G_TYPE_BOOLEAN, end, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(array);
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

// send(token, name, op, resolve, reject): resolve(bytes, end) once the shell
// answered, reject(text) when it refused.
void send(const char* token, const char* name, const char* op, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  GVariant* params = g_variant_new("(sss)", token ? token : "", name ? name : "", op ? op : "");
  WebKitUserMessage* msg = webkit_user_message_new("ondrel-stream", params);
  auto* call = new Call{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !is_app_uri(webkit_frame_get_uri(frame)) ||
      !is_app_uri(webkit_web_page_get_uri(page)))
    return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function(ctx, nullptr, G_CALLBACK(send), page, nullptr, G_TYPE_NONE, 5, G_TYPE_STRING,
                                        G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  // The bridge takes it at document start and removes it from the window.
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, "__ondrel_stream_send", JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

// The page's boot runs through much of the script engine's compilers and
// of WebKit that the idle page does not: a while after the application's
// page has loaded, the web process lets go of its libraries' code pages,
// once; what the page runs after maps again from the page cache.
constexpr guint kSettledMs = 1500;

void on_document_loaded(WebKitWebPage* page, gpointer) {
  static bool released = false;
  if (released || !is_app_uri(webkit_web_page_get_uri(page))) return;
  released = true;
  g_timeout_add(
      kSettledMs,
      +[](gpointer) -> gboolean {
        ondrel::release_loaded_code_pages();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* v = const_cast<GVariant*>(user_data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(v, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
