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

    // What an entry should start for the program at `running` (as /proc/self/exe reads):
    // its path, without the " (deleted)" the link gains when the file is replaced while it
    // runs, or its bare name when a search of `searchPath` (PATH's form) finds the same file.
    static std::filesystem::path programToStart(const std::filesystem::path& running, const std::string& searchPath);

    // True when the entry exists and is not switched off ("Hidden=true", or
    // "X-GNOME-Autostart-enabled=false", which GNOME's session also honours).
    bool isEnabled() const;
    // Writes or removes the entry. Throws std::filesystem::filesystem_error.
    void setEnabled(bool enabled) const;

    // The entry's text. The program path is quoted as the desktop-entry format asks.
    std::string entryText() const;

private:
    std::filesystem::path program_;
};

}  // namespace moravel::desktop
