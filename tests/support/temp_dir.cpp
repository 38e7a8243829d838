/*
 * Gives tests scratch folders below one shared root, and helpers to read files and look up running
 * services.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace moravel::testing {

namespace {
std::filesystem::path g_root;
}

void setTestRoot(const std::filesystem::path& root) { g_root = root; }

const std::filesystem::path& testRoot() { return g_root; }

TempDir::TempDir(const std::string& prefix) {
    // Without a root, the system's temporary folder takes its place.
    std::string templ = (g_root.empty() ? std::filesystem::temp_directory_path() : g_root / "tmp").string() +
                        "/" + prefix + "-XXXXXX";
    std::filesystem::create_directories(std::filesystem::path(templ).parent_path());
    // mkdtemp replaces the XXXXXX inside templ itself, so templ holds the real path afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool serviceAvailable(const std::string& name) {
    const char* list = std::getenv("MORAVEL_TEST_SERVICES");
    if (list == nullptr) return false;
    // Commas on both sides make only whole names match: "key" is not found in ",keyring,".
    std::string s = std::string(",") + list + ",";
    return s.find("," + name + ",") != std::string::npos;
}

}  // namespace moravel::testing
