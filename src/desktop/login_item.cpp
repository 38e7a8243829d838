#include "desktop/login_item.h"

#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace moravel::desktop {
namespace {

namespace fs = std::filesystem;

// Double quotes around the path, with the characters the format reserves escaped.
std::string quotedArgument(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '%') quoted += '%';
        if (c == '\n' || c == '\r') continue;
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

LoginItem::LoginItem(fs::path program) : program_(std::move(program)) {
    if (program_.empty()) {
        std::error_code error;
        program_ = fs::read_symlink("/proc/self/exe", error);
    }
}

fs::path LoginItem::entryFile() {
    return platform::xdgConfigHome() / "autostart" / "moravel-host.desktop";
}

bool LoginItem::isEnabled() const {
    std::ifstream in(entryFile());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line))
        if (line == "Hidden=true") return false;
    return true;
}

void LoginItem::setEnabled(bool enabled) const {
    const fs::path file = entryFile();
    if (!enabled) {
        fs::remove(file);  // an entry that is already gone is no failure
        return;
    }
    // The autostart folder is shared with other programs: create it, leave an existing one as it is.
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, entryText());
}

std::string LoginItem::entryText() const {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Moravel Desktop\n"
         << "Comment=Your Mac's power, with your iPhone's conversations.\n"
         << "Exec=" << quotedArgument(program_.string()) << "\n"
         << "Icon=moravel-host\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

}  // namespace moravel::desktop
