// The credential store on the Secret Service (libsecret). GLib stays in this file.
//
// libsecret is opened the first time a store entry is opened, not linked: with GLib,
// GIO and their dependencies it is a dozen shared objects, and glib's constructors,
// that the loader would map and run before the daemon could listen, for sign-ins that
// most runs never store or read. The code compiles against the headers and calls
// through the table below; a direct call would fail to link.

#include <libsecret/secret.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvaine/mcp/credential_store.hpp"
#include "morvaine/platform/shared_library.hpp"

#ifndef MORVAINE_SECRET_SONAME
#error "MORVAINE_SECRET_SONAME names the libsecret the build found (set by mcp-client/CMakeLists.txt)"
#endif

namespace morvaine::mcp {

void throw_exception_from_error(const CredentialError& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

namespace {

//! The entry points this file calls, with libsecret's, GIO's, GObject's and GLib's own
//! signatures (prefixes dropped: GLib defines some names as macros too). libsecret
//! depends on the other three, so all of them are found through it.
struct SecretApi {
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_service_disconnect) service_disconnect = nullptr;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
  decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
  decltype(&::secret_collection_search_sync) collection_search_sync = nullptr;
  decltype(&::secret_item_create_sync) item_create_sync = nullptr;
  decltype(&::secret_item_delete_sync) item_delete_sync = nullptr;
  decltype(&::secret_item_get_locked) item_get_locked = nullptr;
  decltype(&::secret_item_get_secret) item_get_secret = nullptr;
  decltype(&::secret_item_load_secret_sync) item_load_secret_sync = nullptr;
  decltype(&::secret_item_get_attributes) item_get_attributes = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close = nullptr;
  decltype(&::g_dbus_proxy_get_connection) dbus_proxy_get_connection = nullptr;
  decltype(&::g_dbus_proxy_get_object_path) dbus_proxy_get_object_path = nullptr;
  decltype(&::g_io_error_quark) io_error_quark = nullptr;
  decltype(&::g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_hash_table_new) hash_table_new = nullptr;
  decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_hash_table_iter_init) hash_table_iter_init = nullptr;
  decltype(&::g_hash_table_iter_next) hash_table_iter_next = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;
};

struct Secret {
  SecretApi api;
  platform::SharedLibrary library{"libsecret",
                                  MORVAINE_SECRET_SONAME,
                                  {
                                      {"secret_service_get_sync", api.service_get_sync},
                                      {"secret_service_disconnect", api.service_disconnect},
                                      {"secret_collection_for_alias_sync", api.collection_for_alias_sync},
                                      {"secret_collection_get_locked", api.collection_get_locked},
                                      {"secret_collection_search_sync", api.collection_search_sync},
                                      {"secret_item_create_sync", api.item_create_sync},
                                      {"secret_item_delete_sync", api.item_delete_sync},
                                      {"secret_item_get_locked", api.item_get_locked},
                                      {"secret_item_get_secret", api.item_get_secret},
                                      {"secret_item_load_secret_sync", api.item_load_secret_sync},
                                      {"secret_item_get_attributes", api.item_get_attributes},
                                      {"secret_value_new", api.value_new},
                                      {"secret_value_get", api.value_get},
                                      {"secret_value_unref", api.value_unref},
                                      {"g_bus_get_sync", api.bus_get_sync},
                                      {"g_dbus_connection_set_exit_on_close", api.dbus_connection_set_exit_on_close},
                                      {"g_dbus_proxy_get_connection", api.dbus_proxy_get_connection},
                                      {"g_dbus_proxy_get_object_path", api.dbus_proxy_get_object_path},
                                      {"g_io_error_quark", api.io_error_quark},
                                      {"g_dbus_error_quark", api.dbus_error_quark},
                                      {"g_object_unref", api.object_unref},
                                      {"g_error_free", api.error_free},
                                      {"g_list_free_full", api.list_free_full},
                                      {"g_hash_table_new", api.hash_table_new},
                                      {"g_hash_table_insert", api.hash_table_insert},
                                      {"g_hash_table_unref", api.hash_table_unref},
                                      {"g_hash_table_iter_init", api.hash_table_iter_init},
                                      {"g_hash_table_iter_next", api.hash_table_iter_next},
                                      {"g_str_hash", api.str_hash},
                                      {"g_str_equal", api.str_equal},
                                  }};
};

Secret& secret_library() {
  // Never destroyed, like the library: threads may call through the table until exit.
  static Secret* const secret = new Secret;
  return *secret;
}

//! The entry points; only once `secret_library().library.load()` has succeeded, which
//! opening an entry checks first (every object below comes from an open entry).
const SecretApi& lib() { return secret_library().api; }

// Entries are matched by schema name too, so items of other programs that happen to
// use the same attribute names are never read or replaced.
const SecretSchema kSchema = {
    "org.morvaine.orchestratord.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"server_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct GObjectUnref {
  void operator()(gpointer object) const { lib().object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { lib().error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { lib().hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { lib().value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

//! A list of items owned as a whole.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { lib().list_free_full(list_, lib().object_unref); }

  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list_; l != nullptr; l = l->next) out.push_back(static_cast<SecretItem*>(l->data));
    return out;
  }

 private:
  GList* list_;
};

CredentialError store_error(CredentialError::Kind kind, std::string text) { return {kind, std::move(text)}; }

//! D-Bus and I/O failures mean the store is out of reach; anything else is a failure
//! of the operation.
CredentialError from_gerror(const GErrorPtr& error, std::string_view what) {
  if (!error) return store_error(CredentialError::Kind::failed, std::string(what) + ": unknown error");
  const bool unreachable = error->domain == lib().io_error_quark() || error->domain == lib().dbus_error_quark();
  return store_error(unreachable ? CredentialError::Kind::unavailable : CredentialError::Kind::failed,
                     fmt::format("{}: {}", what, error->message));
}

//! Attributes borrowed from strings that outlive the table.
HashTablePtr make_attributes(const std::string& service, const std::string& account,
                             const CredentialAttributes& extra = {}) {
  HashTablePtr table(lib().hash_table_new(lib().str_hash, lib().str_equal));
  lib().hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  lib().hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  for (const auto& [name, value] : extra) {
    lib().hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

std::string_view object_path(SecretItem* item) { return lib().dbus_proxy_get_object_path(&item->parent_instance); }

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(GObjectPtr<SecretCollection> collection, std::string service, std::string account)
      : collection_(std::move(collection)), service_(std::move(service)), account_(std::move(account)) {}

  CredentialResult<StoredCredential> read() override {
    auto found = search(/*load_secrets=*/true);
    if (!found) return found.error();
    const auto items = (*found)->items();
    if (items.empty()) return store_error(CredentialError::Kind::not_found, "no matching entry in the keyring");
    SecretItem* item = items.front();
    if (lib().item_get_locked(item)) return store_error(CredentialError::Kind::failed, "the keyring is locked");

    SecretValuePtr value(lib().item_get_secret(item));
    if (!value) {
      GError* raw = nullptr;
      if (!lib().item_load_secret_sync(item, nullptr, &raw)) {
        return from_gerror(GErrorPtr(raw), "cannot read the secret");
      }
      value.reset(lib().item_get_secret(item));
      if (!value) return store_error(CredentialError::Kind::failed, "the keyring returned no secret");
    }
    gsize length = 0;
    const gchar* bytes = lib().value_get(value.get(), &length);
    StoredCredential out;
    out.secret.assign(bytes, length);

    HashTablePtr attributes(lib().item_get_attributes(item));
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer val = nullptr;
    lib().hash_table_iter_init(&iter, attributes.get());
    while (lib().hash_table_iter_next(&iter, &key, &val)) {
      const std::string_view name = static_cast<const char*>(key);
      if (name == "service" || name == "account" || name.starts_with("xdg:")) continue;
      out.attributes.emplace(name, static_cast<const char*>(val));
    }
    return out;
  }

  CredentialResult<void> write(std::string_view secret, const CredentialAttributes& attributes) override {
    for (const auto& [name, value] : attributes) {
      if (name != kServerUrlAttribute) {
        return store_error(CredentialError::Kind::failed, "unknown credential attribute " + name);
      }
    }
    const auto table = make_attributes(service_, account_, attributes);
    SecretValuePtr value(lib().value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = fmt::format("{} ({})", account_, service_);
    GError* raw = nullptr;
    // Replaces an item with exactly these attributes; an older item of the entry with
    // other attributes is removed after the new one is in place, so a failure in
    // between never loses the entry.
    GObjectPtr<SecretItem> created(lib().item_create_sync(collection_.get(), &kSchema, table.get(), label.c_str(),
                                                          value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    if (!created) return from_gerror(GErrorPtr(raw), "cannot store the secret");
    auto found = search(/*load_secrets=*/false);
    if (!found) return {};
    for (SecretItem* item : (*found)->items()) {
      if (object_path(item) == object_path(created.get())) continue;
      GError* ignored = nullptr;
      if (!lib().item_delete_sync(item, nullptr, &ignored)) lib().error_free(ignored);
    }
    return {};
  }

  CredentialResult<void> remove() override {
    auto found = search(/*load_secrets=*/false);
    if (!found) return found.error();
    const auto items = (*found)->items();
    if (items.empty()) return store_error(CredentialError::Kind::not_found, "no matching entry in the keyring");
    for (SecretItem* item : items) {
      GError* raw = nullptr;
      if (!lib().item_delete_sync(item, nullptr, &raw)) return from_gerror(GErrorPtr(raw), "cannot delete the secret");
    }
    return {};
  }

 private:
  CredentialResult<std::unique_ptr<ItemList>> search(bool load_secrets) {
    const auto table = make_attributes(service_, account_);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    GList* list = lib().collection_search_sync(collection_.get(), &kSchema, table.get(),
                                               static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    if (raw != nullptr) {
      lib().list_free_full(list, lib().object_unref);
      return from_gerror(GErrorPtr(raw), "cannot search the keyring");
    }
    return std::make_unique<ItemList>(list);
  }

  GObjectPtr<SecretCollection> collection_;
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                std::string_view account) override {
    if (const auto& failed = secret_library().library.load()) {
      return store_error(CredentialError::Kind::unavailable, *failed);
    }
    GError* raw = nullptr;
    // GLib ends the process with SIGTERM when its shared session-bus connection closes,
    // unless told otherwise; the daemon must outlive a session bus that goes away.
    GObjectPtr<GDBusConnection> bus(lib().bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
      auto error = from_gerror(GErrorPtr(raw), "cannot reach the Secret Service");
      error.kind = CredentialError::Kind::unavailable;
      return error;
    }
    lib().dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GObjectPtr<SecretService> secret_service(lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (secret_service && lib().dbus_proxy_get_connection(&secret_service->parent) != bus.get()) {
      // The service libsecret keeps was made on a bus connection that has since closed:
      // start over on the current one.
      secret_service.reset();
      lib().service_disconnect();
      secret_service.reset(lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    }
    if (!secret_service) {
      auto error = from_gerror(GErrorPtr(raw), "cannot reach the Secret Service");
      error.kind = CredentialError::Kind::unavailable;
      return error;
    }
    GObjectPtr<SecretCollection> collection(lib().collection_for_alias_sync(
        secret_service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    if (!collection) {
      if (raw != nullptr) {
        auto error = from_gerror(GErrorPtr(raw), "cannot open the default keyring");
        error.kind = CredentialError::Kind::unavailable;
        return error;
      }
      return store_error(CredentialError::Kind::unavailable, "the Secret Service has no default keyring");
    }
    // Unlocking would ask the user for a password from a background daemon.
    if (lib().collection_get_locked(collection.get())) {
      return store_error(CredentialError::Kind::unavailable, "the default keyring is locked");
    }
    return std::make_unique<SecretServiceEntry>(std::move(collection), std::string(service), std::string(account));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

void detail::set_secret_library(std::string soname) { secret_library().library.set_soname(std::move(soname)); }

}  // namespace morvaine::mcp
