// Drafter, shortlist, snapshot set and streaming UTF-8: the engine's plain values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "llm/engine_records.h"
#include "llm/grammar_shortlist.h"
#include "llm/sequence_snapshots.h"
#include "llm/utf8_stream_decoder.h"

namespace moravel::llm {
namespace {

using Tokens = std::vector<std::int32_t>;

// The pending token counts as the end of the history. The drafter looks for an earlier copy of
// that sequence's last tokens and proposes what came after it, up to the maximum. With history 1 2
// 3 1 2 and pending 3, the ending 1 2 3 also stands at the start, followed by 1 2 3, so these
// three are drafted although four were allowed.
TEST(NGramDrafter, ProposesWhatFollowedTheLatestLongestMatch) {
    struct Case {
        const char* name;
        NGramDrafter drafter;
        Tokens history;
        std::int32_t pending;
        std::int64_t maximum;
        Tokens expected;
    };
    // In the run of sevens the match may overlap the ending itself: 7 7 7 at the start of 7 7 7 7
    // has a single token after it, so one is drafted. In the last case 1 2 occurs twice before the
    // ending, and the later copy, followed by 9, wins over the one followed by 8.
    const Case cases[] = {
        {"length three wins", {}, {1, 2, 3, 1, 2}, 3, 4, {1, 2, 3}},
        {"history too short", {}, {1}, 1, 4, {}},
        {"no room", {}, {1, 2, 1}, 2, 0, {}},
        {"repeated run overlaps", {}, {7, 7, 7}, 7, 4, {7}},
        {"found in the window", {}, {1, 2, 9, 9, 9, 1}, 2, 4, {9, 9, 9, 1}},
        {"outside a small window", {2, 4, 4}, {1, 2, 9, 9, 9, 1}, 2, 4, {}},
        {"capped by maximum", {}, {5, 6, 1, 2, 3, 4, 5}, 6, 2, {1, 2}},
        {"latest occurrence", {}, {1, 2, 8, 1, 2, 9, 1}, 2, 1, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tokens drafts = {42, 43};  // emptied first
        c.drafter.draft(c.history, c.pending, c.maximum, drafts);
        EXPECT_EQ(drafts, c.expected);
    }
}

TEST(LongJobPauseGate, StartsOpenWithoutWaiters) {
    LongJobPauseGate gate;
    EXPECT_FALSE(gate.isClosed());
    EXPECT_EQ(gate.waiterCount(), 0u);
}

using GrammarShortlist::Candidate;

std::vector<Candidate> collect(const std::vector<float>& logits, std::size_t room) {
    // The filler value -7 makes a slot visible that was counted but never written. The function
    // returns how many slots it filled, and the resize cuts off the rest.
    std::vector<Candidate> buffer(room, Candidate{-7, -7.0f});
    buffer.resize(GrammarShortlist::collectTopLogits(logits.data(), logits.size(), buffer.data(), room));
    return buffer;
}

TEST(GrammarShortlist, KeepsTheHighestInOrderWithLowerIdsFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::size_t room;
        std::vector<Candidate> expected;
    };
    // In the first row the two fives have ids 1 and 3 and come out in that order, then the three
    // at id 2; the one finds no room. Negative infinity is an ordinary value that can be kept,
    // unlike NaN, and of the two in the infinities row the lower id stays.
    const Case cases[] = {
        {"ties keep order", {1, 5, 3, 5}, 3, {{1, 5}, {3, 5}, {2, 3}}},
        {"NaN skipped", {2, nan, 1}, 4, {{0, 2}, {2, 1}}},
        {"equal value does not displace", {0, 0, 0}, 2, {{0, 0}, {1, 0}}},
        {"more room than logits", {3, 1, 2}, 8, {{0, 3}, {2, 2}, {1, 1}}},
        {"infinities", {-inf, 1, inf, nan, -inf}, 3, {{2, inf}, {1, 1}, {0, -inf}}},
        {"NaN never displaces", {1, 2, nan}, 2, {{1, 2}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect(c.logits, c.room), c.expected);
    }
    Candidate untouched{9, 9};
    // With no logits the null pointer is not read, and the buffer stays as it was.
    EXPECT_EQ(GrammarShortlist::collectTopLogits(nullptr, 0, &untouched, 1), 0u);
    EXPECT_EQ(untouched, (Candidate{9, 9}));
}

TEST(GrammarShortlist, MatchesAStableSortOfRandomRows) {
    // The fixed seed gives the same rows on each run, so the round number printed on a failure is
    // enough to find the row again.
    std::mt19937 rng(3);
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (int round = 0; round < 300; ++round) {
        // Rows past a block of logits tested at once, of every length modulo the block.
        std::vector<float> logits(1 + rng() % 2000);
        const std::size_t room = std::array<std::size_t, 3>{1, 5, 64}[round % 3];
        // Few distinct values, so ties are common; now and then a NaN or an infinity.
        for (float& v : logits)
            v = rng() % 50 == 0 ? special[rng() % 3] : static_cast<float>(static_cast<int>(rng() % 40) - 20) / 4.0f;
        // Rising rows put every new best in a later block, the tail included.
        const auto rank = [](float v) { return v == v ? v : -std::numeric_limits<float>::infinity(); };
        // NaN compares false both ways, which would break the ordering std::sort requires, so rank
        // places it level with negative infinity.
        if (round % 5 == 0)
            std::sort(logits.begin(), logits.end(), [&](float a, float b) { return rank(a) < rank(b); });
        // The plain way to the same answer: drop NaN, the only value unequal to itself, then sort
        // by falling logit. The entries start in id order and the sort is stable, so equal logits
        // keep the lower id first.
        std::vector<Candidate> all;
        for (std::size_t i = 0; i < logits.size(); ++i)
            if (logits[i] == logits[i]) all.push_back({static_cast<std::int32_t>(i), logits[i]});
        std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.logit > b.logit; });
        // Without the minimum, resize would pad a short row with default candidates.
        all.resize(std::min<std::size_t>(all.size(), room));
        EXPECT_EQ(collect(logits, room), all) << round;
    }
}

// The arguments are the wanted counts, the resume count and the prompt length. For a prompt of 10,
// the 0 and the 12 fall away and the double 5 is merged, leaving 3 and 5 in rising order. A resume
// count of 12 lies past the prompt and is dropped too, while 5 is kept.
TEST(SnapshotBoundaries, KeepsCountsWithinThePrompt) {
    EXPECT_EQ(SnapshotBoundaries({0, 5, 3, 5, 12}, std::nullopt, 10).counts,
              (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(SnapshotBoundaries({0, 5, 3, 5, 12}, 12, 10).resume, std::nullopt);
    EXPECT_EQ(SnapshotBoundaries({0, 5, 3, 5, 12}, 5, 10).resume, 5);
}

using Snapshots = SequenceSnapshots<std::string>;

std::vector<std::int64_t> counts(const Snapshots& s) {
    std::vector<std::int64_t> out;
    for (const auto& e : s.entries) out.push_back(e.count);
    return out;
}

TEST(SequenceSnapshots, EvictsFromTheSecondLowestAndProtectsResumeAndNewest) {
    Snapshots two;
    two.maximumCount = 2;
    EXPECT_TRUE(two.record(10, "a", 1, false).empty());
    EXPECT_TRUE(two.record(20, "b", 1, false).empty());
    // record returns the states it evicted. With 10, 20 and 30 and room for two, the lowest stays
    // and 30 is the newest, so 20 goes.
    EXPECT_EQ(two.record(30, "c", 1, false), (std::vector<std::string>{"b"}));
    EXPECT_EQ(counts(two), (std::vector<std::int64_t>{10, 30}));

    Snapshots seven;
    // Six entries fit by default. The seventh pushes out 200, the second lowest, and not the
    // oldest entry, 100.
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(seven.record(i * 100, "s", 1, false).empty());
    EXPECT_EQ(seven.record(700, "s7", 1, false).size(), 1u);
    EXPECT_EQ(counts(seven), (std::vector<std::int64_t>{100, 300, 400, 500, 600, 700}));

    // The default byte budget holds two entries of 60 MiB but not three: 120 fits, 180 does not,
    // so dropping "y" is enough.
    const std::int64_t mib = 1 << 20;
    Snapshots budget;
    budget.record(1, "x", 60 * mib, false);
    budget.record(2, "y", 60 * mib, false);
    EXPECT_EQ(budget.record(3, "z", 60 * mib, false), (std::vector<std::string>{"y"}));
    EXPECT_EQ(counts(budget), (std::vector<std::int64_t>{1, 3}));

    // Over budget, but the only candidates are the resume entry and the newest.
    Snapshots guarded;
    guarded.byteBudget = 10;
    guarded.record(1, "a", 5, false);
    guarded.record(2, "b", 5, true);
    // The total of 15 stays above the budget of 10, so the budget is a goal and not a hard limit:
    // entry 1 is kept as the lowest, 2 as the resume entry and 3 as the newest.
    EXPECT_TRUE(guarded.record(3, "c", 5, false).empty());
    EXPECT_EQ(counts(guarded), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(guarded.resumeCount, 2);
}

TEST(SequenceSnapshots, ReplacingDiscardingAndRemoving) {
    Snapshots s;
    s.record(5, "old", 1, false);
    // Recording a count again replaces its entry and returns the old state, even though no limit
    // was reached.
    EXPECT_EQ(s.record(5, "new", 1, false), (std::vector<std::string>{"old"}));
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].state, "new");

    s.record(10, "ten", 1, true);
    s.record(15, "fifteen", 1, false);
    // Only entries above the given count go, so the one at 15 itself stays.
    EXPECT_TRUE(s.discardAfter(15).empty());
    EXPECT_EQ(s.resumeCount, 10);
    // The resume entry is protected from eviction but not from discarding. Once it is gone,
    // resumeCount is cleared with it and does not point at a missing entry.
    EXPECT_EQ(s.discardAfter(7), (std::vector<std::string>{"ten", "fifteen"}));
    EXPECT_EQ(s.resumeCount, std::nullopt);

    s.record(9, "nine", 1, true);
    EXPECT_EQ(s.remove(9), (std::vector<std::string>{"nine"}));
    EXPECT_EQ(s.resumeCount, std::nullopt);
    // Removing a count that is not there is harmless and returns nothing.
    EXPECT_TRUE(s.remove(9).empty());
    s.record(20, "twenty", 1, true);
    EXPECT_EQ(s.removeAll(), (std::vector<std::string>{"new", "twenty"}));
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.resumeCount, std::nullopt);
}

TEST(UTF8StreamDecoder, CompletesSplitCharactersAndRefusesBadBytes) {
    UTF8StreamDecoder decoder;
    std::string out;
    // A character may be split between calls. The decoder keeps these two of four bytes to itself
    // and is not idle until the rest arrives.
    decoder.decode("\xF0\x9F", out);  // first half of U+1F600
    EXPECT_EQ(out, "");
    EXPECT_FALSE(decoder.isIdle());
    decoder.decode("\x98\x80!", out);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80!");
    EXPECT_TRUE(decoder.isIdle());

    // In order: two overlong forms, a surrogate (U+D800), a value above U+10FFFF, a continuation
    // byte without a lead, a byte that UTF-8 never uses, and a lead byte followed by a plain
    // letter.
    for (const char* bad :
         {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF", "\xC3\x41"}) {
        // The bytes are not valid text, so they are printed in escaped form.
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        UTF8StreamDecoder d;
        std::string text;
        try {
            d.decode(bad, text);
            ADD_FAILURE() << "accepted";
        } catch (const UTF8StreamDecoder::StreamError& e) {
            EXPECT_EQ(e.code(), UTF8StreamDecoder::StreamError::Code::invalidUTF8);
            EXPECT_STREQ(e.what(), "The reply contained unreadable text.");
        }
    }
}

}  // namespace
}  // namespace moravel::llm
