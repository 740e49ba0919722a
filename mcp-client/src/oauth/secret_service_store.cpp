// The credential store on the Secret Service (libsecret). GLib stays in this file.

#include <libsecret/secret.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvaine/mcp/credential_store.hpp"

namespace morvaine::mcp {

void throw_exception_from_error(const CredentialError& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

namespace {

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
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

//! A list of items owned as a whole.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list_, g_object_unref); }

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
  const bool unreachable = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
  return store_error(unreachable ? CredentialError::Kind::unavailable : CredentialError::Kind::failed,
                     fmt::format("{}: {}", what, error->message));
}

//! Attributes borrowed from strings that outlive the table.
HashTablePtr make_attributes(const std::string& service, const std::string& account,
                             const CredentialAttributes& extra = {}) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  for (const auto& [name, value] : extra) {
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

std::string_view object_path(SecretItem* item) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)); }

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
    if (secret_item_get_locked(item)) return store_error(CredentialError::Kind::failed, "the keyring is locked");

    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
      GError* raw = nullptr;
      if (!secret_item_load_secret_sync(item, nullptr, &raw)) return from_gerror(GErrorPtr(raw), "cannot read the secret");
      value.reset(secret_item_get_secret(item));
      if (!value) return store_error(CredentialError::Kind::failed, "the keyring returned no secret");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    StoredCredential out;
    out.secret.assign(bytes, length);

    HashTablePtr attributes(secret_item_get_attributes(item));
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer val = nullptr;
    g_hash_table_iter_init(&iter, attributes.get());
    while (g_hash_table_iter_next(&iter, &key, &val)) {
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
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = fmt::format("{} ({})", account_, service_);
    GError* raw = nullptr;
    // Replaces an item with exactly these attributes; an older item of the entry with
    // other attributes is removed after the new one is in place, so a failure in
    // between never loses the entry.
    GObjectPtr<SecretItem> created(secret_item_create_sync(collection_.get(), &kSchema, table.get(), label.c_str(),
                                                           value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    if (!created) return from_gerror(GErrorPtr(raw), "cannot store the secret");
    auto found = search(/*load_secrets=*/false);
    if (!found) return {};
    for (SecretItem* item : (*found)->items()) {
      if (object_path(item) == object_path(created.get())) continue;
      GError* ignored = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &ignored)) g_error_free(ignored);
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
      if (!secret_item_delete_sync(item, nullptr, &raw)) return from_gerror(GErrorPtr(raw), "cannot delete the secret");
    }
    return {};
  }

 private:
  CredentialResult<std::unique_ptr<ItemList>> search(bool load_secrets) {
    const auto table = make_attributes(service_, account_);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    GList* list = secret_collection_search_sync(collection_.get(), &kSchema, table.get(),
                                                static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    if (raw != nullptr) {
      g_list_free_full(list, g_object_unref);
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
    GError* raw = nullptr;
    // GLib ends the process with SIGTERM when its shared session-bus connection closes,
    // unless told otherwise; the daemon must outlive a session bus that goes away.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
      auto error = from_gerror(GErrorPtr(raw), "cannot reach the Secret Service");
      error.kind = CredentialError::Kind::unavailable;
      return error;
    }
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GObjectPtr<SecretService> secret_service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (secret_service &&
        g_dbus_proxy_get_connection(G_DBUS_PROXY(secret_service.get())) != bus.get()) {
      // The service libsecret keeps was made on a bus connection that has since closed:
      // start over on the current one.
      secret_service.reset();
      secret_service_disconnect();
      secret_service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    }
    if (!secret_service) {
      auto error = from_gerror(GErrorPtr(raw), "cannot reach the Secret Service");
      error.kind = CredentialError::Kind::unavailable;
      return error;
    }
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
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
    if (secret_collection_get_locked(collection.get())) {
      return store_error(CredentialError::Kind::unavailable, "the default keyring is locked");
    }
    return std::make_unique<SecretServiceEntry>(std::move(collection), std::string(service), std::string(account));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace morvaine::mcp
