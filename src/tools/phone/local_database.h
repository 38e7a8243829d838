#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/personal_search_tools.h"
#include "tools/raw_enum.h"

struct sqlite3;

// The phone's on-device SQLite stores: chat notes, the document library and the personal
// index. The host carries their types; it opens no database and runs no query.
namespace moravel::tools {

// Owns one open SQLite connection and closes it when released.
class LocalDatabaseConnection {
public:
    explicit LocalDatabaseConnection(sqlite3* handle) : handle_(handle) {}
    LocalDatabaseConnection(const LocalDatabaseConnection&) = delete;
    LocalDatabaseConnection& operator=(const LocalDatabaseConnection&) = delete;
    // sqlite3_close_v2, so statements still open do not keep the handle from being released.
    ~LocalDatabaseConnection();

    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_;
};

// What the three stores have in common; their operations belong to the phone.
class LocalDatabaseStore {
public:
    virtual ~LocalDatabaseStore() = default;
};

class ChatNoteStore : public LocalDatabaseStore {
public:
    std::optional<std::filesystem::path> databaseURL;
    std::shared_ptr<LocalDatabaseConnection> connection;
};

class DocumentLibrary : public LocalDatabaseStore {
public:
    struct VectorCache {
        std::string scope;
        std::string space;  // the embedding space
        std::unordered_map<std::int64_t, std::vector<float>> vectors;
    };

    std::optional<std::filesystem::path> databaseURL;
    std::shared_ptr<LocalDatabaseConnection> connection;
    std::optional<VectorCache> vectorCache;
    std::int64_t generation = 0;
};

enum class PhotoSearchEngine { quick, best };

template <>
struct EnumRawValues<PhotoSearchEngine> {
    static constexpr std::array<std::string_view, 2> values{"quick", "best"};
};

void to_json(nlohmann::json& json, PhotoSearchEngine engine);
void from_json(const nlohmann::json& json, PhotoSearchEngine& engine);

class PersonalIndex : public LocalDatabaseStore {
public:
    struct PhotoCache {
        PhotoSearchEngine engine = PhotoSearchEngine::quick;
        std::string spaceID;
        std::vector<std::pair<std::string, std::vector<float>>> vectors;
    };

    std::optional<std::filesystem::path> databaseURL;
    std::shared_ptr<LocalDatabaseConnection> connection;
    std::optional<std::unordered_map<std::int64_t, std::pair<PersonalSource, std::vector<float>>>>
        vectorCache;
    std::optional<std::string> vectorCacheSpace;
    std::optional<PhotoCache> photoCache;
};

}  // namespace moravel::tools
