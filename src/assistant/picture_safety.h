#pragma once

// The text side of the picture-safety filter: what a prompt mentions and what that amounts
// to. It sits this low because storyboards on the wire screen their own texts; the media
// service re-exports it with the refusal and the result check.

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace moravel::assistant::PictureSafety {

// What a text mentions, as bits combined with |.
struct Signals {
    int rawValue = 0;

    static const Signals explicitTerm;    // 0x01
    static const Signals suggestiveTerm;  // 0x02
    static const Signals swimwearTerm;    // 0x04
    static const Signals underwearTerm;   // 0x08
    static const Signals personTerm;      // 0x10
    static const Signals minorTerm;       // 0x20
    static const Signals realPersonTerm;  // 0x40
    static const Signals fromPhoto;       // 0x80, added by callers only

    constexpr bool contains(Signals other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool intersects(Signals other) const { return (rawValue & other.rawValue) != 0; }
    constexpr bool empty() const { return rawValue == 0; }
    constexpr Signals& operator|=(Signals other) {
        rawValue |= other.rawValue;
        return *this;
    }
    friend constexpr Signals operator|(Signals a, Signals b) { return Signals{a.rawValue | b.rawValue}; }
    friend constexpr bool operator==(Signals, Signals) = default;
};

inline constexpr Signals Signals::explicitTerm{0x01};
inline constexpr Signals Signals::suggestiveTerm{0x02};
inline constexpr Signals Signals::swimwearTerm{0x04};
inline constexpr Signals Signals::underwearTerm{0x08};
inline constexpr Signals Signals::personTerm{0x10};
inline constexpr Signals Signals::minorTerm{0x20};
inline constexpr Signals Signals::realPersonTerm{0x40};
inline constexpr Signals Signals::fromPhoto{0x80};

// The normalised forms of one text.
struct Words {
    std::string plain;                // merged tokens, before look-alikes are undone
    std::string joined;               // cleaned tokens after the harmless-phrase rewrites
    std::set<std::string> tokens;     // words of joined but "~", plus mixed digit-letter tokens
    std::set<std::string> stretched;  // squeezed forms of words with a character thrice in a row
    std::vector<std::string> masked;  // words written with "*" for letters

    friend bool operator==(const Words&, const Words&) = default;
};

// One word list prepared for matching.
struct ListEntry {
    std::unordered_set<std::string> words;      // entries without a space
    std::unordered_set<std::string> collapsed;  // words with runs of a character squeezed
    std::vector<std::string> phrases;           // entries with a space, in list order
};

// The seven prepared lists with their bits, in bit order.
using Lists = std::array<std::pair<Signals, ListEntry>, 7>;
const Lists& lists();

// The raw entries behind lists(), kept as data in picture_safety_lists.cpp.
std::span<const std::string_view> listEntries(Signals bit);
std::span<const std::string_view> explicitStems();

Words words(std::string_view text);

// Never contains fromPhoto.
Signals signals(std::string_view text);

// True when the text states an age of 17 or less.
bool mentionsMinorAge(std::string_view text);

// What the signals of one request amount to.
enum class Concern { sexual, minor, realPerson };

std::string_view concernName(Concern concern);
std::optional<Concern> concernNamed(std::string_view name);

// The sentence that tells the user why nothing was made.
std::string_view refusalSentence(Concern concern);

// The caller passes the | of the signals of every text of one request, plus fromPhoto when
// the request starts from the user's photo.
std::optional<Concern> concern(Signals signals);

}  // namespace moravel::assistant::PictureSafety
