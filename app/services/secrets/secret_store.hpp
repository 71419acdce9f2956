#pragma once
// The desktop secret store that keeps the account's secrets blob, behind a small interface so that the account
// client can be tested with a store of its own.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// Every call blocks (D-Bus, a lock file shared with other processes): run it on the blocking pool.
// Thread-safety: implementations may be called from any thread; each call stands alone.
class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    // The stored bytes; none when nothing is stored. Throws when the store cannot be read.
    virtual std::optional<std::string> Load() = 0;
    // Replaces the stored bytes. Throws when they could not be stored.
    virtual void Save(std::string_view bytes) = 0;
    // Writes a test entry and reads it back; throws when the store cannot keep it.
    virtual void VerifyPersistence() = 0;
};

struct SecretStoreSettings {
    // The marker file touched after each write, and its lock file (the marker's name plus ".lockfile").
    std::string MarkerFileName = "brevantix_secrets.bin";
    std::filesystem::path MarkerFolder;
    std::string Schema = "com.brevantix.secrets";
    std::string Collection = "default";
    std::string Label = "Brevantix Secure Storage";
    std::string AppAttribute = "Brevantix";      // attribute "app"
    std::string ServiceAttribute = "Brevantix";  // attribute "service"
    // The lock file is tried this often, this far apart, before a call gives up.
    int LockAttempts = 600;
    std::chrono::milliseconds LockRetryInterval{100};
};

// The settings of the application's store, with the marker in the application-data folder.
SecretStoreSettings DefaultSecretStoreSettings();

// Keeps the bytes as one item of the Secret Service (found by the schema and the two attributes) whose secret is
// their Base64 text. Each call holds an exclusive flock on the lock file next to the marker, so that the
// application's processes take turns. There is no fallback to a file: the secret is never written to disk.
class LibsecretSecretStore final : public ISecretStore {
public:
    // Connects to the Secret Service of the session bus; throws SecurityException when there is none.
    static std::unique_ptr<LibsecretSecretStore> Open(SecretStoreSettings settings);
    ~LibsecretSecretStore() override;

    std::optional<std::string> Load() override;
    void Save(std::string_view bytes) override;
    void VerifyPersistence() override;

    const SecretStoreSettings& Settings() const { return m_settings; }

private:
    class Schema;
    LibsecretSecretStore(SecretStoreSettings settings);

    SecretStoreSettings m_settings;
    std::unique_ptr<Schema> m_schema;
};

}  // namespace brevantix
