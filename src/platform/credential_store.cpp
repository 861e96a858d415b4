#include "platform/credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace qv::platform {
namespace {

// Matched by attributes alone, so that an item stored under another schema name with the same
// attributes is found as well.
const SecretSchema* entry_schema() {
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
  if (e.domain == G_DBUS_ERROR) {
    return e.code == G_DBUS_ERROR_SERVICE_UNKNOWN || e.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e.code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND;
  }
  return false;
}

bool session_bus_available() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) return false;
  g_object_unref(bus);
  return true;
}

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
  return CredentialEntry(std::move(service), std::move(user));
}

Result<void> CredentialEntry::remove() const {
  if (!session_bus_available()) return {};
  GError* raw = nullptr;
  secret_password_clear_sync(entry_schema(), nullptr, &raw, "service", service_.c_str(), "username",
                             user_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (!error || store_absent(*error)) return {};
  return fail(AppError::cloud(std::string("清除系统凭据失败: ") + error->message));
}

Result<CredentialEntry> open_credential_entry() {
  return CredentialEntry::open(kCredentialService, kRefreshTokenUser);
}

Result<void> clear_credential_entry() { return QV_TRY(open_credential_entry()).remove(); }

}  // namespace qv::platform
