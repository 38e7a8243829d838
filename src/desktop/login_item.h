#pragma once

#include <filesystem>
#include <string>

namespace moravel::desktop {

// Open at login through the XDG autostart folder: an entry
// "$XDG_CONFIG_HOME/autostart/moravel-host.desktop" that starts this program.
class LoginItem {
public:
    // `program` is what the entry starts; the running program when empty.
    explicit LoginItem(std::filesystem::path program = {});

    static std::filesystem::path entryFile();

    // True when the entry exists and is not switched off with "Hidden=true".
    bool isEnabled() const;
    // Writes or removes the entry. Throws std::filesystem::filesystem_error.
    void setEnabled(bool enabled) const;

    // The entry's text. The program path is quoted as the desktop-entry format asks.
    std::string entryText() const;

private:
    std::filesystem::path program_;
};

}  // namespace moravel::desktop
