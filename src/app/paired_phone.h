#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/uuid.h"
#include "platform/secret_store.h"

namespace moravel::app {

// Seconds since 2001-01-01 00:00:00 UTC, the form of dates on the phone link.
double referenceDateSeconds(std::chrono::system_clock::time_point when);

// One phone that has paired with this computer. Stored as its JSON, one secret per phone.
struct PairedPhone {
    wire::UUID id;
    std::string key;      // the pre-shared key's raw bytes (32 when made by pairing)
    double pairedAt = 0;  // seconds since 2001-01-01 UTC
    std::optional<std::string> appBuild;
    std::optional<double> lastSeen;  // seconds since 2001-01-01 UTC

    friend bool operator==(const PairedPhone&, const PairedPhone&) = default;

    // Compact JSON; absent optionals are left out. Throws wire::HostEncodingError when a
    // date is not finite.
    std::string jsonText() const;
    // The record in `json`, or nothing when it is not one (missing or ill-typed keys, a bad
    // UUID or Base64 text). Null optionals read as absent; unknown keys are ignored.
    static std::optional<PairedPhone> fromJSON(std::string_view json);

    // The process's store (below). Every stored phone, oldest pairing first; problems are
    // logged and give an empty list.
    static std::vector<PairedPhone> loadAll();
    static std::optional<PairedPhone> loadOne(const std::string& account);
    // Adds or updates the phone's item. Throws wire::HostEncodingError or
    // platform::SecretStoreError.
    static void save(const PairedPhone& phone);
    // Deletes the phone's item. A failure is logged and returns false; an item that is
    // already gone is not a failure.
    static bool deleteItem(const wire::UUID& id);
};

// The paired phones kept in a secret store, one item per phone under its upper-case UUID.
class PairedPhoneStore {
public:
    // The secret store's schema (and the keychain service of the phones' items).
    static constexpr std::string_view schemaName = "com.vestrandforge.pocketlex.moravelhost.phone";
    static constexpr std::string_view itemLabel = "Moravel paired iPhone";

    // `earlier` is a store that phones may have been kept in by an earlier run (the fallback
    // file while the Secret Service was not up): its items are moved into `store` when the
    // phones are loaded, and any it still holds are listed and forgotten as well.
    explicit PairedPhoneStore(std::unique_ptr<platform::SecretStore> store,
                              std::unique_ptr<platform::SecretStore> earlier = nullptr);

    // The Secret Service, or the 0600 file under the data folder when none answers; chosen
    // on first use, which the log tells once. With the Secret Service, phones that an earlier
    // run kept in the file move into it.
    static PairedPhoneStore& standard();
    // The fallback file of the standard store.
    static std::filesystem::path fallbackFile();

    std::vector<PairedPhone> loadAll();
    std::optional<PairedPhone> loadOne(const std::string& account);
    void save(const PairedPhone& phone);
    bool deleteItem(const wire::UUID& id);

    platform::SecretStore& secrets() { return *store_; }

private:
    std::vector<PairedPhone> moveEarlierPhones();

    std::unique_ptr<platform::SecretStore> store_;
    std::unique_ptr<platform::SecretStore> earlier_;
};

}  // namespace moravel::app
