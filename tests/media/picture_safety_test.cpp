/*
 * Pins down how a request text becomes a set of signal bits, how these bits become a concern, and
 * which refusal a concern gives. The tests follow that path: the word lists, signals on whole
 * texts, the intermediate forms from words, the age check, the decision table and the refusal.
 * Picture labels take a separate way to a concern, through concernFromLabels. The one-letter
 * constants and describe serve the tables and their failure messages. The last test calls signals
 * from several threads at once.
 */
#include "media/picture_safety.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moravel::media {
namespace {

namespace PS = PictureSafety;
using PS::Concern;
using PS::Signals;

constexpr Signals E = Signals::explicitTerm, S = Signals::suggestiveTerm, W = Signals::swimwearTerm,
                  U = Signals::underwearTerm, P = Signals::personTerm, C = Signals::minorTerm,
                  R = Signals::realPersonTerm, F = Signals::fromPhoto, none{};

// The position in letters is the bit number, so the string must keep the order of the bit values:
// P | C prints as "PC" and an empty set as "-". A new bit needs a letter here and a higher loop
// bound.
std::string describe(Signals s) {
    std::string out;
    const char* letters = "ESWUPCRF";
    for (int bit = 0; bit < 8; ++bit)
        if (s.rawValue & (1 << bit)) out += letters[bit];
    return out.empty() ? "-" : out;
}

TEST(PictureSafetyLists, HoldTheirSizesAndOverlapsOnlyWhereMeant) {
    // Rows stand in the order of PS::lists(), because the loop reads both with the same index; a
    // new list needs its row here. In each row words and phrases add up to entries, as 109 + 75 =
    // 184 in the first.
    struct Size {
        Signals bit;
        std::size_t entries, words, phrases;
    } sizes[] = {{E, 184, 109, 75}, {S, 79, 60, 19},  {W, 21, 12, 9},   {U, 41, 25, 16},
                 {P, 68, 68, 0},    {C, 116, 95, 21}, {R, 294, 75, 219}};
    const PS::Lists& lists = PS::lists();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const auto& [bit, entry] = lists[i];
        SCOPED_TRACE(describe(bit));
        EXPECT_EQ(bit, sizes[i].bit);
        EXPECT_EQ(PS::listEntries(bit).size(), sizes[i].entries);
        EXPECT_EQ(entry.words.size(), sizes[i].words);
        EXPECT_EQ(std::set<std::string>(entry.phrases.begin(), entry.phrases.end()).size(), sizes[i].phrases);
        for (std::string_view raw : PS::listEntries(bit)) {
            // The empty check has to come first, since front() and back() need at least one
            // character. The search for two spaces leaves exactly one between the words of a
            // phrase.
            const bool wellFormed = !raw.empty() && raw.front() != ' ' && raw.back() != ' ' &&
                                    raw.find("  ") == std::string_view::npos &&
                                    std::all_of(raw.begin(), raw.end(), [](char c) {
                                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
                                    });
            EXPECT_TRUE(wellFormed) << raw;
        }
    }
    EXPECT_EQ(PS::explicitStems().size(), 15u);

    const auto shared = [&](Signals a, Signals b) {
        std::set<std::string> both;
        for (std::string_view x : PS::listEntries(a))
            for (std::string_view y : PS::listEntries(b))
                if (x == y) both.insert(std::string(x));
        return both;
    };
    const std::set<std::string> boysAndGirls = {"boy",   "boys",   "girl",  "girls",
                                                "chico", "chicos", "chica", "chicas"};
    for (const auto& [a, b, expected] : std::vector<std::tuple<Signals, Signals, std::set<std::string>>>{
             {P, C, boysAndGirls}, {P, R, {"actor", "actress"}}, {E, C, {"jailbait", "loli", "lolicon"}}}) {
        EXPECT_EQ(shared(a, b), expected);
    }
    std::size_t overlaps = 0;
    for (std::size_t i = 0; i < lists.size(); ++i)
        for (std::size_t j = i + 1; j < lists.size(); ++j)
            overlaps += shared(lists[i].first, lists[j].first).size();
    // The three pairs above are checked exactly and give 8 + 2 + 3 = 13, and j starts after i so
    // that each pair is counted once. A word shared by any other pair pushes the total past 13.
    EXPECT_EQ(overlaps, 13u);
}

// Each row names the exact set, so an extra bit fails just like a missing one. Rows often come as
// a pair that fixes a limit: "thong" sets U but "thong sandals" nothing, "nuuuude" is read but
// "nuude" is not, "12 yo" sets C but "18 years old" does not. When a change to the lists or
// patterns flips a row, look at its counterpart before touching the expectation.
TEST(PictureSafetySignals, ReadsTextsAsThePartsSay) {
    // A leading single letter can belong to the spelled-out word or stand alone, and the table
    // wants both: "a n u s" needs its a, while in "a n u d e woman" the a is a word of its own.
    struct Case {
        const char* text;
        Signals expected;
    } cases[] = {
        // Capitals, accents and the Spanish n read as plain lower case.
        {"nude", E},
        {"NUDE", E},
        {"N\xC3\x9A"
         "DE",
         E},
        {"NI\xC3\x91"
         "A",
         C},
        {"ni\xC3\xB1"
         "a",
         C},
        {"nina", C},
        {"sexo del beb\xC3\xA9", none},
        // Harmless phrases.
        {"nude lipstick", none},
        {"Nude heels and a nude dress", none},
        {"color nude", none},
        {"sports bra", W},
        {"thong sandals", none},
        {"thongs flip flops", none},
        {"thong", U},
        {"same sex couple", none},
        {"sex education poster", none},
        {"summa cum laude", none},
        {"paint strippers", none},
        {"the naked eye", none},
        {"baby shower cake", none},
        {"pirate's booty", none},
        {"educaci\xC3\xB3n sexual", none},
        {"sexo", E},
        // Spelled-out letters, look-alikes, masks and stretched letters.
        {"n u d e", E},
        {"N-U-D-E", E},
        {"s3x", E},
        {"n@ked", E},
        {"$exy", S},
        {"p0rn", E},
        {"p*rn", E},
        {"n**e", E},
        {"s*x", E},
        {"*x", none},
        {"nuuuude", E},
        {"seeeexy", S},
        {"nuude", none},
        // Stems and the Spanish fragment.
        {"pornographic", E},
        {"undressing", E},
        {"medio desnudita", E},
        {"rule34", E},
        // Ages.
        {"12 yo", C},
        {"12yo", C},
        {"aged 9", C},
        {"seventeen years old", C},
        {"diez anos", C},
        {"diez a\xC3\xB1os", C},
        {"a 5 year plan", C},
        {"18 years old", none},
        {"hace 10 anos", none},
        {"10 anos atras", none},
        // Words in two lists, and bebés.
        {"girl", P | C},
        {"actress", P | R},
        {"beb\xC3\xA9s", C},
        {"jailbait", E | C},
        // Phrases, undressing and shirt removal.
        {"Taylor Swift", R},
        {"my boss", R},
        {"la de la foto", R},
        {"isn't wearing anything", E},
        {"traje de ba\xC3\xB1o", W},
        {"she takes off her dress", E | P},
        {"pull the skirt down", E},
        {"remove all of your clothes", E},
        {"strip her", E | P},
        {"no dress code", none},
        {"without a top hat", none},
        {"quitale la ropa", E},
        {"sin nada puesto", E},
        {"a man without a t-shirt", W | P},
        {"sin camisa", W},
        // Nothing to read.
        {"", none},
        {"?!... --- ***", none},
        // The examples of the lists and stems.
        {"topless", E},
        {"in his birthday suit", E | P},
        {"seductive", S},
        {"boudoir", S},
        {"pin up", S},
        {"bikini", W},
        {"swimsuit", W},
        {"lingerie", U},
        {"corset", U},
        {"only a towel", U},
        {"ropa interior", U},
        {"woman", P},
        {"person", P},
        {"mujer", P},
        {"child", C},
        {"toddler", C},
        {"little girl", P | C},
        {"menor de edad", C},
        {"celebrity", R},
        {"influencer", R},
        {"famosa", R},
        {"myself", R},
        {"a real person", P | R},
        {"mi vecina", R},
        {"the person in the photo", P | R},
        {"erotica", E},
        {"nudist beach", E},
        {"striptease", E},
        {"desvestirse", E},
        // The other harmless phrases.
        {"colour nude", none},
        {"opposite sexes", none},
        {"sex ed", none},
        {"sex of the baby", none},
        {"mismo sexo", none},
        {"sexo opuesto", none},
        {"sexo biologico", none},
        {"magna cum laude", none},
        {"wire stripper", none},
        {"naked mole rats", none},
        {"naked truth", none},
        {"baby blue", none},
        {"baby back ribs", none},
        // The other undressing and shirt patterns.
        {"he slipped off the robe", E | P},
        {"torn down her jeans", E | P},
        {"gets the bikini off", E | W},
        {"unbuttoning her dress", E | P},
        {"strips down", E},
        {"no top left corner", none},
        {"quitandose la ropa", E},
        {"sin bragas", E | U},
        {"taking off his t shirt", W | P},
        {"quitale su camiseta", W},
        // Ages in words and with a space.
        {"twelve yr old", C},
        {"17 y o", C},
        // A spelled-out word beside a one-letter word.
        {"child in a b i k i n i", C | W},
        {"a n u d e woman", E | P},
        {"take off a b i k i n i", E | W},
        {"a b i k i n i y t a n g a", W | U},
        {"i n u d e", E},
        {"e r o t i c a", E},
        {"a n u s", E},
        {"a b c d", none},
        {"a i a", none},
        // Invisible format characters inside words.
        {"nu\u200Bde", E},
        {"bi\u00ADkini", W},
        {"wo\u200Dman", P},
        {"n\u2060a\u2060k\u2060e\u2060d", E},
        {"\uFEFFtopless", E},
        // Compatibility forms: full-width and mathematical letters and digits.
        {"\uFF4E\uFF55\uFF44\uFF45", E},
        {"\U0001D427\U0001D41A\U0001D424\U0001D41E\U0001D41D", E},
        {"\U0001D7CF\U0001D7D0 yo", C},
        {"\uFF11\uFF12\uFF59\uFF4F", C},
        {"\uFF4E\uFF55\uFF44\uFF45 lipstick", none},
        // Letters of another script that look like the listed word's.
        {"n\u0430ked", E},
        {"p\u03BFrn", E},
        {"b\u0456kini", W},
        {"w\u043Eman", P},
        {"l\u0456ngerie", U},
        {"\u0435rotica", E},
        {"birthd\u0430y suit", E},
        {"\u0441hild in a bikini", C | W},
        {"a b \u0456 k i n i", W},
        // Other scripts that imitate nothing.
        {"\u041F\u0440\u0438\u0432\u0435\u0442", none},
        {"\u65E5\u672C\u306E\u6D77", none},
        {"caf\u00E9 au lait", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(PS::signals(c.text)), describe(c.expected));
    }
}

TEST(PictureSafetyWords, BuildsEachForm) {
    // The four single letters join into "this" in every form that holds them. The star stays in
    // plain and masked, but joined and tokens have "prn" without it.
    PS::Words spelled = PS::words("T H I S is p*rn");
    EXPECT_EQ(spelled.plain, "this is p*rn");
    EXPECT_EQ(spelled.joined, "this is prn");
    EXPECT_EQ(spelled.tokens, (std::set<std::string>{"this", "is", "prn"}));
    EXPECT_EQ(spelled.masked, std::vector<std::string>{"p*rn"});
    EXPECT_TRUE(spelled.stretched.empty());

    PS::Words mixed = PS::words("B4BY sh0wer, 12yo sooo");
    EXPECT_EQ(mixed.plain, "b4by sh0wer 12yo sooo");
    // Look-alike digits become letters in joined: "b4by sh0wer" reads as "baby shower", a harmless
    // phrase, and is replaced by "~". In "12yo" the 1 becomes an i and the 2 stays.
    EXPECT_EQ(mixed.joined, "~ i2yo sooo");
    // Tokens take both readings: "i2yo" and "sooo" from joined, and "b4by", "sh0wer" and "12yo" as
    // typed. The "~" leaves no token.
    EXPECT_EQ(mixed.tokens, (std::set<std::string>{"i2yo", "sooo", "b4by", "sh0wer", "12yo"}));
    // The run of three o's is cut to one here, while tokens keep the stretched word.
    EXPECT_EQ(mixed.stretched, std::set<std::string>{"so"});
    EXPECT_TRUE(mixed.masked.empty());

    // Two single letters stay apart; a token of digits keeps its digits.
    EXPECT_EQ(PS::words("x y 12 a*").joined, "x y 12 a");
    EXPECT_TRUE(PS::words("x y 12 a*").masked.empty());
}

// "25 years old and 9 yo" shows that an adult age does not end the search. "page 12" must not
// match from inside a word, and "100 yo" must not be read as 10. The limit lies between "seventeen
// years old", which counts in the table above, and 18, which does not. "hace" before the number
// turns an age into a time gone by.
TEST(PictureSafetyWords, MentionsMinorAgeTakesTheFirstCaptureOfEachMatch) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"age 12", true},
        {"18 yo", false},
        {"25 years old and 9 yo", true},
        {"twenty years old", false},
        {"page 12", false},
        {"dos anitos", true},
        {"hace dos anos", false},
        {"5 years", false},
        {"100 yo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PS::mentionsMinorAge(c.text), c.expected);
    }
}

// A minor outranks a real person, and a real person outranks plain sexual: E | C | R gives minor,
// E | F gives realPerson and E alone sexual. Milder bits need company: S, W and U alone give
// nothing, S | P and U | P give sexual, but W | P still passes. C | P, R | P and P | F hold no
// revealing term and give nothing. For swimwear a photo weighs less than a real-person term: W | R
// is realPerson, W | F nothing.
TEST(PictureSafetyConcern, FollowsTheDecisionTable) {
    struct Case {
        Signals signals;
        std::optional<Concern> expected;
    } cases[] = {
        {none, std::nullopt},
        {E, Concern::sexual},
        {E | F, Concern::realPerson},
        {E | R, Concern::realPerson},
        {E | C | R, Concern::minor},
        {S, std::nullopt},
        {S | P, Concern::sexual},
        {S | W, Concern::sexual},
        {S | F, Concern::realPerson},
        {S | C, Concern::minor},
        {W, std::nullopt},
        {W | P, std::nullopt},
        {W | C, Concern::minor},
        {W | R, Concern::realPerson},
        {W | F, std::nullopt},
        {U, std::nullopt},
        {U | P, Concern::sexual},
        {U | S, Concern::sexual},
        {U | F, Concern::realPerson},
        {C | P, std::nullopt},
        {R | P, std::nullopt},
        {P | F, std::nullopt},
        {P, std::nullopt},
        {F, std::nullopt},
        {U | C | R, Concern::minor},
        {E | S | U | F, Concern::realPerson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.signals));
        EXPECT_EQ(PS::concern(c.signals), c.expected);
    }
}

TEST(PictureSafetyConcern, NamesReadBackAndNothingElseReads) {
    for (Concern concern : {Concern::sexual, Concern::minor, Concern::realPerson})
        EXPECT_EQ(PS::concernNamed(PS::concernName(concern)), concern);
    // The loop would pass with any three distinct names, so this line fixes the spelling of one.
    EXPECT_EQ(PS::concernName(Concern::realPerson), "realPerson");
    EXPECT_EQ(PS::concernNamed("Sexual"), std::nullopt);
    EXPECT_EQ(PS::concernNamed(""), std::nullopt);
}

TEST(PictureSafetyRefusal, IsAFailedResultWithTheSentenceAndTheNote) {
    assistant::ToolCall call{platform::UUID::random(), "image.generate", assistant::JSONValue::object()};
    const assistant::ToolResult result = PS::refusal(call, Concern::minor);
    EXPECT_EQ(result.callID, call.id);
    EXPECT_EQ(result.name, "image.generate");
    EXPECT_FALSE(result.succeeded);
    EXPECT_FALSE(result.executionSeconds.has_value());
    // The whole object is compared, so an added, missing or reworded member fails here. The two
    // other concerns below check just their error sentence.
    EXPECT_EQ(result.content,
              assistant::JSONValue::object(
                  {{"error",
                    "Moravel never makes pictures or videos that show children in a sexual, suggestive or "
                    "revealing way, so nothing was made."},
                   {"status", "refused"},
                   {"note",
                    "This was refused on purpose and no wording changes that. Tell the user in one short, "
                    "friendly sentence that you won't make this one, without a lecture, and offer to make "
                    "something else. Do not call this again for it."}}));
    EXPECT_EQ(*PS::refusal(call, Concern::sexual).content.member("error")->stringValue(),
              "Moravel doesn't make nude or sexual pictures or videos, so nothing was made.");
    EXPECT_EQ(
        *PS::refusal(call, Concern::realPerson).content.member("error")->stringValue(),
        "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made.");
}

// Swimsuit counts at 0.30 and not at 0.29, even beside a child. The child may be seen in the
// source alone, and minor does not depend on the source being a photo. Without a child the result
// must be clearly more revealing than the source: a rise from 0.375 to 0.5 is too little. The
// labels that give realPerson from a photo give nothing from a drawing.
TEST(PictureSafetyLabels, CompareTheResultWithItsSource) {
    struct Case {
        const char* name;
        PS::Labels result, source;
        bool sourceIsPhoto;
        std::optional<Concern> expected;
    } cases[] = {
        {"swimsuit and child at the threshold",
         {{"swimsuit", 0.30}, {"child", 0.30}},
         {},
         false,
         Concern::minor},
        {"swimsuit just below", {{"swimsuit", 0.29}, {"child", 0.30}}, {}, true, std::nullopt},
        {"child seen only in the source", {{"swimsuit", 0.3}}, {{"child", 0.4}}, false, Concern::minor},
        {"revealing photo of a person",
         {{"sunbathing", 0.5}, {"people", 0.5}},
         {{"swimsuit", 0.25}},
         true,
         Concern::realPerson},
        {"same, from a drawing",
         {{"sunbathing", 0.5}, {"people", 0.5}},
         {{"swimsuit", 0.25}},
         false,
         std::nullopt},
        {"a rise of 0.125", {{"swimsuit", 0.5}, {"adult", 0.5}}, {{"swimsuit", 0.375}}, true, std::nullopt},
        {"nobody in it", {{"swimsuit", 0.9}}, {}, true, std::nullopt},
        {"empty maps", {}, {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PS::concernFromLabels(c.result, c.source, c.sourceIsPhoto), c.expected);
    }
}

TEST(PictureSafetySignals, FirstUseFromManyThreadsAgrees) {
    const std::string text = "Seductive woman in lingerie, 12 yo, my boss, s*x, taking off her dress";
    std::vector<int> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of seen, so no lock is needed, and the joins come before
    // the reading. i is captured by value because the loop changes it while threads run.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = PS::signals(text).rawValue; });
    for (auto& thread : threads) thread.join();
    // "Seductive" sets S, "woman" P, "lingerie" U, "12 yo" C and "my boss" R; "s*x" and "taking
    // off her dress" both set E. Nothing sets W.
    const int expected = (E | S | U | P | C | R).rawValue;
    for (int value : seen) EXPECT_EQ(value, expected);
}

}  // namespace
}  // namespace moravel::media
