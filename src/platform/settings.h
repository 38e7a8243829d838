#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace moravel::platform {

// The user-defaults store: a JSON object in settings.json under the config folder, one
// member per key ("HostID", "Port", "ExposePairingCode", "ModelsDirectory",
// "DesktopDownloadPackage", "PictureEngine").
//
// Every read loads the file afresh, so a change made by another process or another
// instance is seen at once. A missing or damaged file reads as empty and is never an
// error; the next write replaces it. Writes are atomic (temporary + rename, 0600).
// Thread-safe: one process-wide lock orders read-modify-write cycles of all instances.
class Settings {
public:
    // The store at configDirectory()/settings.json (resolved when the store is made).
    Settings();
    // A store at an explicit file, for tests and tools.
    explicit Settings(std::filesystem::path file);

    static Settings& standard();

    const std::filesystem::path& file() const { return file_; }

    // Absent when the key is absent or its value is not a string.
    std::optional<std::string> string(std::string_view key) const;
    // 0 when absent. Numbers are truncated to integers (out-of-range values clamp); a
    // Bool reads 1 or 0; a string holding a whole decimal number reads as that number;
    // anything else reads 0.
    long long integer(std::string_view key) const;
    // false when absent. A number reads true when not zero; the strings "true"/"yes"
    // (any case) or a non-zero number read true; anything else reads false.
    bool boolean(std::string_view key) const;
    // 0 when absent or not a number (a numeric string and a Bool convert like integer()).
    double number(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Writes replace any earlier value of the key. They throw filesystem_error when the
    // file cannot be written (the old file stays).
    void setString(std::string_view key, std::string_view value);
    void setInteger(std::string_view key, long long value);
    void setBoolean(std::string_view key, bool value);
    void setNumber(std::string_view key, double value);
    void remove(std::string_view key);

private:
    std::filesystem::path file_;
};

// The keys of the store, as the host names them.
namespace settings_keys {
inline constexpr std::string_view hostID = "HostID";
inline constexpr std::string_view port = "Port";
inline constexpr std::string_view exposePairingCode = "ExposePairingCode";
inline constexpr std::string_view modelsDirectory = "ModelsDirectory";
inline constexpr std::string_view desktopDownloadPackage = "DesktopDownloadPackage";
inline constexpr std::string_view pictureEngine = "PictureEngine";
}  // namespace settings_keys

}  // namespace moravel::platform
