/*
 * Keeps one secret as a keyring item through libsecret's blocking calls, with processes and
 * threads serialised by a file lock. Open first confirms that the Secret Service answers, then
 * builds the store, whose settings and schema the later calls share. Load, Save and
 * VerifyPersistence each take the lock before touching the keyring and hold it until they return
 * or throw. Bytes travel as Base64 on the way in and are strictly decoded on the way out, and a
 * successful Save ends by updating the marker file's times.
 */
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "app/services/secrets/secret_store.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/store/app_data_paths.hpp"

namespace brevantix {

namespace {

// These names appear both in the schema and in each call's attribute list; libsecret checks the
// list against the schema, so the two must agree.
constexpr const char* kAppAttribute = "app";
constexpr const char* kServiceAttribute = "service";
// The test entry of VerifyPersistence: the same schema, its own service value.
constexpr const char* kProbeServiceSuffix = ".probe";

// Owns the error that a GLib call may allocate. GLib expects the pointer to be null on entry, so
// each call gets its own holder.
struct GErrorHolder {
    GError* Error = nullptr;
    ~GErrorHolder() {
        if (Error) g_error_free(Error);
    }
    // Falls back to a fixed text because callers also report failures for which libsecret set no
    // error, such as a test item that reads back differently.
    std::string Message() const { return Error && Error->message ? Error->message : "unknown error"; }
};

struct FileDescriptor {
    int Fd = -1;
    ~FileDescriptor() {
        if (Fd >= 0) ::close(Fd);
    }
};

// Holds the exclusive lock on the lock file for the life of the object.
class LockFileGuard {
public:
    // Polls instead of blocking so that the wait is bounded: with 600 attempts 100 ms apart there
    // are 599 sleeps, so it gives up after about 60 seconds. Each guard opens the file anew, and
    // flock belongs to that opening, so two threads of one process exclude each other too.
    explicit LockFileGuard(const SecretStoreSettings& settings) {
        // A failure to create the folder is not reported here; the open below then fails and
        // throws with the path.
        std::error_code ignored;
        std::filesystem::create_directories(settings.MarkerFolder, ignored);
        const auto path = settings.MarkerFolder / (settings.MarkerFileName + ".lockfile");
        // Close-on-exec keeps a launched program from inheriting the descriptor, which would hold
        // the lock after this guard is gone.
        m_file.Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_file.Fd < 0) ThrowErrno("Could not open the secrets lock file " + path.string(), errno);
        for (int attempt = 1;; ++attempt) {
            if (::flock(m_file.Fd, LOCK_EX | LOCK_NB) == 0) return;
            const int err = errno;
            // A lock held elsewhere or an interrupting signal counts as one attempt and is
            // retried; other errors end the wait at once.
            if (err != EWOULDBLOCK && err != EINTR) ThrowErrno("Could not lock " + path.string(), err);
            if (attempt >= settings.LockAttempts) {
                throw IOException("The secrets lock file " + path.string() + " stayed locked by another process.",
                                  EWOULDBLOCK);
            }
            std::this_thread::sleep_for(settings.LockRetryInterval);
        }
    }
    // Closing the descriptor releases the lock.

private:
    FileDescriptor m_file;
};

void TouchMarker(const SecretStoreSettings& settings) {
    const auto path = settings.MarkerFolder / settings.MarkerFileName;
    FileDescriptor file;
    file.Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Opening an existing file does not change its times, so futimens with a null argument sets
    // them to now.
    if (file.Fd < 0 || ::futimens(file.Fd, nullptr) != 0) {
        ThrowErrno("Could not touch the secrets marker " + path.string(), errno);
    }
}

}  // namespace

// The libsecret schema with the settings' name; libsecret keeps pointers to the name, so it lives here.
class LibsecretSecretStore::Schema {
public:
    // The schema points into m_name, so the object must stay where it was built; the store
    // therefore holds it by pointer.
    explicit Schema(const std::string& name) : m_name(name) {
        m_schema.name = m_name.c_str();
        m_schema.flags = SECRET_SCHEMA_NONE;
        m_schema.attributes[0] = {kAppAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        m_schema.attributes[1] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        // A null name ends the attribute list.
        m_schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    const SecretSchema* Get() const { return &m_schema; }

private:
    std::string m_name;
    SecretSchema m_schema{};
};

SecretStoreSettings DefaultSecretStoreSettings() {
    SecretStoreSettings settings;
    settings.MarkerFolder = AppDataPaths::LocalAppData();
    return settings;
}

// m_settings is declared before m_schema, so the schema name is read from the already moved-in
// settings.
LibsecretSecretStore::LibsecretSecretStore(SecretStoreSettings settings)
    : m_settings(std::move(settings)), m_schema(std::make_unique<Schema>(m_settings.Schema)) {}

// Defined here because Schema is incomplete in the header and unique_ptr needs the full type to
// delete it.
LibsecretSecretStore::~LibsecretSecretStore() = default;

std::unique_ptr<LibsecretSecretStore> LibsecretSecretStore::Open(SecretStoreSettings settings) {
    GErrorHolder error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.Error);
    if (!service) throw SecurityException("The Secret Service is not available: " + error.Message());
    g_object_unref(service);  // libsecret keeps its own shared reference for the process
    return std::unique_ptr<LibsecretSecretStore>(new LibsecretSecretStore(std::move(settings)));
}

std::optional<std::string> LibsecretSecretStore::Load() {
    LockFileGuard lock(m_settings);
    GErrorHolder error;
    gchar* secret = secret_password_lookup_sync(m_schema->Get(), nullptr, &error.Error, kAppAttribute,
                                                m_settings.AppAttribute.c_str(), kServiceAttribute,
                                                m_settings.ServiceAttribute.c_str(), nullptr);
    // Null is returned both for a failure and for a missing item, so the error is checked first;
    // only null without an error means nothing is stored.
    if (error.Error) throw SecurityException("The keyring item could not be read: " + error.Message());
    if (!secret) return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);
    auto bytes = Base64DecodeStrictToString(text);
    if (!bytes) throw InvalidDataException("The keyring item does not hold Base64 text.");
    return bytes;
}

void LibsecretSecretStore::Save(std::string_view bytes) {
    LockFileGuard lock(m_settings);
    // libsecret takes the secret as null-terminated text, so raw bytes with a zero would be cut
    // short; the bytes 00 01 become "AAE=".
    const std::string text = Base64Encode(bytes);
    GErrorHolder error;
    const gboolean stored =
        secret_password_store_sync(m_schema->Get(), m_settings.Collection.c_str(), m_settings.Label.c_str(),
                                   text.c_str(), nullptr, &error.Error, kAppAttribute, m_settings.AppAttribute.c_str(),
                                   kServiceAttribute, m_settings.ServiceAttribute.c_str(), nullptr);
    if (!stored) throw SecurityException("The keyring refused the item: " + error.Message());
    // Runs only after the keyring accepted the item; if it throws, the new item is already stored.
    TouchMarker(m_settings);
}

void LibsecretSecretStore::VerifyPersistence() {
    LockFileGuard lock(m_settings);
    const std::string service = m_settings.ServiceAttribute + kProbeServiceSuffix;
    // A fresh value for each check means that an item left by an earlier run cannot pass as this
    // one.
    const std::string value = Guid::NewGuid().ToString();
    GErrorHolder storeError;
    if (!secret_password_store_sync(m_schema->Get(), m_settings.Collection.c_str(),
                                    (m_settings.Label + " (check)").c_str(), value.c_str(), nullptr, &storeError.Error,
                                    kAppAttribute, m_settings.AppAttribute.c_str(), kServiceAttribute, service.c_str(),
                                    nullptr)) {
        throw SecurityException("The keyring refused a test item: " + storeError.Message());
    }
    GErrorHolder lookupError;
    gchar* readBack =
        secret_password_lookup_sync(m_schema->Get(), nullptr, &lookupError.Error, kAppAttribute,
                                    m_settings.AppAttribute.c_str(), kServiceAttribute, service.c_str(), nullptr);
    const bool same = readBack && value == readBack;
    if (readBack) secret_password_free(readBack);
    GErrorHolder clearError;
    // The test item is removed before the result is judged, so a mismatch does not leave it
    // behind; the outcome of the removal does not affect the check.
    secret_password_clear_sync(m_schema->Get(), nullptr, &clearError.Error, kAppAttribute,
                               m_settings.AppAttribute.c_str(), kServiceAttribute, service.c_str(), nullptr);
    if (!same) throw SecurityException("The keyring did not keep a test item: " + lookupError.Message());
}

}  // namespace brevantix
