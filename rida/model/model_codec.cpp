/*
 * Turns models and samples into compact byte strings and back. A Writer appends bytes, base-128
 * varints and zigzag signed numbers to one buffer; a Reader walks the input with a cursor and
 * hands out the same pieces, returning false on bad input so that the caller can build an error
 * naming the byte position. Term indices are stored as gaps from the previous term, so encoding
 * depends on terms arriving in ascending key order, and decoding rebuilds that order. Each write
 * function has a read counterpart taking the fields in the same order, so the two must be changed
 * together. Counts are checked against the bytes left before memory is sized from them.
 */
#include "rida/model/model_codec.hpp"

#include <limits>
#include <string>

#include "rida/model/penalty.hpp"
#include "rida/model/table_layouts.hpp"

namespace rida {
namespace {

// Samples are at version 1; models at 2, which adds the offset and the constraint records after
// the terms (a version-1 model reads as offset 0 without records).
constexpr std::uint8_t kVersion = 1;
// Serves both as the version encode_model first puts in the header and as the newest one
// decode_model accepts.
constexpr std::uint8_t kModelVersion = 3;
// Version 3: after the records, tagged sections (tag, byte length, payload), each tag once, in
// ascending order; a model with none is written as version 2.
constexpr std::uint64_t kLabelsTag = 1;  // the labels' text
// The reader wants strictly rising tags and encode_model writes labels before tables, so a new
// section needs a higher tag and has to be written after these.
constexpr std::uint64_t kTablesTag = 2;  // the tables a caller attached (model_tables.hpp)
// Differs from the sample magic in the third byte, so a sample's bytes given to decode_model stop
// at the magic, and the other way round.
constexpr std::uint8_t kModelMagic[4] = {'K', 'R', 'M', 'X'};
constexpr std::uint8_t kSampleMagic[4] = {'K', 'R', 'S', 'X'};

// Moves the sign to the lowest bit so that small negative numbers stay short as varints: 3 becomes
// 6 and -3 becomes 5. The shift of v by 63 gives all ones for a negative value, which flips the
// doubled bits. The shift left is done unsigned, where losing the top bit is defined.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// Undoes zigzag: for 5, u >> 1 is 2, and the low bit 1 makes 0 - 1 all ones, so the xor gives -3.
// An even u is xored with 0 and just halved.
std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

class Writer {
public:
    void byte(std::uint8_t b) { out.push_back(b); }
    // Seven bits a byte, lowest first, with the top bit set on every byte but the last. 300 is
    // written as AC 02: its low seven bits are 44, or 2C, which with the top bit is AC, and 300 >>
    // 7 leaves 2. Zero takes the single byte 00.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void svarint(std::int64_t v) { varint(zigzag(v)); }
    void magic(const std::uint8_t (&m)[4]) { out.insert(out.end(), m, m + 4); }
    // The fields follow whichever magic was written before, in the order read_header takes them.
    // The version lands at byte 4, right after the four magic bytes, and encode_model relies on
    // that position.
    void header(const Domain& d, std::uint64_t rows, std::uint64_t cols, std::uint8_t version = kVersion) {
        byte(version);
        byte(static_cast<std::uint8_t>(d.kind()));
        // Written only for a domain that has a k; read_header expects it right after the kind byte
        // of a discrete domain and nowhere else.
        if (auto k = d.k()) svarint(*k);
        varint(rows);
        varint(cols);
    }
    // Public because text is appended to it in bulk, the finished buffer is moved out of it, and
    // encode_model patches the version byte in place.
    std::vector<std::uint8_t> out;
};

// A cursor over bytes it does not own: the span and the name given as what must outlive it. A
// failed read can leave the cursor part of the way through a value, so callers give up at the
// first failure rather than try again.
class Reader {
public:
    Reader(std::span<const std::uint8_t> d, const char* what) : data_(d), what_(what) {}

    // Cannot wrap, as byte and magic check the length before they move at_, which therefore stays
    // at or below the size.
    std::size_t left() const { return data_.size() - at_; }
    std::size_t at() const { return at_; }

    // The position is where reading stopped, so for a value that was read whole and then refused
    // it is the byte just after that value.
    CodecError error(const std::string& why) const {
        return CodecError{std::string("invalid ") + what_ + " data: " + why + " at byte " + std::to_string(at_)};
    }

    bool byte(std::uint8_t& b) {
        if (at_ >= data_.size()) return false;
        b = data_[at_++];
        return true;
    }
    // False when truncated, longer than 64 bits, or overlong (a last byte of 0 after others):
    // only the one encoding the writer makes is read, so whatever is accepted encodes back to
    // the same length and every count checked against the bytes left holds for the re-encoding.
    bool varint(std::uint64_t& v) {
        v = 0;
        // Ten rounds at most, for shifts 0, 7, up to 63, since nine bytes carry only 63 of the 64
        // bits.
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            const std::uint64_t part = b & 0x7f;
            // The tenth byte has room for bit 63 alone; a larger part would be shifted out and the
            // value silently changed.
            if (shift == 63 && part > 1) return false;
            v |= part << shift;
            // A last byte of 0 adds nothing, so 80 00 is refused as a longer spelling of 0, while
            // a lone 00 is the proper one.
            if ((b & 0x80) == 0) return b != 0 || shift == 0;
        }
        // Reached when the tenth byte still announces another.
        return false;
    }
    bool svarint(std::int64_t& v) {
        std::uint64_t u = 0;
        if (!varint(u)) return false;
        v = unzigzag(u);
        return true;
    }
    bool magic(const std::uint8_t (&m)[4]) {
        if (left() < 4) return false;
        for (int k = 0; k < 4; ++k)
            if (data_[at_ + static_cast<std::size_t>(k)] != m[k]) return false;
        at_ += 4;
        return true;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    const char* what_;
};

// Magic, version, domain and grid; the error says what was wrong.
Expected<void, CodecError> read_header(Reader& r, const std::uint8_t (&magic)[4], Domain& domain, std::uint64_t& rows,
                                       std::uint64_t& cols, std::uint8_t& version, std::uint8_t newest = kVersion) {
    if (!r.magic(magic)) return unexpected(r.error("bad magic"));
    if (!r.byte(version)) return unexpected(r.error("truncated"));
    // The upper bound depends on the caller: samples keep the default newest, while decode_model
    // passes kModelVersion and so takes the older versions too.
    if (version < 1 || version > newest) return unexpected(r.error("unsupported version " + std::to_string(version)));
    std::uint8_t kind = 0;
    if (!r.byte(kind)) return unexpected(r.error("truncated"));
    // The byte may match no enumerator; the default branch turns such a value into an error.
    switch (static_cast<Domain::Kind>(kind)) {
        case Domain::Kind::Binary: domain = Domain::binary(); break;
        case Domain::Kind::Spin: domain = Domain::spin(); break;
        case Domain::Kind::Discrete: {
            std::int64_t k = 0;
            if (!r.svarint(k)) return unexpected(r.error("truncated or overlong k"));
            if (k < 2) return unexpected(r.error("discrete k " + std::to_string(k) + " below 2"));
            domain = Domain::discrete(k);
            break;
        }
        default: return unexpected(r.error("unknown domain " + std::to_string(kind)));
    }
    if (!r.varint(rows) || !r.varint(cols)) return unexpected(r.error("truncated or overlong grid"));
    return {};
}

// Version 2's tail: the offset, the record count, then each record as kind, sense, pos, weight,
// rhs, offset, the variable count and the variables, the coefficients (none for a product), and
// the slack variables as first and count.
void write_records(Writer& w, const KrmxModel& model) {
    w.svarint(model.offset);
    const ConstraintRecords& recs = model.constraints;
    w.varint(recs.size());
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        w.byte(static_cast<std::uint8_t>(r.kind));
        w.byte(static_cast<std::uint8_t>(r.sense));
        w.varint(r.pos);
        w.svarint(r.weight);
        w.svarint(r.rhs);
        w.svarint(r.offset);
        w.varint(r.variables.size());
        for (std::uint64_t v : r.variables) w.varint(v);
        for (std::int64_t c : r.coefficients) w.svarint(c);
        w.varint(r.slack_first);
        w.varint(r.slack_count);
    }
}

// The smallest encoded record: two bytes of kind and sense and seven one-byte varints (pos,
// weight, rhs, offset, a variable count of 0, slack first and count).
constexpr std::uint64_t kMinRecordBytes = 9;

// Reads what write_records wrote and appends each record to the model once all its fields are
// checked. An error partway leaves earlier records in the model, which decode_model then drops.
Expected<void, CodecError> read_records(Reader& r, KrmxModel& model) {
    if (!r.svarint(model.offset)) return unexpected(r.error("truncated or overlong offset"));
    std::uint64_t count = 0;
    if (!r.varint(count)) return unexpected(r.error("truncated or overlong record count"));
    // Bounds the loop by what the data could hold: with 20 bytes left, at most 2 records of 9
    // bytes are believed.
    if (count > r.left() / kMinRecordBytes) return unexpected(r.error("record count exceeds the data"));
    std::vector<std::uint64_t> vars;
    std::vector<std::int64_t> coefs;
    for (std::uint64_t t = 0; t < count; ++t) {
        std::uint8_t kind = 0, sense = 0;
        RecordHead h;
        std::uint64_t n = 0;
        if (!r.byte(kind) || !r.byte(sense) || !r.varint(h.pos) || !r.svarint(h.weight) || !r.svarint(h.rhs) ||
            !r.svarint(h.offset) || !r.varint(n))
            return unexpected(r.error("truncated or overlong record"));
        if (kind >= kConstraintKinds) return unexpected(r.error("unknown constraint kind " + std::to_string(kind)));
        if (sense >= kConstraintSenses) return unexpected(r.error("unknown constraint sense " + std::to_string(sense)));
        h.kind = static_cast<ConstraintKind>(kind);
        h.sense = static_cast<ConstraintSense>(sense);
        // The kinds of a fixed number of variables: exclude and implies two, a product three.
        const PenaltyForm& form = penalty_form(h.kind);
        // An arity of 0 stands for a kind that takes any number of variables, so only the others
        // are held to theirs.
        if (form.arity != 0 && n != form.arity)
            return unexpected(r.error(std::string(kind_name(h.kind)) + " record of " + std::to_string(n) + " variables"));
        const bool coefficients = has_coefficients(h.kind);
        // A variable takes at least a byte, and so does a coefficient.
        if (n > r.left() / (coefficients ? 2 : 1)) return unexpected(r.error("record length exceeds the data"));
        // Sized only after the length check above, so a huge n in short data cannot ask for a huge
        // allocation. Both vectors are reused from record to record.
        vars.resize(static_cast<std::size_t>(n));
        coefs.resize(coefficients ? static_cast<std::size_t>(n) : 0);
        for (std::uint64_t& v : vars)
            if (!r.varint(v)) return unexpected(r.error("truncated or overlong record variable"));
        for (std::int64_t& c : coefs)
            if (!r.svarint(c)) return unexpected(r.error("truncated or overlong record coefficient"));
        if (!r.varint(h.slack_first) || !r.varint(h.slack_count))
            return unexpected(r.error("truncated or overlong record slack"));
        // Keeps slack_first + slack_count from wrapping: with a count of 2, the largest first
        // accepted is the 64-bit maximum less 2. With a count of 0 the first index is not limited.
        if (h.slack_count > 64 || (h.slack_count > 0 && h.slack_first > std::numeric_limits<std::uint64_t>::max() - h.slack_count))
            return unexpected(r.error("record slack out of range"));
        model.constraints.append(h, vars, coefs);
    }
    return {};
}

void write_text(Writer& w, const std::string& t) {
    w.varint(t.size());
    w.out.insert(w.out.end(), t.begin(), t.end());
}

// The tables section's payload: the labels (count, then each as the record's gap from the previous one's
// successor, group byte, label byte 0/1 and the label as length and UTF-8 bytes), then the
// families (count, then each as name, single byte, variable count, and each variable as lo, hi,
// encoding byte, bit count, the bits, the coefficients; indices 0, 1, ... in order).
void write_tables(Writer& w, const ModelTables& t) {
    // Labels must be in ascending record order without repeats, or the unsigned gap would wrap.
    // Labels on records 0, 1 and 5 give the gaps 0, 0 and 3, as next is 2 when record 5 comes.
    w.varint(t.labels().size());
    std::uint64_t next = 0;
    for (const RecordLabel& l : t.labels()) {
        w.varint(l.record - next);
        next = l.record + 1;
        w.byte(static_cast<std::uint8_t>(l.group));
        w.byte(l.has_label ? 1 : 0);
        if (l.has_label) write_text(w, l.label);
    }
    w.varint(t.families().size());
    for (const IntegerFamily& f : t.families()) {
        write_text(w, f.name);
        w.byte(f.single ? 1 : 0);
        w.varint(f.count);
        for (std::uint64_t k = 0; k < f.count; ++k) {
            // A family's variables lie side by side in the shared variable list, so first and
            // count are enough to find them and the index within the family need not be written.
            const IntegerVar& v = t.variables()[f.first + k];
            w.svarint(v.lo);
            w.svarint(v.hi);
            w.byte(static_cast<std::uint8_t>(v.encoding));
            w.varint(v.count);
            // Bits and coefficients share the one count written above; read_tables takes that many
            // of each.
            for (std::uint64_t b : t.bits(v)) w.varint(b);
            for (std::int64_t c : t.coefficients(v)) w.svarint(c);
        }
    }
}

// Well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF): what Python's
// str gives and takes back.
bool valid_utf8(const std::string& t) {
    std::size_t k = 0;
    while (k < t.size()) {
        const auto b = static_cast<unsigned char>(t[k]);
        int more = 0;
        std::uint32_t lo = 0x80, hi = 0xBF;  // the second byte's range
        if (b < 0x80) {
            ++k;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            // The narrowed ranges refuse what the lead byte alone cannot: E0 9F BF would spell
            // U+07FF, which fits in two bytes, ED A0 80 is the surrogate U+D800, and F4 90 80 80
            // is U+110000.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Checked before the bytes are looked at, so a character cut off at the end of the text is
        // refused and never read past.
        if (t.size() - k - 1 < static_cast<std::size_t>(more)) return false;
        for (int m = 1; m <= more; ++m) {
            const auto c = static_cast<unsigned char>(t[k + static_cast<std::size_t>(m)]);
            if (m == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
        }
        k += 1 + static_cast<std::size_t>(more);
    }
    return true;
}

// The length is compared with the bytes left before the string is resized, which is also why the
// result of each byte read can be ignored. False covers a bad length, missing bytes and malformed
// UTF-8 alike.
bool read_text(Reader& r, std::string& out) {
    std::uint64_t n = 0;
    if (!r.varint(n) || n > r.left()) return false;
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) {
        std::uint8_t b = 0;
        r.byte(b);
        c = static_cast<char>(b);
    }
    return valid_utf8(out);
}

// Reads the tables back into the flat layouts and attaches them with the same checks a caller's
// layouts pass, so bytes can never make a table a layout could not.
Expected<void, CodecError> read_tables(Reader& r, KrmxModel& model) {
    std::uint64_t count = 0;
    if (!r.varint(count)) return unexpected(r.error("truncated or overlong label count"));
    if (count > r.left() / 3) return unexpected(r.error("label count exceeds the data"));
    // The flat form build_labels takes: the count first, then three numbers a label, being the
    // record, the index of its text in names or -1 for none, and the group.
    std::vector<std::int64_t> layout{static_cast<std::int64_t>(count)};
    std::vector<std::string> names;
    std::uint64_t next = 0;
    for (std::uint64_t t = 0; t < count; ++t) {
        std::uint64_t gap = 0;
        std::uint8_t group = 0, has = 0;
        if (!r.varint(gap) || !r.byte(group) || !r.byte(has)) return unexpected(r.error("truncated or overlong label"));
        // The gap must be below the number of records not yet passed. With 5 records and a last
        // label on record 2, next is 3 and only gaps 0 and 1 are accepted. This also keeps next +
        // gap from overflowing.
        if (gap >= model.constraints.size() - std::min<std::uint64_t>(next, model.constraints.size()))
            return unexpected(r.error("label of a record beyond the model's " + std::to_string(model.constraints.size())));
        if (group >= kRecordGroups) return unexpected(r.error("unknown record group " + std::to_string(group)));
        if (has > 1) return unexpected(r.error("label flag " + std::to_string(has)));
        const std::uint64_t record = next + gap;
        next = record + 1;
        std::int64_t name = -1;
        if (has != 0) {
            names.emplace_back();
            if (!read_text(r, names.back())) return unexpected(r.error("truncated, overlong or not UTF-8 label text"));
            name = static_cast<std::int64_t>(names.size() - 1);
        }
        layout.insert(layout.end(), {static_cast<std::int64_t>(record), name, static_cast<std::int64_t>(group)});
    }
    if (auto t = build_labels(model, layout, names, false); t) {
        // Must come before the families: build_integers is given this model, and the check for an
        // empty section looks at the tables set here.
        model.tables = std::move(*t);
    } else {
        return unexpected(r.error(t.error().message));
    }
    std::uint64_t families = 0;
    if (!r.varint(families)) return unexpected(r.error("truncated or overlong family count"));
    if (families > r.left() / 3) return unexpected(r.error("family count exceeds the data"));
    // Starts the second layout with a place for the variable count, known only when all families
    // are read and filled in then.
    layout.assign(1, 0);
    names.clear();
    std::int64_t vars = 0;
    for (std::uint64_t f = 0; f < families; ++f) {
        names.emplace_back();
        std::uint8_t single = 0;
        std::uint64_t n = 0;
        if (!read_text(r, names.back()) || !r.byte(single) || !r.varint(n))
            return unexpected(r.error("truncated, overlong or not UTF-8 family"));
        // A single family holds exactly one variable, and that variable's index is given as -1 in
        // the layout below.
        if (single > 1 || (single == 1 && n != 1)) return unexpected(r.error("single family of " + std::to_string(n)));
        if (n > r.left() / 4) return unexpected(r.error("variable count exceeds the data"));
        for (std::uint64_t k = 0; k < n; ++k) {
            std::int64_t lo = 0, hi = 0;
            std::uint8_t enc = 0;
            std::uint64_t m = 0;
            if (!r.svarint(lo) || !r.svarint(hi) || !r.byte(enc) || !r.varint(m))
                return unexpected(r.error("truncated or overlong integer variable"));
            if (m > r.left() / 2) return unexpected(r.error("bit count exceeds the data"));
            // Each variable takes six numbers, then its bits, then its coefficients: with m of 2
            // that is 10 numbers, the bits at bits_at and bits_at + 1 and the coefficients in the
            // two places after them.
            layout.insert(layout.end(), {static_cast<std::int64_t>(f), single ? -1 : static_cast<std::int64_t>(k), lo, hi,
                                         static_cast<std::int64_t>(enc), static_cast<std::int64_t>(m)});
            const std::size_t bits_at = layout.size();
            layout.resize(bits_at + 2 * static_cast<std::size_t>(m));
            for (std::uint64_t b = 0; b < m; ++b) {
                std::uint64_t bit = 0;
                if (!r.varint(bit)) return unexpected(r.error("truncated or overlong integer bit"));
                // Beyond int64: refused below as beyond the model's size.
                layout[bits_at + b] = bit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                          ? -1
                                          : static_cast<std::int64_t>(bit);
            }
            for (std::uint64_t b = 0; b < m; ++b)
                if (!r.svarint(layout[bits_at + m + b])) return unexpected(r.error("truncated or overlong integer coefficient"));
            ++vars;
        }
    }
    if (families == 0) {
        // Written only when there are tables: an empty section would encode back shorter.
        if (model.tables.empty()) return unexpected(r.error("empty tables section"));
        return {};
    }
    layout[0] = vars;
    if (auto t = build_integers(model, layout, names); t) {
        model.tables = std::move(*t);
    } else {
        return unexpected(r.error(t.error().message));
    }
    return {};
}

// Version 3's sections. An unknown tag is refused: a newer writer's sections are not skipped
// unread, as a model without them would not be the model written.
Expected<void, CodecError> read_sections(Reader& r, KrmxModel& model) {
    std::uint64_t count = 0;
    if (!r.varint(count)) return unexpected(r.error("truncated or overlong section count"));
    if (count == 0) return unexpected(r.error("version 3 without sections"));
    std::uint64_t last = 0;
    for (std::uint64_t t = 0; t < count; ++t) {
        std::uint64_t tag = 0, length = 0;
        if (!r.varint(tag) || !r.varint(length)) return unexpected(r.error("truncated or overlong section"));
        // As last starts at 0, this refuses tag 0 as well as repeated and descending tags.
        if (tag <= last) return unexpected(r.error("sections out of order"));
        last = tag;
        if (length > r.left()) return unexpected(r.error("section length exceeds the data"));
        if (tag == kTablesTag) {
            const std::size_t start = r.at();
            if (auto tab = read_tables(r, model); !tab) return unexpected(tab.error());
            // read_tables reads from the whole input and does not know the section's length, so
            // the two are compared afterwards; a mismatch either way is an error.
            if (r.at() - start != length) return unexpected(r.error("tables section of another length than it says"));
            continue;
        }
        if (tag != kLabelsTag) return unexpected(r.error("unknown section " + std::to_string(tag)));
        if (length == 0) return unexpected(r.error("empty labels section"));
        std::string text(static_cast<std::size_t>(length), '\0');
        for (char& ch : text) {
            std::uint8_t b = 0;
            r.byte(b);
            ch = static_cast<char>(b);
        }
        model.labels = VariableLabels(std::move(text));
    }
    return {};
}

}  // namespace

// Writes magic, header, size, both term counts, the terms, the records and then any sections. The
// header goes out with the newest version and is corrected at the end if there are no sections.
std::vector<std::uint8_t> encode_model(const KrmxModel& model) {
    Writer w;
    // A term takes 3 to 30 bytes; most take a few.
    w.out.reserve(32 + 4 * model.linear_size() + 5 * model.quadratic_size());
    w.magic(kModelMagic);
    const bool tables = !model.tables.empty();
    w.header(model.domain, model.rows, model.cols, kModelVersion);
    w.varint(model.size);
    w.varint(model.linear_size());
    w.varint(model.quadratic_size());
    bool first = true;
    std::uint64_t prev = 0;
    model.linear.for_each_run([&](const std::uint64_t* keys, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) {
            // Keys rise strictly, so the 1 known to be in each gap is left out: indices 4, 5 and 9
            // are written as 4, 0 and 3. The first index is written whole. prev lives outside the
            // callback because the gaps run on from one run of keys to the next.
            w.varint(first ? keys[k] : keys[k] - prev - 1);
            w.svarint(vals[k]);
            prev = keys[k];
            first = false;
        }
    });
    first = true;
    std::uint64_t pi = 0, pj = 0;
    model.quadratic.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) {
        // A new row stores j from its own i, which relies on i <= j; within a row j is stored as a
        // gap less 1. The terms (2,5), (2,7), (4,6) become (2,3), (0,1), (2,2).
        const bool same_row = !first && i == pi;
        w.varint(first ? i : i - pi);
        w.varint(same_row ? j - pj - 1 : j - i);
        w.svarint(v);
        pi = i;
        pj = j;
        first = false;
    });
    write_records(w, model);
    const bool labels = !model.labels.empty();
    if (labels || tables) {
        w.varint((labels ? 1 : 0) + (tables ? 1 : 0));
        if (labels) {
            w.varint(kLabelsTag);
            const std::string_view text = model.labels.text();
            w.varint(text.size());
            w.out.insert(w.out.end(), text.begin(), text.end());
        }
        if (tables) {
            // Encoded apart because the section's byte length is written before its payload and is
            // known only once the payload is complete.
            Writer payload;
            write_tables(payload, model.tables);
            w.varint(kTablesTag);
            w.varint(payload.out.size());
            w.out.insert(w.out.end(), payload.out.begin(), payload.out.end());
        }
    } else {
        w.out[4] = 2;  // the version byte: no sections
    }
    // The move is needed: out is a member, not a local variable, so a plain return would copy the
    // whole buffer.
    return std::move(w.out);
}

std::vector<std::uint8_t> encode_sample(const KrmxSample& sample) {
    Writer w;
    w.out.reserve(32 + 2 * sample.values.size());
    w.magic(kSampleMagic);
    w.header(sample.domain, sample.rows, sample.cols);
    w.varint(sample.values.size());
    for (std::int64_t v : sample.values) w.svarint(v);
    return std::move(w.out);
}

// Reads in the order encode_model writes and returns the model only if every byte was used. Fields
// are checked as they are read, and the model under construction is local, so a failure leaves
// nothing behind.
Expected<KrmxModel, CodecError> decode_model(std::span<const std::uint8_t> data) {
    Reader r(data, "KrmxModel");
    Domain domain;
    std::uint64_t rows = 0, cols = 0;
    std::uint8_t version = 0;
    if (auto h = read_header(r, kModelMagic, domain, rows, cols, version, kModelVersion); !h) return unexpected(h.error());
    std::uint64_t size = 0, nlin = 0, nquad = 0;
    if (!r.varint(size) || !r.varint(nlin) || !r.varint(nquad)) return unexpected(r.error("truncated or overlong counts"));
    // A linear term takes at least 2 bytes, a quadratic one at least 3.
    if (nlin > r.left() / 2 || nquad > (r.left() - 2 * nlin) / 3)
        return unexpected(r.error("term counts exceed the data"));
    KrmxModel model(domain, size, rows, cols);
    std::uint64_t prev = 0;
    for (std::uint64_t t = 0; t < nlin; ++t) {
        std::uint64_t gap = 0;
        std::int64_t v = 0;
        if (!r.varint(gap) || !r.svarint(v)) return unexpected(r.error("truncated or overlong linear term"));
        std::uint64_t i = gap;
        if (t > 0) {
            // Equality is refused too because of the 1 added back below: the largest gap let
            // through gives exactly the 64-bit maximum as the index.
            if (gap >= std::numeric_limits<std::uint64_t>::max() - prev) return unexpected(r.error("linear index overflows"));
            i = prev + gap + 1;
        }
        // Refused so that every counted term is a real one.
        if (v == 0) return unexpected(r.error("zero linear coefficient"));
        model.add_linear_deferred(i, v);  // ascending: appended in place
        prev = i;
    }
    std::uint64_t pi = 0, pj = 0;
    for (std::uint64_t t = 0; t < nquad; ++t) {
        std::uint64_t di = 0, dj = 0;
        std::int64_t v = 0;
        if (!r.varint(di) || !r.varint(dj) || !r.svarint(v)) return unexpected(r.error("truncated or overlong quadratic term"));
        // A row step of 0 means the same row only after the first term; the first term may itself
        // be in row 0, and its j is then counted from i.
        const bool same_row = t > 0 && di == 0;
        std::uint64_t i = di;
        if (t > 0) {
            if (di > std::numeric_limits<std::uint64_t>::max() - pi) return unexpected(r.error("quadratic index overflows"));
            i = pi + di;
        }
        std::uint64_t j = 0;
        if (same_row) {
            // Within a row the extra 1 calls for >=, while a new row adds dj alone and can use >.
            if (dj >= std::numeric_limits<std::uint64_t>::max() - pj) return unexpected(r.error("quadratic index overflows"));
            j = pj + dj + 1;
        } else {
            if (dj > std::numeric_limits<std::uint64_t>::max() - i) return unexpected(r.error("quadratic index overflows"));
            j = i + dj;
        }
        if (v == 0) return unexpected(r.error("zero quadratic coefficient"));
        model.add_quad_deferred(i, j, v);  // ascending: appended in place
        pi = i;
        pj = j;
    }
    // The tail depends on the version: 1 ends after the terms and leaves the offset at 0, 2 adds
    // the records, and 3 adds the sections, whose labels refer to those records and so must be
    // read after them.
    if (version >= 2)
        if (auto recs = read_records(r, model); !recs) return unexpected(recs.error());
    if (version >= 3)
        if (auto sec = read_sections(r, model); !sec) return unexpected(sec.error());
    // Bytes after the last expected field are an error, which also catches a version byte lower
    // than the content that follows it.
    if (r.left() != 0) return unexpected(r.error("trailing bytes"));
    // The terms were added with the deferred calls, so they must be settled before a caller reads
    // the model.
    model.settle();
    return model;
}

// The same scheme as for a model, with one signed varint a value and no gaps. read_header is
// called without a newest version, so only version 1 is accepted.
Expected<KrmxSample, CodecError> decode_sample(std::span<const std::uint8_t> data) {
    Reader r(data, "KrmxSample");
    KrmxSample sample;
    std::uint8_t version = 0;
    if (auto h = read_header(r, kSampleMagic, sample.domain, sample.rows, sample.cols, version); !h)
        return unexpected(h.error());
    std::uint64_t n = 0;
    if (!r.varint(n)) return unexpected(r.error("truncated or overlong length"));
    if (n > r.left()) return unexpected(r.error("length exceeds the data"));  // a value takes at least a byte
    sample.values.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t t = 0; t < n; ++t) {
        std::int64_t v = 0;
        if (!r.svarint(v)) return unexpected(r.error("truncated or overlong value"));
        sample.values.push_back(v);
    }
    if (r.left() != 0) return unexpected(r.error("trailing bytes"));
    return sample;
}

}  // namespace rida
