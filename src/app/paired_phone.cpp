/*
 * Turns paired phones into JSON records and back, and keeps them in a secret store, one item per
 * phone. The static PairedPhone calls go to one process-wide store, which is chosen on first use
 * and may carry a second, earlier store beside it. Loading first moves the earlier store's items
 * into the main one, then lists the main one and sorts the result by pairing time. Saving writes
 * to the main store alone, while deleting goes through both.
 */
#include "app/paired_phone.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/host_log.h"
#include "assistant/date.h"
#include "wire/base64.h"
#include "wire/host_message.h"
#include "platform/paths.h"

namespace moravel::app {

namespace {

// A missing or null key gives nothing and leaves `bad` alone; a value of another type also sets
// `bad`. The flag is never cleared here, so one flag can collect the outcome of several reads:
// {"pairedAt": "5"} sets it, {"pairedAt": null} does not.
std::optional<double> readNumber(const nlohmann::json& object, const char* key, bool& bad) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_number()) {
        bad = true;
        return std::nullopt;
    }
    return found->get<double>();
}

std::optional<std::string> readString(const nlohmann::json& object, const char* key, bool& bad) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

// Shifts the Unix epoch to 2001: a time 978307260 seconds after 1970 gives 60.
double referenceDateSeconds(std::chrono::system_clock::time_point when) {
    return assistant::Date::from(when).secondsSinceReferenceDate;
}

std::string PairedPhone::jsonText() const {
    // The JSON library writes NaN and infinity as null, which fromJSON would read as a missing
    // pairedAt, losing the record, or as a phone never seen. Refusing here keeps such a record out
    // of the store.
    if (!std::isfinite(pairedAt) || (lastSeen && !std::isfinite(*lastSeen))) {
        throw wire::HostEncodingError("PairedPhone: a date is not a finite number");
    }
    nlohmann::json json = {
        {"id", id.uuidString()},
        {"key", wire::base64Encode(key)},
        {"pairedAt", pairedAt},
    };
    if (appBuild) json["appBuild"] = *appBuild;
    if (lastSeen) json["lastSeen"] = *lastSeen;
    // Invalid UTF-8 in the build text is replaced rather than failing the whole record.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PairedPhone> PairedPhone::fromJSON(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the next test.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    bool bad = false;
    const auto idText = readString(json, "id", bad);
    const auto keyText = readString(json, "key", bad);
    const auto pairedAt = readNumber(json, "pairedAt", bad);
    auto appBuild = readString(json, "appBuild", bad);
    const auto lastSeen = readNumber(json, "lastSeen", bad);
    // `bad` also covers the optional fields: a record without appBuild is accepted, but one with
    // "appBuild": 7 is rejected whole.
    if (bad || !idText || !keyText || !pairedAt) return std::nullopt;
    const auto id = wire::UUID::parse(*idText);
    auto key = wire::base64Decode(*keyText);
    if (!id || !key) return std::nullopt;
    // The values are in the order in which the fields are declared; a reordering there must be
    // repeated here.
    return PairedPhone{*id, std::move(*key), *pairedAt, std::move(appBuild), lastSeen};
}

std::vector<PairedPhone> PairedPhone::loadAll() {
    return PairedPhoneStore::standard().loadAll();
}

std::optional<PairedPhone> PairedPhone::loadOne(const std::string& account) {
    return PairedPhoneStore::standard().loadOne(account);
}

void PairedPhone::save(const PairedPhone& phone) {
    PairedPhoneStore::standard().save(phone);
}

bool PairedPhone::deleteItem(const wire::UUID& id) {
    return PairedPhoneStore::standard().deleteItem(id);
}

PairedPhoneStore::PairedPhoneStore(std::unique_ptr<platform::SecretStore> store,
                                   std::unique_ptr<platform::SecretStore> earlier)
    : store_(std::move(store)), earlier_(std::move(earlier)) {}

std::filesystem::path PairedPhoneStore::fallbackFile() {
    return platform::dataDirectory() / "keys" / "paired-phones.json";
}

// The static's initialiser runs once, even when several threads arrive together. The store is held
// by a plain pointer and never deleted, so it stays usable while other statics are destroyed at
// exit.
PairedPhoneStore& PairedPhoneStore::standard() {
    static PairedPhoneStore* store = [] {
        std::filesystem::path file;
        try {
            file = fallbackFile();
        } catch (...) {
            // No data folder: the fallback file cannot be written; its operations say so.
        }
        auto choice = platform::openSecretStore(std::string(schemaName), file);
        std::unique_ptr<platform::SecretStore> earlier;
        // An empty reason means the Secret Service was opened. Only then can the file be an
        // earlier store; otherwise `earlier` stays null and there is nothing to move.
        if (choice.fallbackReason.empty()) {
            hostLog("paired phones are kept in " + choice.store->description());
            // Phones paired while the Secret Service was not up (an early autostart) are in the file.
            std::error_code ignored;
            if (!file.empty() && std::filesystem::exists(file, ignored))
                earlier = platform::makeFileSecretStore(file);
            else if (!file.empty())
                platform::removeAtomicWriteLeftovers(file);
        } else {
            // Phones kept in the Secret Service by another run stay there and come back with it.
            hostLog("paired phones are kept in " + choice.store->description() +
                    " (no Secret Service: " + choice.fallbackReason + ")");
        }
        return new PairedPhoneStore(std::move(choice.store), std::move(earlier));
    }();
    return *store;
}

// Returns the phones that could not be moved, for loadAll to add to its list. When the earlier
// store cannot be listed, nothing is returned and loading goes on with the main store alone.
std::vector<PairedPhone> PairedPhoneStore::moveEarlierPhones() {
    std::vector<PairedPhone> left;
    if (!earlier_) return left;
    platform::SecretListing listing = earlier_->list();
    if (listing.status != platform::SecretStatus::ok) return left;
    int moved = 0;
    int status = platform::SecretStatus::ok;
    for (const platform::StoredSecret& item : listing.items) {
        auto phone = PairedPhone::fromJSON(item.data);
        // Items without an account or with an unreadable record are skipped, neither moved nor
        // deleted.
        if (item.account.empty() || !phone) continue;
        // The stored text is passed on as it is, not re-encoded, so keys that fromJSON ignores
        // survive the move.
        status = store_->store(item.account, itemLabel, item.data);
        // The earlier item is removed only after the main store has accepted the copy, so a failed
        // write cannot lose the pairing.
        if (status == platform::SecretStatus::ok && earlier_->remove(item.account) == platform::SecretStatus::ok) {
            ++moved;
        } else {
            // Not moved: still listed from where it is, so no pairing is lost.
            left.push_back(std::move(*phone));
        }
    }
    if (moved > 0)
        hostLog("moved " + std::to_string(moved) + " paired phone(s) from " + earlier_->description() + " into " +
                store_->description());
    if (!left.empty())
        hostLog(std::to_string(left.size()) + " paired phone(s) stay in " + earlier_->description() +
                ": status " + std::to_string(status));
    return left;
}

std::vector<PairedPhone> PairedPhoneStore::loadAll() {
    // Must come before the listing below, so that phones moved just now are found in the main
    // store.
    std::vector<PairedPhone> phones = moveEarlierPhones();
    platform::SecretListing listing = store_->list();
    // itemNotFound counts as an empty store, not as a failure. After a real failure the items are
    // dropped, but phones left in the earlier store are still returned.
    if (listing.status != platform::SecretStatus::ok && listing.status != platform::SecretStatus::itemNotFound) {
        hostLog("keychain read failed: " + std::to_string(listing.status));
        listing.items.clear();
    }
    phones.reserve(listing.items.size());
    for (const platform::StoredSecret& item : listing.items) {
        if (item.account.empty()) continue;
        if (auto phone = PairedPhone::fromJSON(item.data)) phones.push_back(std::move(*phone));
    }
    // Phones with equal pairing times keep the order they were gathered in. The comparison is
    // sound because JSON numbers cannot be NaN.
    std::stable_sort(phones.begin(), phones.end(),
                     [](const PairedPhone& a, const PairedPhone& b) { return a.pairedAt < b.pairedAt; });
    return phones;
}

// Gives nothing both for an unknown account and for a record that cannot be read.
std::optional<PairedPhone> PairedPhoneStore::loadOne(const std::string& account) {
    const auto data = store_->lookup(account);
    if (!data) return std::nullopt;
    return PairedPhone::fromJSON(*data);
}

void PairedPhoneStore::save(const PairedPhone& phone) {
    // Encoded before the store is touched, so a date that cannot be encoded throws and leaves any
    // stored item as it was.
    const std::string json = phone.jsonText();
    const int status = store_->store(phone.id.uuidString(), itemLabel, json);
    if (status != platform::SecretStatus::ok) {
        throw platform::SecretStoreError(status,
                                         "The paired phone could not be stored in " + store_->description());
    }
}

bool PairedPhoneStore::deleteItem(const wire::UUID& id) {
    // The earlier store goes first, and a failure there ends the call. An item left in it would be
    // moved back by the next loadAll, and the deleted phone would return. A phone held only in the
    // main store gives itemNotFound here, and the call goes on.
    if (earlier_) {
        const int status = earlier_->remove(id.uuidString());
        if (status != platform::SecretStatus::ok && status != platform::SecretStatus::itemNotFound) {
            hostLog("keychain delete failed: " + std::to_string(status));
            return false;
        }
    }
    const int status = store_->remove(id.uuidString());
    if (status == platform::SecretStatus::ok || status == platform::SecretStatus::itemNotFound) return true;
    hostLog("keychain delete failed: " + std::to_string(status));
    return false;
}

}  // namespace moravel::app
