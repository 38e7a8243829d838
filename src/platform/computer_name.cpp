/*
 * Looks for a display name in a machine-info file and falls back on the kernel's host name. Values
 * pass through trimmedValue before and after unquoting, so a name made only of quoted blanks
 * counts as none.
 */
#include "platform/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace moravel::platform {
namespace {

// The result is a view into `text`, whose characters have to outlive it.
std::string_view trimmedValue(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A value in the shell-assignment form of machine-info: "double" or 'single' quotes and
// backslash escapes; an unquoted '#' after white space starts a comment.
std::string unquote(std::string_view text) {
    // Traced: `"My \"PC\"" # desk` gives `My "PC" ` with the blank before the comment kept; the
    // caller trims it.
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Tested before the backslash branch, because a backslash between single quotes is an
        // ordinary character.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            // Inside double quotes a backslash escapes only these.
            if (quote == '"' && next != '"' && next != '\\' && next != '$' && next != '`') out += '\\';
            out += next;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
            // In `a#b` the '#' follows no blank and stays part of the value.
            break;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> prettyHostname(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    if (!in) return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        std::string_view text = trimmedValue(line);
        if (text.substr(0, key.size()) != key) continue;
        found = unquote(trimmedValue(text.substr(key.size())));  // the last assignment wins
    }
    if (!found || trimmedValue(*found).empty()) return std::nullopt;
    return std::string(trimmedValue(*found));
}

std::optional<std::string> localizedComputerName(const std::filesystem::path& machineInfo) {
    if (auto pretty = prettyHostname(machineInfo)) return pretty;
    // Zero-filled and filled to one byte less than its size, so the name ends in a NUL even when
    // gethostname cuts it short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
    std::string_view host = trimmedValue(name);
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::optional<std::string> localizedComputerName() {
    return localizedComputerName("/etc/machine-info");
}

}  // namespace moravel::platform
