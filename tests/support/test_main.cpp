// Every test process runs with its own HOME and XDG folders, so nothing touches the
// user's real files; the folder goes when the process ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace moravel::testing {
void setTestRoot(const std::filesystem::path& root);
}

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    ::testing::InitGoogleTest(&argc, argv);

    std::string templ = (fs::temp_directory_path() / "moravel-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 2;
    const fs::path root = templ;
    moravel::testing::setTestRoot(root);
    struct Var { const char* name; const char* sub; };
    for (const Var& v : {Var{"HOME", "home"}, Var{"XDG_CONFIG_HOME", "home/.config"},
                         Var{"XDG_DATA_HOME", "home/.local/share"}, Var{"XDG_STATE_HOME", "home/.local/state"},
                         Var{"XDG_CACHE_HOME", "home/.cache"}, Var{"XDG_RUNTIME_DIR", "run"},
                         Var{"TMPDIR", "tmp"}}) {
        const fs::path p = root / v.sub;
        fs::create_directories(p);
        ::chmod(p.c_str(), 0700);
        ::setenv(v.name, p.c_str(), 1);
    }

    const int rc = RUN_ALL_TESTS();
    if (std::getenv("MORAVEL_KEEP_TEST_DIRS") == nullptr) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return rc;
}
