/*
 * Pads the pack's files to their pinned sizes, then verifies each one through a cache whose hash
 * function answers from a table of pinned digests. The first loop has to finish first, because it
 * sets the sizes and fills the table that the second relies on. A failed assertion just returns
 * from the function, so the caller has to check for a fatal failure before going on.
 */
#include "pinned_pack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "models/verification_cache.h"

namespace moravel::testing {

namespace fs = std::filesystem;

void pinTinyPack(const fs::path& pack, const models::ImageModelAsset& asset) {
    std::map<std::string, std::string> digests;
    for (const auto& file : asset.files) {
        const fs::path path = pack / file.path;
        const auto extension = path.extension();
        if (!fs::exists(path)) {
            std::ofstream(path, std::ios::binary) << "tiny\n";
        } else if (extension == ".json") {
            // Written without indentation to make room: a small but widely spaced JSON file could
            // otherwise be longer than the pinned size.
            const auto compact = nlohmann::ordered_json::parse(std::ifstream(path)).dump();
            std::ofstream(path, std::ios::binary | std::ios::trunc) << compact;
        }
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        // Has to hold before the padding: a file already too long would give a negative count of
        // newlines below, or be cut short by the resize.
        ASSERT_LE(size, file.bytes) << file.path;
        if (extension == ".json" || extension == ".txt") {
            // JSON allows white space after the value, so a 40-byte configuration pinned at 100
            // bytes gets 60 newlines and still parses.
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(file.bytes - size, '\n');
        } else {
            fs::resize_file(path, static_cast<std::uintmax_t>(file.bytes));
        }
        // Keyed by the resolved path, so that a folder reached through a symbolic link is still
        // found when the cache asks for the digest.
        digests[fs::weakly_canonical(path).string()] = file.sha256;
    }
    // Opened on the same file as the shared cache, which is how the results can reach a host
    // started later in its own process.
    models::VerificationCache cache(models::VerificationCache::shared().file(),
                                    {[](std::string) {}, [&](const fs::path& file) {
                                         const auto found = digests.find(file.string());
                                         return found == digests.end() ? std::string() : found->second;
                                     }});
    for (const auto& file : asset.files)
        ASSERT_TRUE(cache.verifyModelFile(pack / file.path, file.sha256, file.bytes)) << file.path;
}

}  // namespace moravel::testing
