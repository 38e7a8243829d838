#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/inbox/share_inbox_store.h"

using namespace moravel;

namespace {

const auto recordID = *platform::UUID::parse("6BA7B810-9DAD-41D1-80B4-00C04FD430C8");

// One inbox for the whole run, in a private temporary folder.
const tools::ShareInboxStore& inbox() {
    static const tools::ShareInboxStore store = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "inbox-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        std::filesystem::create_directories(std::filesystem::path(pattern) / recordID.uuidString());
        static const std::string folder = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return tools::ShareInboxStore(pattern);
    }();
    return store;
}

}  // namespace

// A "record.json" on disk comes from whoever can write the inbox: any bytes must give a valid
// record or the store's own error, and a record that reads must write and read back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& store = inbox();
    {
        std::ofstream file(store.root() / recordID.uuidString() / "record.json",
                           std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const auto record = store.record(recordID);
        if (record.id != recordID || record.items.empty()) __builtin_trap();
        const auto again =
            nlohmann::json::parse(nlohmann::ordered_json(record).dump()).get<tools::ShareInboxRecord>();
        if (!(again == record)) __builtin_trap();
        store.validate(again);
        if (store.records().size() != 1) __builtin_trap();
    } catch (const tools::ShareInboxError& error) {
        using Case = tools::ShareInboxError::Case;
        const auto which = error.which();
        if (which != Case::corruptRecord && which != Case::unsafePath && which != Case::itemTooLarge)
            __builtin_trap();
    }
    return 0;
}
