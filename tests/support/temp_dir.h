#pragma once

#include <filesystem>
#include <string>

namespace moravel::testing {

// The per-process root that the test main made; HOME and the XDG folders live below it.
const std::filesystem::path& testRoot();

// A fresh folder below the test root, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// True when scripts/test started the named service for this run ("avahi", "keyring",
// "display"); tests that need one skip with the reason otherwise.
bool serviceAvailable(const std::string& name);

}  // namespace moravel::testing

// Skips the current test, with the reason, when a service it needs is not running.
#define MORAVEL_REQUIRE_SERVICE(name)                                                          \
    do {                                                                                       \
        if (!::moravel::testing::serviceAvailable(name))                                       \
            GTEST_SKIP() << "service '" << (name) << "' is not running (started by scripts/test)"; \
    } while (0)
