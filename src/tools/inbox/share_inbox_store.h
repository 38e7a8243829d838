#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/date.h"
#include "platform/uuid.h"
#include "tools/inbox/share_inbox_records.h"
#include "tools/share_inbox_image.h"

namespace moravel::tools {

// The operations through which a save changes the disk, so that a test can make any one of
// them fail. Each works inside an open folder and returns 0 or an errno value.
class ShareInboxFiles {
public:
    virtual ~ShareInboxFiles() = default;
    // A new folder, 0700.
    virtual int makeFolder(int parent, const std::string& name);
    // A new file, 0600, that must not exist yet, written whole and synced.
    virtual int writeNewFile(int folder, const std::string& name, std::span<const std::uint8_t> bytes);
    // Renames a folder entry; fails when `to` exists.
    virtual int moveFolder(int parent, const std::string& from, const std::string& to);
};

// Shares saved on disk, one folder per share named by its upper-case UUID. Every path is
// opened through folder descriptors without following links, so a planted link or stray
// file cannot lead the store outside its folder. Errors are ShareInboxError values.
class ShareInboxStore {
public:
    static constexpr std::string_view appGroupIdentifier = "group.com.vestrandforge.pocketlex.moravelai";

    // The store under the per-user data folder; `containerUnavailable` when there is none.
    // Creates nothing on disk.
    static ShareInboxStore inSharedContainer(const ShareInboxLimits& limits = {});

    // `root` is made absolute with its links resolved. Creates nothing on disk.
    explicit ShareInboxStore(const std::filesystem::path& root, const ShareInboxLimits& limits = {},
                             std::shared_ptr<ShareInboxFiles> files = nullptr);

    const std::filesystem::path& root() const { return root_; }
    const ShareInboxLimits& limits() const { return limits_; }

    // Writes the share as a new record folder, which appears complete or not at all.
    ShareInboxRecord save(const std::vector<ShareInboxPayload>& payloads, ShareInboxAction action,
                          assistant::Date createdAt, std::optional<double> preparationSeconds) const;
    // Every readable record, newest first; unreadable ones are left out.
    std::vector<ShareInboxRecord> records() const;
    ShareInboxRecord record(const platform::UUID& id) const;
    std::vector<std::uint8_t> itemData(const ShareInboxItem& item, const platform::UUID& recordID) const;
    std::string itemText(const ShareInboxItem& item, const platform::UUID& recordID) const;
    void deleteRecord(const platform::UUID& id) const;

    // The ids of the folders named by a UUID in upper case, in listing order. A failure to
    // list the root is thrown as std::system_error.
    std::vector<platform::UUID> recordIDs() const;
    void validate(const ShareInboxRecord& record) const;
    // "record.json", or "item-" with one or two digits and ".txt", ".pdf", ".jpg", ".png" or
    // ".heic".
    static bool isSafeItemFileName(std::string_view name);
    // Drops control and format characters, "/" and "\"; ill-formed UTF-8 becomes U+FFFD.
    static std::string stripUnsafeCharacters(std::string_view text);

private:
    std::filesystem::path root_;
    ShareInboxLimits limits_;
    std::shared_ptr<ShareInboxFiles> files_;
};

}  // namespace moravel::tools
