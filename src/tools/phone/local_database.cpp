/*
 * Closes the SQLite connection a wrapper owns, and converts the photo search engine to and from
 * its raw text.
 */
#include "tools/phone/local_database.h"

#include <sqlite3.h>

#include "tools/raw_value_json.h"

namespace moravel::tools {

LocalDatabaseConnection::~LocalDatabaseConnection() {
    // SQLite ignores a null handle here, so a wrapper around null can be destroyed too.
    sqlite3_close_v2(handle_);
}

void to_json(nlohmann::json& json, PhotoSearchEngine engine) {
    json = std::string(rawValue(engine));
}

void from_json(const nlohmann::json& json, PhotoSearchEngine& engine) {
    engine = readRawValue<PhotoSearchEngine>(json, "engine");
}

}  // namespace moravel::tools
