/*
 * Stores, reads and deletes one secret through libsecret's blocking calls. A check for a session
 * bus comes before each of them, and the GError it may give is then sorted: an absent store counts
 * as success for a removal but as a failure for reading and writing. A write is looked up again,
 * and a different value leads to a removal and a second store.
 */
#include "platform/credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace qv::platform {
namespace {

// Matched by attributes alone, so that an item stored under another schema name with the same
// attributes is found as well.
const SecretSchema* entry_schema() {
  // Static because callers keep using its address after the return; the null name ends the
  // attribute list.
  static const SecretSchema schema = {"com.quorvelle.desktop.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No session bus, or no Secret Service on it (and none that the bus can start).
bool store_absent(const GError& e) {
  // Error codes have a meaning only within their domain, so the domain is compared first. Whatever
  // is not listed here stays a real failure for the callers.
  if (e.domain == G_DBUS_ERROR) {
    return e.code == G_DBUS_ERROR_SERVICE_UNKNOWN || e.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e.code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND;
  }
  return false;
}

bool session_bus_available() {
  GError* raw = nullptr;
  // The connection is shared within the process, and the unref gives back only the reference taken
  // here. The error text is freed and not passed on; read and store report the fixed kNoStore
  // instead.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) return false;
  g_object_unref(bus);
  return true;
}

constexpr char kNoStorePrefix[] = "打开系统凭据库失败: ";
constexpr char kNoStore[] = "打开系统凭据库失败: no D-Bus session bus";

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
  return CredentialEntry(std::move(service), std::move(user));
}

Result<void> CredentialEntry::remove() const {
  if (!session_bus_available()) return {};
  GError* raw = nullptr;
  // The attribute names and values are variable arguments, so the closing null is what ends the
  // list.
  secret_password_clear_sync(entry_schema(), nullptr, &raw, "service", service_.c_str(), "username",
                             user_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (!error || store_absent(*error)) return {};
  return fail(AppError::cloud(std::string("清除系统凭据失败: ") + error->message));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
  if (!session_bus_available()) return fail(AppError::cloud(kNoStore));
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(entry_schema(), nullptr, &raw, "service",
                                             service_.c_str(), "username", user_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) {
    if (store_absent(*error))
      return fail(AppError::cloud(std::string(kNoStorePrefix) + error->message));
    return fail(AppError::cloud(std::string("读取系统凭据失败: ") + error->message));
  }
  // No error and no text means that no item matches, which is an empty value and not a failure.
  // That is why the error is tested first.
  if (found == nullptr) return std::optional<std::string>();
  // Copied first, since libsecret's buffer must go back through secret_password_free, which wipes
  // it before freeing.
  std::optional<std::string> secret(found);
  secret_password_free(found);
  return secret;
}

Result<void> CredentialEntry::write(const std::string& secret) const {
  QV_TRY(store(secret));
  // An item with the same attributes stored by another program (another schema) would shadow
  // ours on lookup: then the entry is cleared and written once more.
  auto found = QV_TRY(read());
  // An absent item also differs from `secret`, so it leads to the rewrite as well. The second
  // store is not looked up again.
  if (found == secret) return {};
  QV_TRY(remove());
  return store(secret);
}

Result<void> CredentialEntry::store(const std::string& secret) const {
  if (!session_bus_available()) return fail(AppError::cloud(kNoStore));
  GError* raw = nullptr;
  // The label is for display in keyring tools; lookups go by the two attributes.
  const std::string label = "Quorvelle (" + user_ + ")";
  secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                             secret.c_str(), nullptr, &raw, "service", service_.c_str(), "username",
                             user_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (!error) return {};
  if (store_absent(*error)) {
    return fail(AppError::cloud(std::string(kNoStorePrefix) + error->message));
  }
  return fail(AppError::cloud(std::string("写入系统凭据失败: ") + error->message));
}

Result<CredentialEntry> open_credential_entry() {
  return CredentialEntry::open(kCredentialService, kRefreshTokenUser);
}

Result<void> clear_credential_entry() { return QV_TRY(open_credential_entry()).remove(); }

}  // namespace qv::platform
