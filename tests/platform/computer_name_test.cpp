/*
 * Checks which name the computer is shown under: the PRETTY_HOSTNAME entry of a machine-info file
 * when it has a usable value, otherwise the system's host name. Each table row is written to one
 * reused file and read through both functions, the parser and the lookup with the fallback. The
 * fallback's expected value is asked from the system at run time, so the tests do not depend on
 * the machine's name.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "support/temp_dir.h"

namespace moravel::platform {
namespace {
using moravel::testing::TempDir;

std::string hostName() {
    // The buffer starts zeroed and the call is given one byte less, so the name stays terminated
    // even if it fills the space.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(PlatformComputerName, PrettyHostnameIsReadFromMachineInfo) {
    TempDir dir("machine");
    const auto file = dir / "machine-info";
    struct Case {
        const char* contents;
        std::optional<std::string> pretty;
    };
    // Values follow shell-like quoting: quotes are removed, backslash escapes are resolved, and a
    // comment after the value is dropped. The last assignment wins, indentation is ignored, and an
    // empty or blank value counts as none.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"PRETTY_HOSTNAME=\"Anna's Desk PC\"\n", "Anna's Desk PC"},
        {"PRETTY_HOSTNAME='Lab \"B\"'\n", "Lab \"B\""},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\\\ here\"\n", "Say \"hi\" \\ here"},
        {"PRETTY_HOSTNAME=Büro\\ Zwei\n", "Büro Zwei"},
        {"PRETTY_HOSTNAME=\"Büro\" # main desk\n", "Büro"},
        {"# PRETTY_HOSTNAME=Commented\nCHASSIS=desktop\n", std::nullopt},
        {"ICON_NAME=computer\n  PRETTY_HOSTNAME=\"Indented\"  \nCHASSIS=laptop", "Indented"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"PRETTY_HOSTNAME=\"   \"\n", std::nullopt},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"MY_PRETTY_HOSTNAME=No\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        // The temporary stream closes at the end of this statement, so the contents are in the
        // file before it is read.
        std::ofstream(file, std::ios::trunc) << c.contents;
        EXPECT_EQ(prettyHostname(file), c.pretty);
        EXPECT_EQ(localizedComputerName(file), c.pretty ? *c.pretty : hostName());
    }
}

TEST(PlatformComputerName, FallsBackToTheHostNameWithoutMachineInfo) {
    TempDir dir("machine");
    EXPECT_EQ(prettyHostname(dir / "absent"), std::nullopt);
    const auto name = localizedComputerName(dir / "absent");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, hostName());
    EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace moravel::platform
