#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/date.h"
#include "platform/uuid.h"
#include "tools/raw_enum.h"
#include "tools/web_address.h"

// What the user shares into the phone app and the action chosen for it, as kept in a share
// inbox record folder ("record.json").
namespace moravel::tools {

enum class ShareInboxAction { summarize, explain, rewrite, extractTasks };

template <>
struct EnumRawValues<ShareInboxAction> {
    static constexpr std::array<std::string_view, 4> values{"summarize", "explain", "rewrite",
                                                            "extractTasks"};
};

// "Summarize", "Explain", "Rewrite", "Extract Tasks"
std::string_view title(ShareInboxAction action);

enum class ShareInboxItemKind { text, webURL, pdf, image };

template <>
struct EnumRawValues<ShareInboxItemKind> {
    static constexpr std::array<std::string_view, 4> values{"text", "webURL", "pdf", "image"};
};

struct ShareInboxItem {
    platform::UUID id;
    ShareInboxItemKind kind = ShareInboxItemKind::text;
    std::string displayName;
    std::optional<std::string> fileName;   // "item-<position><extension>"; none for a web link
    std::optional<std::string> urlString;  // only for a web link
    std::int64_t byteCount = 0;
    std::optional<std::int64_t> pixelWidth;  // only for pictures
    std::optional<std::int64_t> pixelHeight;

    friend bool operator==(const ShareInboxItem&, const ShareInboxItem&) = default;
};

struct ShareInboxRecord {
    platform::UUID id;
    assistant::Date createdAt;
    ShareInboxAction action = ShareInboxAction::summarize;
    std::vector<ShareInboxItem> items;
    std::optional<double> preparationSeconds;

    friend bool operator==(const ShareInboxRecord&, const ShareInboxRecord&) = default;
};

// One item as a share hands it to the store, before its name is cleaned.
struct ShareInboxPayload {
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct WebURL {
        URL url;
        friend bool operator==(const WebURL&, const WebURL&) = default;
    };
    struct PDF {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const PDF&, const PDF&) = default;
    };
    struct Image {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const Image&, const Image&) = default;
    };
    using Content = std::variant<Text, WebURL, PDF, Image>;

    std::string displayName;
    Content content;

    friend bool operator==(const ShareInboxPayload&, const ShareInboxPayload&) = default;
};

// JSON in field order, optional keys left out when absent, ids in upper case, dates as
// seconds since 2001. Reading throws assistant::JSONValueError.
void to_json(nlohmann::ordered_json& json, const ShareInboxItem& item);
void to_json(nlohmann::ordered_json& json, const ShareInboxRecord& record);
void from_json(const nlohmann::json& json, ShareInboxItem& item);
void from_json(const nlohmann::json& json, ShareInboxRecord& record);

}  // namespace moravel::tools
