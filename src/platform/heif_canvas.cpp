/*
 * Parses a HEIF file in memory just far enough to learn the sizes of its grid, overlay and HEVC
 * items, decoding no picture. heifCanvases splits the file into boxes, builds maps of locations,
 * properties and references from the meta box, then walks the item entries and joins the maps by
 * item id. Coded items take their size from a parameter set, derived ones from the first bytes of
 * their own data. Boxes are views into the caller's buffer, which must stay in place during the
 * call. Both readers remember a failed read, so several fields can be read before one ok() check.
 */
#include "platform/heif_canvas.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace moravel::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Packs four characters in the byte order of the file, so the result compares directly with a type
// read as a big-endian number: "grid" is 0x67726964.
constexpr std::uint32_t fourCC(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint8_t(name[3]);
}

// Big-endian fields; reading past the end fails the reader, and every later read gives 0.
class FieldReader {
public:
    explicit FieldReader(Bytes data) : data_(data) {}

    // A width of 0 reads nothing and gives 0 without failing; the location table relies on this
    // for fields it declares absent.
    std::uint64_t read(std::size_t bytes) {
        if (!ok_ || bytes > remaining()) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | data_[at_++];
        return value;
    }
    Bytes rest() const { return ok_ ? data_.subspan(at_) : Bytes{}; }
    Bytes take(std::size_t bytes) {
        if (!ok_ || bytes > remaining()) {
            ok_ = false;
            return {};
        }
        at_ += bytes;
        return data_.subspan(at_ - bytes, bytes);
    }
    std::size_t remaining() const { return data_.size() - at_; }
    bool ok() const { return ok_; }

private:
    Bytes data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// `body` excludes the size and type header and points into the data that was parsed; it owns
// nothing.
struct Box {
    std::uint32_t type;
    Bytes body;
};

// The boxes laid end to end in `data`, up to the first that does not fit.
std::vector<Box> boxesIn(Bytes data) {
    std::vector<Box> boxes;
    FieldReader reader(data);
    while (reader.remaining() >= 8) {
        std::uint64_t size = reader.read(4);
        const auto type = static_cast<std::uint32_t>(reader.read(4));
        std::uint64_t header = 8;
        // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes; size 0
        // means that the box runs to the end of the data.
        if (size == 1) {
            size = reader.read(8);
            header = 16;
        } else if (size == 0) {
            size = header + reader.remaining();
        }
        // The size counts the header too: a size of 20 with the 8-byte header leaves a body of 12.
        // A size below the header would wrap around in the subtraction, so that test comes first.
        if (!reader.ok() || size < header || size - header > reader.remaining()) break;
        boxes.push_back({type, reader.take(static_cast<std::size_t>(size - header))});
    }
    return boxes;
}

// Gives the first box of the type, or null. The pointer goes into `boxes` and lasts only as long
// as that vector stays unchanged.
const Box* find(const std::vector<Box>& boxes, std::uint32_t type) {
    const auto found =
        std::find_if(boxes.begin(), boxes.end(), [&](const Box& box) { return box.type == type; });
    return found == boxes.end() ? nullptr : &*found;
}

// Where an item's bytes are: construction 0 counts offsets from the start of the file, 1 from the
// body of the `idat` box. Each extent's offset is added to `base`.
struct Location {
    int construction = 0;
    std::uint64_t base = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // offset, length (0: to the end)
};

std::map<std::uint32_t, Location> locations(Bytes iloc) {
    std::map<std::uint32_t, Location> found;
    FieldReader reader(iloc);
    const auto version = reader.read(1);
    reader.read(3);
    const auto sizes = reader.read(2);
    // Four bits give the byte width of each field: 0x4440 means 4-byte offsets, lengths and bases,
    // and no extent index.
    const std::size_t offsetSize = sizes >> 12 & 15, lengthSize = sizes >> 8 & 15, baseSize = sizes >> 4 & 15;
    const std::size_t indexSize = version == 1 || version == 2 ? sizes & 15 : 0;
    const auto count = reader.read(version < 2 ? 2 : 4);
    // The count comes from the file; testing ok() ends the loop at the first read past the end
    // instead of running through the whole count.
    for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
        const auto item = static_cast<std::uint32_t>(reader.read(version < 2 ? 2 : 4));
        Location location;
        if (version == 1 || version == 2) location.construction = static_cast<int>(reader.read(2) & 15);
        reader.read(2);  // data reference
        location.base = reader.read(baseSize);
        const auto extents = reader.read(2);
        for (std::uint64_t e = 0; e < extents && reader.ok(); ++e) {
            reader.read(indexSize);
            // Read into a local first, because the order in which the arguments of emplace_back
            // are evaluated is unspecified and the offset precedes the length in the file.
            const auto offset = reader.read(offsetSize);
            location.extents.emplace_back(offset, reader.read(lengthSize));
        }
        if (reader.ok()) found.emplace(item, std::move(location));
    }
    return found;
}

// The first bytes of an item's data, joined across its extents.
std::optional<std::vector<std::uint8_t>> itemHead(const Location& location, Bytes file, Bytes idat,
                                                  std::size_t wanted) {
    // Other construction methods are not resolved here; the missing head makes heifCanvases return
    // nothing for the whole file.
    if (location.construction > 1) return std::nullopt;
    const Bytes from = location.construction == 0 ? file : idat;
    std::vector<std::uint8_t> head;
    for (const auto& [offset, length] : location.extents) {
        if (head.size() >= wanted) break;
        // Compared by subtraction so that base + offset cannot overflow before it is checked: with
        // 100 bytes and base 40, an offset of 70 exceeds the remaining 60 and is refused.
        if (location.base > from.size() || offset > from.size() - location.base) return std::nullopt;
        const std::uint64_t start = location.base + offset;
        const std::uint64_t available = from.size() - start;
        // The whole extent has to fit, even when only its first bytes are wanted.
        if (length > available) return std::nullopt;
        // With 12 bytes wanted and extents of 5 and 20, this takes 5 and then 7. If the extents
        // run out early the head is shorter than wanted, which the caller has to check.
        const std::uint64_t take =
            std::min<std::uint64_t>(length == 0 ? available : length, wanted - head.size());
        head.insert(head.end(), from.begin() + static_cast<std::ptrdiff_t>(start),
                    from.begin() + static_cast<std::ptrdiff_t>(start + take));
    }
    return head;
}

// Fixed-width and Exp-Golomb fields of a parameter set, its emulation prevention bytes taken
// out; reading past the end fails the reader.
class BitReader {
public:
    explicit BitReader(Bytes nal) {
        int zeros = 0;
        for (const std::uint8_t byte : nal) {
            // A 3 after two zero bytes is padding, so 00 00 03 01 becomes 00 00 01. Left in, it
            // would shift every later field by eight bits. The zero count restarts after a dropped
            // byte.
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
            ++at_;
        }
        return value;
    }
    void skip(std::size_t count) {
        at_ += count;
        if (at_ > bytes_.size() * 8) ok_ = false;
    }
    // Counts zeros up to the first 1, then reads as many bits again: 00101 has two zeros and the
    // suffix 01, giving 4 - 1 + 1 = 4. More than 31 zeros fail the reader.
    std::uint64_t exponentialGolomb() {
        int zeros = 0;
        while (ok_ && bits(1) == 0) {
            if (++zeros > 31) ok_ = false;
        }
        return ok_ ? (std::uint64_t{1} << zeros) - 1 + bits(zeros) : 0;
    }
    bool ok() const { return ok_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The coded picture size of an HEVC sequence parameter set NAL unit.
std::optional<std::pair<std::uint64_t, std::uint64_t>> spsSize(Bytes nal) {
    BitReader reader(nal);
    reader.skip(16);  // NAL unit header
    reader.skip(4);   // video parameter set id
    const std::uint32_t subLayers = reader.bits(3);
    reader.skip(1);
    reader.skip(88 + 8);  // general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = reader.bits(1) != 0;
        levelPresent[i] = reader.bits(1) != 0;
    }
    // When there are sub-layers, the flag pairs are padded to eight: 2 sub-layers use 4 bits and
    // leave 12 to skip. Three bits limit the count to 7, within the arrays above.
    if (subLayers > 0) reader.skip(2 * (8 - subLayers));
    for (std::uint32_t i = 0; i < subLayers; ++i)
        reader.skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    reader.exponentialGolomb();                           // sequence parameter set id
    if (reader.exponentialGolomb() == 3) reader.skip(1);  // chroma format, separate colour planes
    // The cropping window comes later in the set and is not read, so this is the coded size, which
    // may exceed the displayed one.
    const auto width = reader.exponentialGolomb();
    const auto height = reader.exponentialGolomb();
    if (!reader.ok()) return std::nullopt;
    return std::pair{width, height};
}

// The size in the first sequence parameter set of an HEVC configuration box.
std::optional<std::pair<std::uint64_t, std::uint64_t>> hvcCSize(Bytes hvcC) {
    FieldReader reader(hvcC);
    // Steps over the fixed part of the configuration; the number of parameter set arrays follows
    // it.
    reader.take(22);
    const auto arrays = reader.read(1);
    for (std::uint64_t a = 0; a < arrays && reader.ok(); ++a) {
        const auto type = reader.read(1) & 0x3F;
        const auto units = reader.read(2);
        for (std::uint64_t u = 0; u < units && reader.ok(); ++u) {
            const Bytes unit = reader.take(static_cast<std::size_t>(reader.read(2)));
            // Type 33 is a sequence parameter set. The first one decides, even if its size cannot
            // be read; units of other types are stepped over by their length.
            if (reader.ok() && type == 33) return spsSize(unit);
        }
    }
    return std::nullopt;
}

// Each item's properties, in the order of its associations.
std::map<std::uint32_t, std::vector<const Box*>> itemProperties(const std::vector<Box>& metaChildren,
                                                                std::vector<Box>& storage) {
    // The returned pointers go into `storage`, so the caller has to keep that vector alive and
    // unchanged for as long as it uses the map.
    std::map<std::uint32_t, std::vector<const Box*>> properties;
    const Box* iprp = find(metaChildren, fourCC("iprp"));
    if (!iprp) return properties;
    const auto inside = boxesIn(iprp->body);
    const Box* ipco = find(inside, fourCC("ipco"));
    if (!ipco) return properties;
    storage = boxesIn(ipco->body);
    for (const Box& ipma : inside) {
        if (ipma.type != fourCC("ipma")) continue;
        FieldReader reader(ipma.body);
        const auto version = reader.read(1);
        const bool wideIndex = (reader.read(3) & 1) != 0;
        const auto entries = reader.read(4);
        for (std::uint64_t e = 0; e < entries && reader.ok(); ++e) {
            const auto item = static_cast<std::uint32_t>(reader.read(version < 1 ? 2 : 4));
            const auto count = reader.read(1);
            for (std::uint64_t c = 0; c < count && reader.ok(); ++c) {
                // The top bit is a flag and not part of the index, hence the masks. Indices count
                // from 1: the byte 0x83 gives 3, which is storage[2]. Index 0 and indices past the
                // end are dropped.
                const auto index = reader.read(wideIndex ? 2 : 1) & (wideIndex ? 0x7FFF : 0x7F);
                if (reader.ok() && index >= 1 && index <= storage.size())
                    properties[item].push_back(&storage[static_cast<std::size_t>(index - 1)]);
            }
        }
    }
    return properties;
}

// Each item's derived-image references ("dimg"), in order.
std::map<std::uint32_t, std::vector<std::uint32_t>> derivedInputs(const std::vector<Box>& metaChildren) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> inputs;
    const Box* iref = find(metaChildren, fourCC("iref"));
    if (!iref) return inputs;
    FieldReader header(iref->body);
    const auto version = header.read(1);
    header.read(3);
    const std::size_t idBytes = version == 0 ? 2 : 4;
    for (const Box& reference : boxesIn(header.rest())) {
        if (reference.type != fourCC("dimg")) continue;
        FieldReader reader(reference.body);
        const auto from = static_cast<std::uint32_t>(reader.read(idBytes));
        const auto count = reader.read(2);
        // Several "dimg" boxes from one item add to the same list, and repeated targets are kept,
        // one entry per reference.
        auto& to = inputs[from];
        for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
            const auto item = static_cast<std::uint32_t>(reader.read(idBytes));
            if (reader.ok()) to.push_back(item);
        }
    }
    return inputs;
}

}  // namespace

std::optional<std::vector<HeifCanvas>> heifCanvases(Bytes file) {
    std::vector<HeifCanvas> canvases;
    const auto top = boxesIn(file);
    const Box* meta = find(top, fourCC("meta"));
    // A file without a usable meta box gives an empty list, not an absent result: there is nothing
    // to size, as opposed to a size that could not be read.
    if (!meta || meta->body.size() < 4) return canvases;
    // The meta box starts with 4 bytes of version and flags before its children.
    const auto children = boxesIn(meta->body.subspan(4));

    std::uint32_t primary = 0;
    if (const Box* pitm = find(children, fourCC("pitm"))) {
        FieldReader reader(pitm->body);
        const auto version = reader.read(1);
        reader.read(3);
        primary = static_cast<std::uint32_t>(reader.read(version == 0 ? 2 : 4));
    }
    const Box* iinf = find(children, fourCC("iinf"));
    if (!iinf) return canvases;
    FieldReader entries(iinf->body);
    const auto iinfVersion = entries.read(1);
    entries.read(3);
    // The entry count is stepped over; the loop below goes by the boxes themselves.
    entries.read(iinfVersion == 0 ? 2 : 4);

    const Box* iloc = find(children, fourCC("iloc"));
    const Box* idat = find(children, fourCC("idat"));
    const auto located = iloc ? locations(iloc->body) : std::map<std::uint32_t, Location>{};
    // Declared outside itemProperties because `properties` points into it.
    std::vector<Box> propertyBoxes;
    const auto properties = itemProperties(children, propertyBoxes);
    const auto inputs = derivedInputs(children);
    auto property = [&](std::uint32_t item, std::uint32_t type) -> const Box* {
        const auto found = properties.find(item);
        if (found == properties.end()) return nullptr;
        for (const Box* box : found->second)
            if (box->type == type) return box;
        return nullptr;
    };
    for (const Box& infe : boxesIn(entries.rest())) {
        if (infe.type != fourCC("infe")) continue;
        FieldReader reader(infe.body);
        const auto version = reader.read(1);
        reader.read(3);
        if (version < 2) continue;  // no item type before version 2
        const auto item = static_cast<std::uint32_t>(reader.read(version == 2 ? 2 : 4));
        reader.read(2);  // protection
        const auto type = reader.read(4);
        if (!reader.ok() || (type != fourCC("grid") && type != fourCC("iovl") && type != fourCC("hvc1")))
            continue;
        HeifCanvas canvas{item, item == primary, type == fourCC("hvc1"), 0, 0, {}, {}, {}, type == fourCC("iovl")};
        if (const Box* ispe = property(item, fourCC("ispe"))) {
            FieldReader stated(ispe->body);
            stated.read(4);
            const auto width = stated.read(4);
            const auto height = stated.read(4);
            // Kept beside the real size for comparison and set only when both numbers were read;
            // width and height do not come from it.
            if (stated.ok()) canvas.statedWidth = width, canvas.statedHeight = height;
        }
        if (canvas.coded) {
            const Box* hvcC = property(item, fourCC("hvcC"));
            const auto size = hvcC ? hvcCSize(hvcC->body) : std::nullopt;
            // One unreadable item gives up the whole result, so a caller does not take a partial
            // list for a complete one.
            if (!size) return std::nullopt;
            canvas.width = static_cast<std::int64_t>(size->first);
            canvas.height = static_cast<std::int64_t>(size->second);
            canvases.push_back(canvas);
            continue;
        }
        if (const auto found = inputs.find(item); found != inputs.end()) canvas.inputs = found->second;
        // grid: version, flags, rows, columns, then the size; iovl: version, flags, four fill
        // values of 16 bits, then the size. Bit 0 of the flags makes the size 32-bit.
        const std::size_t sizeAt = type == fourCC("grid") ? 4 : 10;
        const auto where = located.find(item);
        if (where == located.end()) return std::nullopt;
        // Asks for enough for the 32-bit form: 12 bytes for a grid, 18 for an overlay. The 16-bit
        // form may end 4 bytes sooner, so a shorter head is not yet an error.
        const auto head = itemHead(where->second, file, idat ? idat->body : Bytes{}, sizeAt + 8);
        if (!head || head->size() < 2) return std::nullopt;
        const std::size_t field = ((*head)[1] & 1) ? 4 : 2;
        // subspan requires an offset within the data. For a 6-byte overlay head the minimum gives
        // an empty span, whose reads then fail.
        FieldReader size(Bytes(*head).subspan(std::min(sizeAt, head->size())));
        // A grid head of 00 00 01 01 10 00 0C 00 has 16-bit fields and gives 4096 × 3072.
        canvas.width = static_cast<std::int64_t>(size.read(field));
        canvas.height = static_cast<std::int64_t>(size.read(field));
        if (!size.ok()) return std::nullopt;
        canvases.push_back(canvas);
    }
    return canvases;
}

}  // namespace moravel::platform
