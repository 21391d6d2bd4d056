/*
 * Reaches the desktop keyring through libsecret's blocking calls, and hands back each failure as a
 * sentence. An operation opens its own service, works on it and releases it before returning, so
 * no connection is shared between calls. Reading and deleting first search by attributes, then
 * unlock what is locked; storing goes to the default collection instead. Every blocking step runs
 * under its own time limit, enforced by a watcher thread. The one piece of shared state is that
 * limit.
 */
#include "features/keyring/secret_service.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace ondrel::keyring {

namespace {

// Atomic because each watcher thread reads it while another thread may be setting it. It holds a
// plain count of milliseconds.
std::atomic<std::chrono::milliseconds::rep> prompt_limit_ms{kPromptLimit.count()};

// The name libsecret reports for a session that encrypts secrets on the bus. Any other answer,
// "plain" included, makes open_service refuse the keyring.
constexpr std::string_view kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// Owns one GObject reference and drops it at scope end, so the early returns of TRY leak nothing.
// Copying is deleted because two owners would release the same reference twice.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* v) : p(v) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

// GLib expects the error slot to be null when a call starts, so one ErrorPtr may serve several
// calls only while each earlier one left it empty.
struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

// Cancels one keyring call once the prompt limit has passed.
class CallLimit {
 public:
  CallLimit() : cancel_(g_cancellable_new()) {
    watch_ = std::thread([this] {
      // The predicate covers a call that finishes before this thread starts waiting: done_ is
      // already true then and no cancel follows. The limit is read here, so a later change does
      // not touch a call already being timed.
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, prompt_limit(), [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~CallLimit() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The watcher may still be using cancel_, so it has to be joined before the reference is
    // dropped.
    watch_.join();
    g_object_unref(cancel_);
  }
  GCancellable* get() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

// Owns the list and one reference to each item. An empty search leaves a null list, which GLib
// frees as a no-op.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The table has no free functions and points into the two strings of this same object, which also
// supply the terminating null that the views may lack. The object must therefore stay in place
// while the table is used.
struct Attributes {
  std::string service, account;
  GHashTable* table;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Opens a connection with an encrypted session. A keyring that will not
// agree on the encrypted algorithm would be given the secrets in the clear:
// it counts as no keyring answering.
std::expected<SecretService*, std::string> open_service() {
  CallLimit step;
  ErrorPtr err;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    step.get(), &err.e);
  std::string reason;
  if (!service) {
    reason = err.text();
  } else if (const gchar* algorithms = secret_service_get_session_algorithms(service);
             !algorithms || std::string_view(algorithms) != kAlgorithm) {
    g_object_unref(service);
    service = nullptr;
    reason = "the keyring refused an encrypted session";
  }
  if (!service) {
    std::string message(kNoKeyring);
    message.append(" (").append(reason).append(")");
    return std::unexpected(std::move(message));
  }
  return service;
}

std::string failure(const ErrorPtr& err) { return "Secret Service: " + err.text(); }

// The matching items, unlocked ones first (each group in the service's order).
std::expected<std::vector<SecretItem*>, std::string> search(SecretService* service, const Attributes& attrs,
                                                            ItemList& keep) {
  CallLimit step;
  ErrorPtr err;
  // This search neither unlocks items nor loads their secrets; callers do both per item. The
  // returned pointers are borrowed from `keep`, which must outlive them.
  keep.items = secret_service_search_sync(service, nullptr, attrs.table, SECRET_SEARCH_ALL, step.get(), &err.e);
  if (err.e) return std::unexpected(failure(err));
  std::vector<SecretItem*> unlocked, locked;
  for (GList* l = keep.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    (secret_item_get_locked(item) ? locked : unlocked).push_back(item);
  }
  unlocked.insert(unlocked.end(), locked.begin(), locked.end());
  return unlocked;
}

// Each call that may raise a prompt has the whole limit to itself.
std::expected<void, std::string> unlock(SecretService* service, gpointer object) {
  CallLimit step;
  // A one-element list on the stack is enough, since the call only reads it. `object` may be an
  // item or a whole collection.
  GList one{object, nullptr, nullptr};
  ErrorPtr err;
  GList* done = nullptr;
  int n = secret_service_unlock_sync(service, &one, step.get(), &done, &err.e);
  g_list_free_full(done, g_object_unref);
  if (err.e) return std::unexpected(failure(err));
  // A call can end without an error and still unlock nothing, so the count is checked as well.
  if (n < 1) return std::unexpected("Secret Service: the keyring stayed locked");
  return {};
}

}  // namespace

std::chrono::milliseconds prompt_limit() { return std::chrono::milliseconds(prompt_limit_ms.load()); }
void set_prompt_limit(std::chrono::milliseconds limit) { prompt_limit_ms.store(limit.count()); }

std::expected<void, std::string> connect() {
  auto service = TRY(open_service());
  g_object_unref(service);
  return {};
}

std::expected<std::optional<std::string>, std::string> lookup(std::string_view service_name, std::string_view account) {
  auto opened = TRY(open_service());
  GObjectPtr<SecretService> service(opened);
  Attributes attrs(service_name, account);
  ItemList keep;
  auto items = TRY(search(service.p, attrs, keep));
  if (items.empty()) return std::nullopt;
  // Unlocked matches come first, so an unlock prompt can appear only when every match is locked.
  SecretItem* item = items.front();
  if (secret_item_get_locked(item)) TRY(unlock(service.p, item));
  ErrorPtr err;
  {
    CallLimit step;
    if (!secret_item_load_secret_sync(item, step.get(), &err.e)) return std::unexpected(failure(err));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::unexpected("Secret Service: the item gave no secret");
  gsize len = 0;
  // The bytes belong to `value`, so they are copied into `out` before it is released.
  const gchar* bytes = secret_value_get(value, &len);
  std::optional<std::string> out;
  // Any valid UTF-8 is text, U+0000 included.
  if (bytes && len > 0 && text::is_valid_utf8(std::string_view(bytes, len))) out.emplace(bytes, len);
  secret_value_unref(value);
  return out;
}

std::optional<std::string> find(std::string_view service_name, std::string_view account) {
  auto got = lookup(service_name, account);
  // Turns every error into "none"; callers that must tell the two apart use lookup.
  return got ? *got : std::nullopt;
}

std::expected<void, std::string> store(std::string_view service_name, std::string_view account,
                                       std::string_view secret) {
  auto opened = TRY(open_service());
  GObjectPtr<SecretService> service(opened);
  ErrorPtr err;
  GObjectPtr<SecretCollection> collection;
  {
    CallLimit step;
    collection.p = secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                    step.get(), &err.e);
  }
  // A missing default collection gives null without an error, so the error is checked first and
  // null alone leads to creating one.
  if (err.e) return std::unexpected(failure(err));
  if (!collection) {
    CallLimit step;
    // Giving the new collection the default alias lets the next store find it instead of creating
    // another.
    collection.p = secret_collection_create_sync(service.p, "Login", SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_CREATE_NONE, step.get(), &err.e);
    if (!collection) return std::unexpected(failure(err));
  }
  if (secret_collection_get_locked(collection.p))
    if (auto u = unlock(service.p, collection.p); !u) return u;
  Attributes attrs(service_name, account);
  std::string label = std::string(service_name) + ": " + std::string(account);
  // The length is passed along because the view need not end in a null byte.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GObjectPtr<SecretItem> item;
  {
    CallLimit step;
    item.p = secret_item_create_sync(collection.p, nullptr, attrs.table, label.c_str(), value,
                                     SECRET_ITEM_CREATE_REPLACE, step.get(), &err.e);
  }
  // Released before the result is checked, so success and failure both free it.
  secret_value_unref(value);
  if (!item) return std::unexpected(failure(err));
  return {};
}

std::expected<void, std::string> remove(std::string_view service_name, std::string_view account) {
  auto opened = TRY(open_service());
  GObjectPtr<SecretService> service(opened);
  Attributes attrs(service_name, account);
  ItemList keep;
  auto items = TRY(search(service.p, attrs, keep));
  // Stops at the first failure without undoing earlier deletions: if the second of three items
  // fails, the first is gone and the third remains.
  for (SecretItem* item : items) {
    if (secret_item_get_locked(item))
      if (auto u = unlock(service.p, item); !u) return u;
    ErrorPtr err;
    CallLimit step;
    if (!secret_item_delete_sync(item, step.get(), &err.e)) return std::unexpected(failure(err));
  }
  return {};
}

}  // namespace ondrel::keyring
