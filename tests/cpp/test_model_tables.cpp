// The tables a caller attaches to a model: integer variables and record labels from their flat
// layouts, sharing between copies, equality, the binary form, and decoding rows of samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rida/model/constraint_eval.hpp"
#include "rida/model/model.hpp"
#include "rida/model/model_codec.hpp"
#include "rida/model/table_layouts.hpp"

using namespace rida;

namespace {

// take[0] binary -2..3 (1, 2, 2), take[1] one_hot 1..3, y domain_wall 0..2: 3 + 3 + 2 bits.
const std::vector<std::int64_t> kLayout = {3,
                                           0, 0, -2, 3, 0, 3, 0, 1, 2, 1, 2, 2,
                                           0, 1, 1, 3, 2, 3, 3, 4, 5, 0, 1, 2,
                                           1, -1, 0, 2, 3, 2, 6, 7, 1, 1};
// The first number of a variable's entry in kLayout picks its name here: 0 for both members of
// take, 1 for y. The second is the index within the family, and y has -1 there, which makes it
// single.
const std::vector<std::string> kNames = {"take", "y"};

// Both records hold x3 + x4 + x5 = 1, so size must be at least 6. The pairs are appended as
// records only, with no penalty terms added to the model.
KrmxModel with_records(std::uint64_t size) {
    KrmxModel m(Domain::binary(), size);
    RecordHead h;
    h.kind = ConstraintKind::Equality;
    h.pos = 7;
    h.rhs = 1;
    h.weight = 3;
    const std::vector<std::uint64_t> v = {3, 4, 5};
    const std::vector<std::int64_t> c = {1, 1, 1};
    m.constraints.append(h, v, c);
    // Only the position differs, so record 0 sits at 7 and record 1 at 9, and labels can tell the
    // two apart by position.
    h.pos = 9;
    m.constraints.append(h, v, c);
    return m;
}

TEST(ModelTables, BuildsSharesComparesAndRoundTrips) {
    KrmxModel m = with_records(8);
    auto t = build_integers(m, kLayout, kNames);
    ASSERT_TRUE(t) << t.error().message;
    // m stays without tables, as the baseline for the inequality, the memory size and the version
    // byte below.
    KrmxModel a = m;
    a.tables = *t;
    ASSERT_EQ(a.tables.families().size(), 2u);
    EXPECT_EQ(a.tables.families()[0].count, 2u);
    EXPECT_TRUE(a.tables.families()[1].single);
    EXPECT_NE(a, m);
    KrmxModel b = a;  // shares the tables
    EXPECT_EQ(b.tables.data(), a.tables.data());
    EXPECT_GT(a.memory_bytes(), m.memory_bytes());

    // Two triples of position, name index and group follow the count. Position 9 is record 1 and
    // gets name 0, "wall", with group 1, Encoding. Position 7 is record 0, and its -1 means no
    // label text.
    const std::vector<std::int64_t> labels = {2, 9, 0, 1, 7, -1, 0};
    auto l = build_labels(a, labels, std::vector<std::string>{"wall"}, true);
    ASSERT_TRUE(l) << l.error().message;
    a.tables = *l;
    ASSERT_NE(a.tables.label_of(1), nullptr);
    EXPECT_EQ(a.tables.label_of(1)->label, "wall");
    EXPECT_EQ(a.tables.label_of(1)->group, RecordGroup::Encoding);
    EXPECT_FALSE(a.tables.label_of(0)->has_label);
    EXPECT_TRUE(a.tables.has_integers());  // labels replaced, integers kept

    auto back = decode_model(encode_model(a));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);
    EXPECT_EQ(encode_model(m)[4], 2);  // no tables: version 2 bytes, as before
    EXPECT_EQ(without_penalties(a).tables.labels().size(), 0u);
}

TEST(ModelTables, DecodesEveryRow) {
    KrmxModel m(Domain::binary(), 8);
    auto t = build_integers(m, kLayout, kNames);
    ASSERT_TRUE(t);
    const std::vector<std::int64_t> rows = {
        0, 0, 0, 0, 0, 0, 0, 0,  // take = (-2, 1: none set), y = 0
        1, 1, 1, 0, 0, 1, 1, 1,  // (3, 3), 2
        0, 1, 0, 0, 1, 1, 0, 1,  // (0, 2: the first set bit), 1: a broken wall counts its ones
    };
    // Each output is row-major with one column per family member: 3 rows of 2 for take, 3 rows of
    // 1 for y. The pointers in out follow the order of the families.
    std::vector<std::int64_t> take(6), y(3);
    std::vector<std::int64_t*> out = {take.data(), y.data()};
    OnePiece piece(rows.data(), 3, 8);
    decode_integers(*t, piece.feed(), out);
    EXPECT_EQ(take, (std::vector<std::int64_t>{-2, 1, 3, 3, 0, 2}));
    EXPECT_EQ(y, (std::vector<std::int64_t>{0, 2, 1}));
}

TEST(ModelTables, RefusesBadLayouts) {
    KrmxModel m(Domain::binary(), 8);
    struct Case {
        std::vector<std::int64_t> layout;
        const char* message;
    };
    // A binary coefficient may exceed the reach so far by at most 1: a lone 2 after reach 0 could
    // never produce 1. For the range 0..2, kind 3 (domain_wall) needs two bits, where kind 2
    // (one_hot) needs three.
    const Case cases[] = {
        {{1, 0, 0, 0, 2, 0, 1, 0, 2}, "binary coefficients leave a gap: 2 after a reach of 0"},
        {{1, 0, 0, 0, 3, 0, 1, 0, 1}, "binary coefficients reach 1, not hi - lo = 3"},
        {{1, 0, 0, 0, 2, 0, 2, 0, 1, 1, 1}, ""},  // 1 + 1 reaches 2: accepted
        {{1, 0, 0, 0, 1, 0, 1, 8, 1}, "bit 8 is not a variable of the model's 8"},
        {{1, 0, 0, 0, 2, 3, 2, 0, 1, 1, 1}, ""},
        {{1, 0, 0, 0, 2, 2, 2, 0, 1, 0, 1}, "one_hot takes hi - lo + 1 = 3 bits, not 2"},
    };
    for (const Case& c : cases) {
        auto t = build_integers(m, c.layout, std::vector<std::string>{"x"});
        // An empty message marks a layout that must be accepted. The others are matched as
        // substrings, so the full error text may say more.
        if (*c.message == '\0') {
            EXPECT_TRUE(t) << t.error().message;
        } else {
            ASSERT_FALSE(t);
            EXPECT_NE(t.error().message.find(c.message), std::string::npos) << t.error().message;
        }
    }
    // The spin domain alone has to cause this refusal, as the layout lists zero variables.
    EXPECT_FALSE(build_integers(KrmxModel(Domain::spin(), 2), std::vector<std::int64_t>{0}, {}));
}

}  // namespace
