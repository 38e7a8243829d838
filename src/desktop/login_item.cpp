#include "desktop/login_item.h"

#include <algorithm>
#include <cstdlib>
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
        const fs::path running = fs::read_symlink("/proc/self/exe", error);
        const char* path = std::getenv("PATH");
        if (!error) program_ = programToStart(running, path ? path : "");
    }
}

fs::path LoginItem::programToStart(const fs::path& running, const std::string& searchPath) {
    std::string file = running.string();
    constexpr std::string_view replaced = " (deleted)";
    if (file.ends_with(replaced)) file.erase(file.size() - replaced.size());
    const fs::path program = file;
    // An installed program on the search path is named as a menu entry names it, so the entry
    // keeps working when the program is updated or moved within the path.
    std::error_code error;
    for (std::size_t start = 0; start <= searchPath.size();) {
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const fs::path folder = searchPath.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.is_relative()) continue;
        const fs::path candidate = folder / program.filename();
        if (fs::exists(candidate, error)) {
            if (fs::equivalent(candidate, program, error)) return program.filename();
            break;  // the search finds another program first
        }
    }
    return program;
}

fs::path LoginItem::entryFile() {
    return platform::xdgConfigHome() / "autostart" / "moravel-host.desktop";
}

bool LoginItem::isEnabled() const {
    std::ifstream in(entryFile());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line))
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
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
