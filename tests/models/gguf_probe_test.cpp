/*
 * Checks how the architecture string is found in a GGUF head. Heads are built in memory with
 * GGUFWriter and given to the probe as a span, which exercises the parser and its limits alone.
 * Other tests put the bytes in a temporary directory and use the path overload, which adds a read
 * limit and has to cope with paths that are not regular files. The cursor underneath is tested
 * directly for keeping its offset when a read fails.
 */
#include "models/gguf_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/tiny_gguf.h"
#include "models/gguf_writer.h"
#include "support/temp_dir.h"

namespace moravel::models {
namespace {

using testing::GGUFWriter;

std::optional<std::string> probe(const GGUFWriter& writer) {
    return ggufArchitecture(std::span<const std::uint8_t>(writer.bytes));
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(GGUFProbe, HeaderChecks) {
    struct Case {
        const char* name;
        GGUFWriter writer;
        std::optional<std::string> expected;
    };
    const std::optional<std::string> none;
    // The first argument of head is the version and the second is the number of entries the probe
    // may read, so "no metadata" finds nothing although an architecture entry follows. "truncated
    // value" announces 6 bytes and supplies 3. An array is type 9, then the element type, a 64-bit
    // count and the elements. "array of arrays" holds two of them: one element of type 4 with
    // value 7, then an empty array. The skip has to consume exactly these bytes for the next key
    // to be found.
    const Case cases[] = {
        {"version 3", GGUFWriter().head(3, 1).architecture("gemma4"), "gemma4"},
        {"version 2", GGUFWriter().head(2, 1).architecture("qwen3"), "qwen3"},
        {"version 7", GGUFWriter().head(7, 1).architecture("gemma4"), "gemma4"},
        {"version 1", GGUFWriter().head(1, 1).architecture("gemma4"), none},
        {"version 0", GGUFWriter().head(0, 1).architecture("gemma4"), none},
        {"wrong magic", GGUFWriter().raw("GGUf").u32(3).u64(0).u64(1).architecture("gemma4"), none},
        {"three bytes", GGUFWriter().raw("GGU"), none},
        {"no version", GGUFWriter().raw("GGUF").raw("\x03"), none},
        {"no metadata count", GGUFWriter().raw("GGUF").u32(3).u64(0), none},
        {"no metadata", GGUFWriter().head(3, 0).architecture("gemma4"), none},
        {"truncated value", GGUFWriter().head(3, 1).str("general.architecture").u32(8).u64(6).raw("gem"),
         none},
        {"after other entries",
         GGUFWriter()
             .head(3, 3)
             .u32Entry("a.count", 1)
             .stringEntry("general.name", "x")
             .architecture("llama"),
         "llama"},
        {"architecture of type 4 then as string",
         GGUFWriter().head(3, 2).u32Entry("general.architecture", 1).architecture("gemma4"), none},
        {"unknown type 13", GGUFWriter().head(3, 2).str("k").u32(13).u32(0).architecture("gemma4"), none},
        {"key of 1 MiB",
         GGUFWriter().head(3, 1).u64(1'048'576).raw(std::string(1'048'576, 'k')).u32(8).str("x"), none},
        {"skipped value of 1 MiB - 1",
         GGUFWriter().head(3, 2).stringEntry("big", std::string(1'048'575, 'v')).architecture("gemma4"),
         "gemma4"},
        {"array of 10,000,000",
         GGUFWriter().head(3, 2).str("arr").u32(9).u32(0).u64(10'000'000).architecture("q"), none},
        {"array of 1000 UINT8",
         GGUFWriter()
             .head(3, 2)
             .str("arr")
             .u32(9)
             .u32(0)
             .u64(1000)
             .raw(std::string(1000, '\0'))
             .architecture("q"),
         "q"},
        {"array of 9,999,999 UINT8 past the end",
         GGUFWriter().head(3, 2).str("arr").u32(9).u32(0).u64(9'999'999).architecture("q"), none},
        {"array of strings",
         GGUFWriter().head(3, 2).str("arr").u32(9).u32(8).u64(2).str("ab").str("").architecture("q"), "q"},
        {"array of arrays",
         GGUFWriter()
             .head(3, 2)
             .str("arr")
             .u32(9)
             .u32(9)
             .u64(2)
             .u32(4)
             .u64(1)
             .u32(7)
             .u32(9)
             .u64(0)
             .architecture("q"),
         "q"},
        {"empty array of an unknown type",
         GGUFWriter().head(3, 2).str("arr").u32(9).u32(99).u64(0).architecture("q"), "q"},
        {"invalid UTF-8", GGUFWriter().head(3, 1).architecture("ge\xffmma\xe2\x82"), "ge\uFFFDmma\uFFFD"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the expectation below is the same line for
        // every case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe(c.writer), c.expected);
    }
}

TEST(GGUFProbe, EntryBudgetIs4096) {
    // The architecture entry comes last, at position fillers + 1. With 4095 fillers it is entry
    // 4096, the last one within the budget; one more filler moves it to 4097 and the probe gives
    // up. The fillers share one key, so duplicates must be passed over too.
    const auto withFillers = [](int fillers) {
        GGUFWriter w;
        w.head(3, static_cast<std::uint64_t>(fillers) + 1);
        for (int i = 0; i < fillers; ++i) w.u32Entry("f", static_cast<std::uint32_t>(i));
        w.architecture("gemma4");
        return w;
    };
    EXPECT_EQ(probe(withFillers(4095)), "gemma4");
    EXPECT_EQ(probe(withFillers(4096)), std::nullopt);
}

TEST(GGUFProbe, DeeplyNestedArraysDoNotExhaustTheStack) {
    GGUFWriter w;
    w.head(3, 2).str("deep").u32(9);
    constexpr int depth = 300'000;
    // Each turn writes element type 9 and a count of 1, so every level holds just one more array.
    // A skip that called itself for each level would need 300,000 stack frames here.
    for (int i = 0; i < depth; ++i) w.u32(9).u64(1);
    w.u32(0).u64(0);  // the innermost array is empty
    w.architecture("gemma4");
    EXPECT_EQ(probe(w), "gemma4");
}

TEST(GGUFProbe, ReadsOnlyTheFirst4MiB) {
    moravel::testing::TempDir dir;
    GGUFWriter w;
    w.head(3, 6);
    // Five values of 1,000,000 bytes put the architecture entry beyond 5,000,000 bytes, while 4
    // MiB is 4,194,304. Each value stays below 1 MiB, so the limit on a single string is not what
    // stops the probe.
    for (int i = 0; i < 5; ++i) w.stringEntry("pad", std::string(1'000'000, 'p'));
    w.architecture("gemma4");
    writeFile(dir / "late.gguf", w.bytes);
    EXPECT_EQ(ggufArchitecture(dir / "late.gguf"), std::nullopt);
    // The same bytes succeed as a span, which shows that the 4 MiB limit belongs to reading a file
    // and not to parsing.
    EXPECT_EQ(ggufArchitecture(std::span<const std::uint8_t>(w.bytes)), "gemma4");
}

TEST(GGUFProbe, LargeFilesAnswerFromTheirHead) {
    moravel::testing::TempDir dir;
    GGUFWriter w;
    w.head(3, 1).architecture("gemma4");

    auto padded = w.bytes;
    // The padding follows the one entry that the head counts, so it must not be read as metadata.
    padded.resize(2 * 1024 * 1024, 0x5a);
    writeFile(dir / "two.gguf", padded);
    EXPECT_EQ(ggufArchitecture(dir / "two.gguf"), "gemma4");

    // A sparse 20 GB file: only its head is ever read.
    const auto big = dir / "big.gguf";
    writeFile(big, w.bytes);
    // Growing a file with truncate writes no data; the added range reads as zeros and takes up
    // next to no disk space.
    ASSERT_EQ(::truncate(big.c_str(), 20LL * 1000 * 1000 * 1000), 0);
    EXPECT_EQ(ggufArchitecture(big), "gemma4");
}

TEST(GGUFProbe, UnreadableFiles) {
    moravel::testing::TempDir dir;
    EXPECT_EQ(ggufArchitecture(dir / "missing.gguf"), std::nullopt);
    // The directory itself, which exists but has no bytes to read as a file.
    EXPECT_EQ(ggufArchitecture(dir.path()), std::nullopt);
    writeFile(dir / "empty.gguf", {});
    EXPECT_EQ(ggufArchitecture(dir / "empty.gguf"), std::nullopt);
    // A FIFO without a writer blocks a plain open for reading, so this also checks that the probe
    // returns at all.
    ASSERT_EQ(::mkfifo((dir / "fifo.gguf").c_str(), 0600), 0);
    EXPECT_EQ(ggufArchitecture(dir / "fifo.gguf"), std::nullopt);
}

TEST(GGUFHeaderCursor, AdvancesOnlyOnSuccess) {
    // Six bytes: a little-endian 32-bit 1, then two more. Eight bytes are never available, and
    // after the first successful read neither are four.
    const std::vector<std::uint8_t> bytes{1, 0, 0, 0, 2, 0};
    GGUFHeaderCursor cursor{std::span<const std::uint8_t>(bytes)};
    EXPECT_FALSE(cursor.readBytes(-1));
    EXPECT_FALSE(cursor.readUInt64());
    EXPECT_EQ(cursor.offset(), 0);
    EXPECT_EQ(cursor.readUInt32(), 1u);
    EXPECT_FALSE(cursor.readUInt32());
    // With two bytes left, a 4-byte value of type 4 and the 8-byte length of a string both fail,
    // and the offset has to stay at 4.
    EXPECT_FALSE(cursor.skipValue(4));
    EXPECT_FALSE(cursor.readString());
    EXPECT_EQ(cursor.offset(), 4);
    // Type 2 takes two bytes, so it fits exactly and moves the offset from 4 to the end at 6.
    EXPECT_TRUE(cursor.skipValue(2));
    EXPECT_EQ(cursor.offset(), 6);
}

#if MORAVEL_HAVE_LLAMA
TEST(GGUFProbe, TinyGeneratedModels) {
    moravel::testing::TempDir dir;
    // These heads come from the fixture writers and not from GGUFWriter, so the probe is also
    // checked against entries that this test did not lay out by hand.
    fixtures::writeTinyQwen2(dir / "qwen.gguf");
    EXPECT_EQ(ggufArchitecture(dir / "qwen.gguf"), "qwen2");
    fixtures::writeTinyMlpProjector(dir / "proj.gguf", 64);
    EXPECT_EQ(ggufArchitecture(dir / "proj.gguf"), "clip");
}
#endif

}  // namespace
}  // namespace moravel::models
