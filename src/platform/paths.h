#pragma once

#include <filesystem>
#include <string_view>

namespace moravel::platform {

// The host's folders. Each is created (with missing parents) 0700 on first use.
// The environment is read at each call, so tests that change HOME or XDG_* see the change;
// an XDG variable that is unset, empty or not an absolute path falls back to its default.

// $XDG_CONFIG_HOME/MoravelHost (default ~/.config/MoravelHost): "settings.json".
std::filesystem::path configDirectory();
// $XDG_DATA_HOME/MoravelHost (default ~/.local/share/MoravelHost): the host's own folder of
// application data ("pairing-code", "Models", job folders, the key-file fallback).
std::filesystem::path dataDirectory();
// $XDG_STATE_HOME/MoravelHost (default ~/.local/state/MoravelHost): the log folder that holds
// "host.log".
std::filesystem::path stateDirectory();
// $XDG_CACHE_HOME/MoravelHost (default ~/.cache/MoravelHost).
std::filesystem::path cacheDirectory();
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp: the base for private temporary folders. Not
// created or changed (it is the system's); callers make private folders below it.
std::filesystem::path runtimeDirectory();

// $XDG_CONFIG_HOME (default ~/.config) itself, e.g. for the autostart folder.
std::filesystem::path xdgConfigHome();
// $XDG_DATA_HOME (default ~/.local/share) itself.
std::filesystem::path xdgDataHome();

// Creates `path` and any missing parents; folders it creates are 0700. When `path` already
// exists it must be a folder owned by this user; its mode is narrowed to 0700. Throws
// std::filesystem::filesystem_error on failure.
void makePrivateDirectory(const std::filesystem::path& path);

// Makes a fresh private folder below `parent` named `prefix` + random characters
// (mkdtemp, 0700). `prefix` must not contain '/'. Throws filesystem_error on failure.
std::filesystem::path makePrivateTemporaryDirectory(const std::filesystem::path& parent,
                                                    std::string_view prefix);

// Replaces `target` with `contents`, mode 0600: writes a temporary in the same folder
// (O_CREAT|O_EXCL|O_NOFOLLOW), fsyncs it, renames it over the target and fsyncs the folder.
// On any failure the old file is left as it was, the temporary is removed and
// std::filesystem::filesystem_error is thrown. The folder must exist.
void writeFileAtomically(const std::filesystem::path& target, std::string_view contents);
// Removes the temporary copies that writes to `target` left when their process was killed.
// Errors are ignored.
void removeAtomicWriteLeftovers(const std::filesystem::path& target);

}  // namespace moravel::platform
