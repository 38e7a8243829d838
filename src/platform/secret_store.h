#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moravel::platform {

// Outcomes of the secret store, numbered as the keychain numbers them so that log lines
// read alike on every platform.
struct SecretStatus {
    static constexpr int ok = 0;
    static constexpr int itemNotFound = -25300;
    // No Secret Service answered.
    static constexpr int notAvailable = -25291;
    // The keyring is locked and unlocking it needs a prompt that nobody can see.
    static constexpr int interactionNotAllowed = -25308;
    // The service refused or failed otherwise.
    static constexpr int failed = -25293;
    // The fallback file could not be read or written.
    static constexpr int ioError = -36;
    // The fallback file exists but does not hold the store's JSON.
    static constexpr int damaged = -26275;
};

// A failed secret store operation, with its status. The description never holds a secret.
class SecretStoreError : public std::exception {
public:
    SecretStoreError(int code, std::string detail);
    int code() const { return code_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    int code_;
    std::string description_;
};

// One stored secret: the account it is filed under and its data (UTF-8 text).
struct StoredSecret {
    std::string account;
    std::string data;
};

struct SecretListing {
    int status = SecretStatus::ok;
    std::vector<StoredSecret> items;  // empty unless status is ok
};

// Items of one kind, each filed under an account name. Implementations are safe to call
// from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Where the items live, for the log ("the Secret Service", "the file …").
    virtual std::string description() const = 0;
    // Every item of this store, with its data.
    virtual SecretListing list() = 0;
    // The data filed under `account`; nothing when there is none or it cannot be read.
    virtual std::optional<std::string> lookup(std::string_view account) = 0;
    // Replaces the data under `account`, or adds an item with `label` when there is none.
    // Returns the status.
    virtual int store(std::string_view account, std::string_view label, std::string_view data) = 0;
    // Deletes the item under `account`: ok, itemNotFound, or a failure status.
    virtual int remove(std::string_view account) = 0;
};

// The Secret Service (libsecret) with a schema of the given name and one string attribute,
// "account". Items go to the default collection. A locked keyring is unlocked only when a
// display is there to show the prompt; without one it is reported as interactionNotAllowed.
std::unique_ptr<SecretStore> makeSecretServiceStore(std::string schemaName);

// A JSON file (0600, in a 0700 folder) mapping accounts to data; for machines without a
// Secret Service. Writes replace the file atomically; a damaged file is never overwritten.
std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path file);

struct SecretStoreChoice {
    std::unique_ptr<SecretStore> store;
    // Why the fallback file was chosen; empty when the Secret Service is in use.
    std::string fallbackReason;
};

// The Secret Service when one answers on the session bus, else the fallback file.
SecretStoreChoice openSecretStore(std::string schemaName, std::filesystem::path fallbackFile);

}  // namespace moravel::platform
