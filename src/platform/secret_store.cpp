/*
 * Keeps secrets by account name in one of two places: the desktop's Secret Service through
 * libsecret, or a JSON file. openSecretStore picks between them, first by looking for a session
 * bus and then by a trial search, and falls back to the file when either step fails. Listing,
 * storing and removing report failures as SecretStatus codes, which for libsecret means
 * translating a GError. The file store holds no items between calls: it reads the whole file under
 * its lock and, for a change, writes the whole file back.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace moravel::platform {

namespace {

constexpr const char* accountAttribute = "account";

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Owns the GError a libsecret call may fill in, so early returns don't leak it. GLib expects the
// pointer to be null before a call, so each call gets a fresh holder.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
    GError** out() { return &error; }
    std::string message() const { return error != nullptr ? error->message : "unknown failure"; }
};

// Sorts an error by domain before code, as GLib error codes are unique only within their domain. A
// null error, meaning a call that failed without saying why, counts as failed.
int statusOf(const GError* error) {
    if (error == nullptr) return SecretStatus::failed;
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED) return SecretStatus::interactionNotAllowed;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return SecretStatus::itemNotFound;
        return SecretStatus::failed;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return SecretStatus::notAvailable;
    return SecretStatus::failed;
}

// Copies by length, not up to a NUL, so the text stays whole and outlives the SecretValue, which
// the caller still has to release.
std::string valueText(SecretValue* value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::string schemaName)
        : schemaName_(std::move(schemaName)),
          schema_(secret_schema_new(schemaName_.c_str(), SECRET_SCHEMA_NONE, accountAttribute,
                                    SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}

    ~SecretServiceStore() override { secret_schema_unref(schema_); }

    std::string description() const override { return "the Secret Service"; }

    // Asks the service for the items without unlocking anything: tells whether it answers.
    bool probe(std::string& reason) {
        GErrorHolder error;
        // Without SECRET_SEARCH_ALL at most one match comes back, which is enough here. An empty
        // result is still an answer: only an error makes the probe fail.
        GList* found =
            secret_password_search_sync(schema_, SECRET_SEARCH_NONE, nullptr, error.out(), nullptr);
        g_list_free_full(found, g_object_unref);
        if (error.error == nullptr) return true;
        reason = error.message();
        return false;
    }

    SecretListing list() override {
        int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
        // Unlocking shows a prompt; without a display nobody could answer it.
        if (hasDisplay()) flags |= SECRET_SEARCH_UNLOCK;
        GErrorHolder error;
        GList* found = secret_password_search_sync(schema_, static_cast<SecretSearchFlags>(flags), nullptr,
                                                   error.out(), nullptr);
        SecretListing listing;
        if (error.error != nullptr) {
            g_list_free_full(found, g_object_unref);
            listing.status = statusOf(error.error);
            return listing;
        }
        // One locked item makes the listing fail as a whole, since a partial list would look
        // complete. With three items and one locked, the loop gathers the other two, then the
        // status becomes interactionNotAllowed and both are dropped.
        bool locked = false;
        for (GList* node = found; node != nullptr; node = node->next) {
            auto* retrievable = static_cast<SecretRetrievable*>(node->data);
            GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
            const auto* account =
                attributes != nullptr
                    ? static_cast<const gchar*>(g_hash_table_lookup(attributes, accountAttribute))
                    : nullptr;
            // The account string belongs to the attribute table, so it is copied before the
            // table's reference is released. Items with a missing or empty account are skipped.
            std::string accountText = account != nullptr ? account : "";
            if (attributes != nullptr) g_hash_table_unref(attributes);
            if (accountText.empty()) continue;

            SecretValue* value = nullptr;
            // A SecretItem can tell whether it is locked and has its secret from the load flag;
            // other kinds of result are asked for it one at a time.
            if (SECRET_IS_ITEM(retrievable)) {
                ::SecretItem* item = SECRET_ITEM(retrievable);
                if (secret_item_get_locked(item)) {
                    locked = true;
                    continue;
                }
                value = secret_item_get_secret(item);
            } else {
                GErrorHolder readError;
                value = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, readError.out());
            }
            if (value == nullptr) continue;
            listing.items.push_back({std::move(accountText), valueText(value)});
            secret_value_unref(value);
        }
        g_list_free_full(found, g_object_unref);
        if (locked) {
            listing.status = SecretStatus::interactionNotAllowed;
            listing.items.clear();
        }
        return listing;
    }

    std::optional<std::string> lookup(std::string_view account) override {
        const std::string accountText(account);
        GErrorHolder error;
        gchar* secret = secret_password_lookup_sync(schema_, nullptr, error.out(), accountAttribute,
                                                    accountText.c_str(), nullptr);
        if (secret == nullptr) return std::nullopt;
        std::string data(secret);
        secret_password_free(secret);
        return data;
    }

    int store(std::string_view account, std::string_view label, std::string_view data) override {
        const std::string accountText(account), labelText(label), dataText(data);
        GErrorHolder error;
        // Replaces the data of an existing item with the same account, else adds one.
        const gboolean stored = secret_password_store_sync(
            schema_, SECRET_COLLECTION_DEFAULT, labelText.c_str(), dataText.c_str(), nullptr, error.out(),
            accountAttribute, accountText.c_str(), nullptr);
        if (stored) return SecretStatus::ok;
        // A no-such-object error can't mean a missing item here, since storing adds one. It
        // becomes failed, so that itemNotFound stays an answer of remove.
        const int status = statusOf(error.error);
        return status == SecretStatus::itemNotFound ? SecretStatus::failed : status;
    }

    int remove(std::string_view account) override {
        const std::string accountText(account);
        GErrorHolder error;
        const gboolean removed = secret_password_clear_sync(schema_, nullptr, error.out(), accountAttribute,
                                                            accountText.c_str(), nullptr);
        if (removed) return SecretStatus::ok;
        // Clearing returns false without an error when no item matched.
        if (error.error == nullptr) return SecretStatus::itemNotFound;
        return statusOf(error.error);
    }

private:
    // Declared before schema_, because members are built in this order and schema_ is made from
    // this string.
    std::string schemaName_;
    SecretSchema* schema_;
};

class FileSecretStore final : public SecretStore {
public:
    // A write cut short by a killed process leaves its temporary copy, which holds keys: a
    // forgotten phone's key must not outlive it there.
    explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) { removeAtomicWriteLeftovers(file_); }

    std::string description() const override { return "the file " + file_.string(); }

    SecretListing list() override {
        std::lock_guard lock(mutex_);
        SecretListing listing;
        Items items;
        listing.status = read(items);
        if (listing.status != SecretStatus::ok) return listing;
        for (auto& [account, data] : items) listing.items.push_back({account, std::move(data)});
        return listing;
    }

    std::optional<std::string> lookup(std::string_view account) override {
        std::lock_guard lock(mutex_);
        Items items;
        if (read(items) != SecretStatus::ok) return std::nullopt;
        const auto found = items.find(std::string(account));
        if (found == items.end()) return std::nullopt;
        return found->second;
    }

    int store(std::string_view account, std::string_view, std::string_view data) override {
        // The lock is held from read to write, so two calls on this store cannot both start from
        // the same contents and lose one of the changes. A failed read returns before the write,
        // so a file that could not be parsed keeps its bytes.
        std::lock_guard lock(mutex_);
        Items items;
        if (const int status = read(items); status != SecretStatus::ok) return status;
        items[std::string(account)] = std::string(data);
        return write(items);
    }

    int remove(std::string_view account) override {
        std::lock_guard lock(mutex_);
        Items items;
        if (const int status = read(items); status != SecretStatus::ok) return status;
        if (items.erase(std::string(account)) == 0) return SecretStatus::itemNotFound;
        return write(items);
    }

private:
    using Items = std::map<std::string, std::string>;

    // Fills items from the whole file. A missing file counts as an empty store with status ok, so
    // the first store call can create it, while an empty file is not valid JSON and yields
    // damaged.
    int read(Items& items) const {
        // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link, which gives
        // ioError.
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT ? SecretStatus::ok : SecretStatus::ioError;
        std::string text;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return SecretStatus::ioError;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // With exceptions turned off, bad text gives a discarded value, which is not an object, so
        // one test catches broken JSON as well as valid JSON of another shape, such as an array.
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object()) return SecretStatus::damaged;
        for (const auto& [account, data] : json.items()) {
            if (data.is_string()) items[account] = data.get<std::string>();
        }
        return SecretStatus::ok;
    }

    // Builds the whole object anew, so items must hold everything that is to stay. The catch
    // covers the dump as well as the file work: text that is not UTF-8 makes dump throw and ends
    // as ioError.
    int write(const Items& items) const {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [account, data] : items) json[account] = data;
        try {
            makePrivateDirectory(file_.parent_path());
            writeFileAtomically(file_, json.dump());
        } catch (...) {
            return SecretStatus::ioError;
        }
        return SecretStatus::ok;
    }

    std::filesystem::path file_;
    std::mutex mutex_;
};

// A cheap test before libsecret is called. A set address is taken as it is, without trying it;
// otherwise the socket must exist, such as /run/user/1000/bus for the runtime folder
// /run/user/1000. Whether a service answers there is left to the probe.
bool sessionBusReachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    // The bus a user session manager keeps at a fixed place.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat info {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

SecretStoreError::SecretStoreError(int code, std::string detail)
    : code_(code), description_(std::move(detail) + " (status " + std::to_string(code) + ")") {}

std::unique_ptr<SecretStore> makeSecretServiceStore(std::string schemaName) {
    return std::make_unique<SecretServiceStore>(std::move(schemaName));
}

std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path file) {
    return std::make_unique<FileSecretStore>(std::move(file));
}

SecretStoreChoice openSecretStore(std::string schemaName, std::filesystem::path fallbackFile) {
    SecretStoreChoice choice;
    if (!sessionBusReachable()) {
        choice.fallbackReason = "no session bus";
    } else {
        auto service = std::make_unique<SecretServiceStore>(std::move(schemaName));
        // probe fills in fallbackReason only when it fails, so the reason stays empty when the
        // service is chosen. On failure the service store is destroyed at the end of this block
        // and the file store takes over.
        if (service->probe(choice.fallbackReason)) {
            choice.store = std::move(service);
            return choice;
        }
    }
    choice.store = makeFileSecretStore(std::move(fallbackFile));
    return choice;
}

}  // namespace moravel::platform
