#include "assistant/utf8_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace moravel::assistant {

namespace {

const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Byte offset after the scalar at `offset`; an invalid sequence counts as one scalar.
std::size_t nextScalar(std::string_view text, std::size_t offset) {
    auto i = static_cast<std::int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytesOf(text), i, static_cast<std::int32_t>(text.size()), c);
    (void)c;
    return static_cast<std::size_t>(i);
}

// Calls `boundary` with the end offset of every grapheme cluster in order, until it answers
// false. Texts past the 32-bit range of the break iterator are walked by scalars.
template <typename F>
void forEachCluster(std::string_view text, F&& boundary) {
    // One iterator per thread: creating one costs far more than a short walk.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = nullptr;
    if (iterator && text.size() < INT32_MAX) {
        utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
        if (U_SUCCESS(status)) iterator->setText(utext, status);
    }
    if (utext && U_SUCCESS(status)) {
        for (std::int32_t end = iterator->following(0); end != icu::BreakIterator::DONE;
             end = iterator->next()) {
            if (!boundary(static_cast<std::size_t>(end))) break;
        }
        // Drop the iterator's hold on the text before it goes.
        iterator->setText(icu::UnicodeString());
    } else {
        for (std::size_t end = 0; end < text.size();) {
            end = nextScalar(text, end);
            if (!boundary(end)) break;
        }
    }
    utext_close(utext);
}

// Walks `text` into pieces of at most `limit` bytes, calling `piece` with each piece's
// [start, end) until it answers false.
template <typename F>
void forEachPiece(std::string_view text, std::int64_t limit, F&& piece) {
    const auto byteLimit = static_cast<std::size_t>(std::max<std::int64_t>(limit, 4));
    std::size_t pieceStart = 0;
    std::size_t clusterStart = 0;
    bool going = true;
    // Closes the current piece at `end`: true while the caller wants more.
    auto close = [&](std::size_t end) {
        if (end > pieceStart) going = piece(pieceStart, end);
        pieceStart = end;
        return going;
    };
    forEachCluster(text, [&](std::size_t clusterEnd) {
        if (clusterEnd - clusterStart <= byteLimit) {
            if (clusterEnd - pieceStart > byteLimit && !close(clusterStart)) return false;
        } else {
            // A cluster longer than a whole piece goes by its scalars.
            for (std::size_t scalar = clusterStart; scalar < clusterEnd;) {
                const std::size_t next = nextScalar(text, scalar);
                if (next - pieceStart > byteLimit && !close(scalar)) return false;
                scalar = next;
            }
        }
        clusterStart = clusterEnd;
        return true;
    });
    if (going) close(text.size());
}

}  // namespace

std::vector<std::string> splitByUTF8Limit(std::string_view text, std::int64_t limit) {
    std::vector<std::string> pieces;
    forEachPiece(text, limit, [&](std::size_t start, std::size_t end) {
        pieces.emplace_back(text.substr(start, end - start));
        return true;
    });
    return pieces;
}

std::string_view firstUTF8Piece(std::string_view text, std::int64_t limit) {
    if (text.size() <= static_cast<std::size_t>(std::max<std::int64_t>(limit, 4))) return text;
    std::string_view first;
    forEachPiece(text, limit, [&](std::size_t start, std::size_t end) {
        first = text.substr(start, end - start);
        return false;
    });
    return first;
}

std::optional<std::string_view> prefixWhenLongerThan(std::string_view text, std::size_t count) {
    // Every cluster takes at least one byte.
    if (text.size() <= count) return std::nullopt;
    std::size_t seen = 0;
    std::size_t cut = 0;
    bool longer = false;
    forEachCluster(text, [&](std::size_t end) {
        if (seen == count) {
            longer = true;
            return false;
        }
        ++seen;
        cut = end;
        return true;
    });
    if (!longer) return std::nullopt;
    return text.substr(0, cut);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto i = static_cast<std::int32_t>(start);
        UChar32 c;
        U8_NEXT(bytesOf(text), i, static_cast<std::int32_t>(text.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = static_cast<std::size_t>(i);
    }
    std::size_t end = text.size();
    while (end > start) {
        auto i = static_cast<std::int32_t>(end);
        UChar32 c;
        U8_PREV(bytesOf(text), static_cast<std::int32_t>(start), i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(start, end - start);
}

}  // namespace moravel::assistant
