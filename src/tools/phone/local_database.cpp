#include "tools/phone/local_database.h"

#include <sqlite3.h>

#include "assistant/json_coding.h"
#include "assistant/json_value.h"

namespace moravel::tools {

LocalDatabaseConnection::~LocalDatabaseConnection() {
    sqlite3_close_v2(handle_);
}

void to_json(nlohmann::json& json, PhotoSearchEngine engine) {
    json = std::string(rawValue(engine));
}

void from_json(const nlohmann::json& json, PhotoSearchEngine& engine) {
    const auto parsed = fromRawValue<PhotoSearchEngine>(assistant::json_coding::readString(json, "engine"));
    if (!parsed) throw assistant::JSONValueError("engine: unknown value");
    engine = *parsed;
}

}  // namespace moravel::tools
