#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace moravel::platform {

// The computer's name as the user sees it: PRETTY_HOSTNAME from /etc/machine-info when it
// is set and not blank, else the host name (gethostname). Absent when neither gives a name.
std::optional<std::string> localizedComputerName();

// The same with an explicit machine-info file, for tests.
std::optional<std::string> localizedComputerName(const std::filesystem::path& machineInfo);

// The PRETTY_HOSTNAME value of a machine-info file (shell-style assignment, quotes and
// backslash escapes removed); absent when the file or the key is missing or the value blank.
std::optional<std::string> prettyHostname(const std::filesystem::path& machineInfo);

}  // namespace moravel::platform
