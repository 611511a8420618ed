#include "vantrel/loader/pickle_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace ld = vantrel::loader;
using Bytes = std::vector<unsigned char>;

// A hand writer of pickle opcodes, so each case shows the stream it reads.
struct Pickle {
    Bytes b;
    Pickle& op(unsigned char c) { b.push_back(c); return *this; }
    Pickle& raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Pickle& le(std::uint64_t v, int n) { for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i))); return *this; }
    Pickle& proto(int p) { return op(0x80).op(static_cast<unsigned char>(p)); }
    Pickle& text(std::string_view s) { return op(0x8c).op(static_cast<unsigned char>(s.size())).raw(s); }
    Pickle& bytes(std::string_view s) { return op('C').op(static_cast<unsigned char>(s.size())).raw(s); }
    Pickle& small(int v) { return op('K').op(static_cast<unsigned char>(v)); }
    Pickle& real(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        op('G');
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(bits >> (8 * i)));
        return *this;
    }
    Pickle& global(std::string_view module, std::string_view name) { return text(module).text(name).op(0x93); }
    // numpy.dtype(code, False, True) with the state NumPy writes for a plain type.
    Pickle& dtype(std::string_view code, std::string_view order, int elsize = -1) {
        global("numpy", "dtype").text(code).op(0x89).op(0x88).op(0x87).op('R');
        op('(').small(3).text(order).op('N').op('N').op('N').op('J').le(static_cast<std::uint32_t>(elsize), 4);
        return op('J').le(0xFFFFFFFFu, 4).small(0).op('t').op('b');
    }
    // _reconstruct(ndarray, (0,), b'b') with state (1, shape, dtype, fortran, data).
    Pickle& array_head() {
        return global("numpy._core.multiarray", "_reconstruct").global("numpy", "ndarray").small(0).op(0x85).bytes("b").op(0x87).op('R');
    }
    Pickle& f8_array(std::string_view data, int n) {
        array_head().op('(').small(1).small(n).op(0x85);
        dtype("f8", "<");
        return op(0x89).bytes(data).op('t').op('b');
    }
    // An array of shape (rows, 0), which holds no item, of type `code`.
    Pickle& empty_array(std::uint32_t rows, std::string_view code) {
        array_head().op('(').small(1).op('J').le(rows, 4).small(0).op(0x86);
        if (code == "O8") return dtype(code, "|").op(0x89).op(']').op('t').op('b');
        return dtype(code, "<").op(0x89).bytes("").op('t').op('b');
    }
    Pickle& stop() { return op('.'); }
};

ld::Read outcome(const Bytes& b, std::uint64_t limit = 1 << 20, std::uint64_t steps = 1 << 20) {
    ld::Limits limits;
    limits.decoded_bytes = limit;
    limits.steps = steps;
    return ld::read_record(b, limits);
}

// The tree, where the reader takes the stream.
std::optional<ld::Tree> read(const Bytes& b, std::uint64_t limit = 1 << 20, std::uint64_t steps = 1 << 20) {
    ld::Read r = outcome(b, limit, steps);
    if (ld::Tree* tree = std::get_if<ld::Tree>(&r)) return std::move(*tree);
    return std::nullopt;
}

bool left_to_python(const ld::Read& r) { return std::holds_alternative<std::monostate>(r); }

std::optional<ld::Refusal> refusal(const ld::Read& r) {
    if (const ld::Refusal* why = std::get_if<ld::Refusal>(&r)) return *why;
    return std::nullopt;
}

const std::string kTwoDoubles(16, '\x01');

// A list of lists nested `levels` deep in all, cut into segments of `segment`
// levels; the outer list holds the segments' heads, the deepest first, and
// each segment ends in the head below it, read from the memo.
Bytes segmented_lists(int levels, int segment) {
    Pickle p;
    p.proto(4).op('(');
    for (int done = 0, head = 0; done < levels; done += segment, ++head) {
        const int size = std::min(segment, levels - done);
        for (int i = 0; i < size; ++i) p.op(']');
        if (head == 0)
            p.op('N');
        else
            p.op('h').op(static_cast<unsigned char>(head - 1));
        for (int i = 0; i < size; ++i) p.op('a');
        p.op(0x94);
    }
    return p.op('l').stop().b;
}

TEST(LoaderPickleReader, ReadsTheValuesOfARecordWithTheirDecodedSize) {
    // {"a": 1.5, "b": [None, True, 3, -2]}: 1 + 1 + 8 + (4 * 8 + 4 * 8) + 2 * 16 bytes
    Pickle p;
    p.proto(4).op('}').op(0x94).op('(').text("a").real(1.5).text("b").op(']').op('(').op('N').op(0x88).small(3);
    p.op('J').le(static_cast<std::uint32_t>(-2), 4).op('e').op('u').stop();
    const auto tree = read(p.b);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->size, 1u + 1u + 8u + 64u + 32u);
    const ld::Node& root = tree->nodes[tree->root];
    ASSERT_EQ(root.kind, ld::Kind::dict);
    ASSERT_EQ(root.items.size(), 4u);
    EXPECT_EQ(tree->nodes[root.items[1]].real, 1.5);
    const ld::Node& list = tree->nodes[root.items[3]];
    ASSERT_EQ(list.items.size(), 4u);
    EXPECT_EQ(tree->nodes[list.items[3]].integer, -2);
}

TEST(LoaderPickleReader, SharedReferencesStayOneNodeAndCountPerUse) {
    Pickle p;  // [x, x] with x = [1.0]
    p.proto(4).op(']').op('(').op(']').op(0x94).real(1.0).op('a').op('h').op(1).op('e').stop();
    // memo 0 holds the inner list (MEMOIZE), BINGET 1 is missing: given up
    EXPECT_FALSE(read(p.b));
    Pickle q;
    q.proto(4).op(']').op('(').op(']').op(0x94).real(1.0).op('a').op('h').op(0).op('e').stop();
    const auto tree = read(q.b);
    ASSERT_TRUE(tree);
    const ld::Node& root = tree->nodes[tree->root];
    ASSERT_EQ(root.items.size(), 2u);
    EXPECT_EQ(root.items[0], root.items[1]);
    EXPECT_EQ(tree->size, 2u * (8u + 8u) + 16u);
}

TEST(LoaderPickleReader, ArraysCarryTheirCheckedTypeShapeAndBytes) {
    Pickle p;
    p.proto(4).op(0x95).le(0, 8);  // an empty frame, then the array outside it
    p.f8_array(kTwoDoubles, 2).stop();
    const auto tree = read(p.b);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->types.size(), 1u);
    EXPECT_EQ(tree->types[0], (ld::PlainType{'f', '<', 8}));
    const ld::Node& root = tree->nodes[tree->root];
    ASSERT_EQ(root.kind, ld::Kind::array);
    const ld::ArrayPlan& plan = tree->plans[static_cast<std::size_t>(root.plan)];
    EXPECT_EQ(plan.shape, std::vector<std::int64_t>{2});
    EXPECT_EQ(plan.count, 2u);
    EXPECT_EQ(plan.nbytes, 16u);
    EXPECT_EQ(tree->size, 16u);
}

TEST(LoaderPickleReader, ByteOrderIsNormalisedAsThePythonLoaderDoes) {
    struct Case { std::string_view code, order; int elsize; ld::PlainType want; };
    const Case cases[] = {
        {"i1", "|", -1, {'i', '|', 1}},
        {"i4", ">", -1, {'i', '>', 4}},
        {"f8", "=", -1, {'f', '<', 8}},  // native on the machines we build for
        {"S5", "|", 5, {'S', '|', 5}},
        {"U2", "<", 8, {'U', '<', 8}},
        {"b1", "|", -1, {'b', '|', 1}},
    };
    for (const Case& c : cases) {
        Pickle p;
        p.proto(4).dtype(c.code, c.order, c.elsize).stop();
        const auto tree = read(p.b);
        ASSERT_TRUE(tree) << c.code;
        ASSERT_EQ(tree->types.size(), 1u);
        EXPECT_EQ(tree->types[0], c.want) << c.code;
    }
}

Bytes stream(auto&& body) {
    Pickle p;
    p.proto(4);
    body(p);
    return p.stop().b;
}

TEST(LoaderPickleReader, GivesUpWhereThePythonLoaderRefusesOrFails) {
    struct Case { const char* name; Bytes data; std::uint64_t limit = 1 << 20; std::uint64_t steps = 1 << 20; };
    std::vector<Case> cases = {
        {"a global outside the allowed names", stream([](Pickle& p) { p.global("posix", "system").text("x").op(0x85).op('R'); })},
        {"a constructor name as a value", stream([](Pickle& p) { p.global("numpy", "ndarray"); })},
        // The Python loader words this one apart from nesting.
        {"a list that contains itself", stream([](Pickle& p) { p.op(']').op(0x94).op('h').op(0).op('a'); })},
        // No item, but 2**17 + 1 rows: more than a limit of 2**20 bytes holds as items of 8 bytes.
        {"an empty array with more rows than the limit holds", stream([](Pickle& p) { p.empty_array((1u << 17) + 1, "f8"); })},
        {"an empty object array with more rows than the limit holds", stream([](Pickle& p) { p.empty_array((1u << 17) + 1, "O8"); })},
        {"an empty array from raw bytes with more rows than the limit holds", stream([](Pickle& p) {
             p.global("numpy._core.numeric", "_frombuffer").op('(').bytes("").dtype("f8", "<");
             p.op('J').le((1u << 17) + 1, 4).small(0).op(0x86).text("C").op('t').op('R');
         })},
        // At the step past the allowance: the Python loader fails on no opcode, or on one it does not know, uncounted.
        {"the stream's end past the steps allowed", [] { Pickle p; p.proto(4).op('N'); return p.b; }(), 1 << 20, 2},
        {"a byte that is no opcode past the steps allowed", stream([](Pickle& p) { p.op('N').op(0xF0); }), 1 << 20, 2},
        {"more decoded bytes than allowed", stream([](Pickle& p) { p.f8_array(kTwoDoubles, 2); }), 15},
        {"shared references past the limit", stream([](Pickle& p) {
             p.op(']').op(0x94).op('(');
             for (int i = 0; i < 64; ++i) p.real(0.5);
             p.op('e').op('(');
             for (int i = 0; i < 64; ++i) p.op('h').op(0);
             p.op('t');
         }), 40000},
        {"array bytes shorter than the shape", stream([](Pickle& p) { p.f8_array(std::string(8, 'x'), 2); })},
        {"data type with fields", stream([](Pickle& p) {
             p.global("numpy", "dtype").text("V8").op(0x89).op(0x88).op(0x87).op('R');
             p.op('(').small(3).text("|").op('N').text("a").op(0x85).op('}').op('J').le(8, 4).small(1).small(16).op('t').op('b');
         })},
        {"data type of a date", stream([](Pickle& p) { p.dtype("M8", "<"); })},
        {"item size that disagrees with the code", stream([](Pickle& p) { p.dtype("f8", "<", 4096); })},
        {"a key that is not a text", stream([](Pickle& p) { p.op('}').small(1).small(2).op('s'); })},
        {"items set on a list", stream([](Pickle& p) { p.op(']').text("k").small(2).op('s'); })},
        {"state set twice", stream([](Pickle& p) { p.dtype("f8", "<").op(')').op('b'); })},
        {"a set", stream([](Pickle& p) { p.op(0x8f); })},
        {"text that is not UTF-8", stream([](Pickle& p) { p.op(0x8c).op(2).op(0xC3).op(0x28); })},
        {"an encoded surrogate", stream([](Pickle& p) { p.op(0x8c).op(3).op(0xED).op(0xA0).op(0x80); })},
        {"an integer of nine bytes", stream([](Pickle& p) { p.op(0x8a).op(9).le(0, 8).op(1); })},
        {"a protocol past 5", [] { Pickle p; p.proto(6).op('N').stop(); return p.b; }()},
        {"a text opcode", stream([](Pickle& p) { p.raw("I1\n"); })},
        {"text beyond Unicode in a text array", stream([](Pickle& p) {
             p.array_head().op('(').small(1).small(1).op(0x85);
             p.dtype("U1", "<", 4).op(0x89).bytes(std::string("\x00\x00\x11\x00", 4)).op('t').op('b');
         })},
        {"an object array whose list is short", stream([](Pickle& p) {
             p.array_head().op('(').small(1).small(2).op(0x85).dtype("O8", "|").op(0x89).op(']').op('t').op('b');
         })},
        {"a stream without its STOP", [] { Pickle p; p.proto(4).op('N'); return p.b; }()},
        {"a read across a frame's end", [] {
             Pickle p;
             p.proto(4).op(0x95).le(3, 8).text("abc").stop();
             return p.b;
         }()},
        {"a new frame inside a frame", [] {
             Pickle p;
             p.proto(4).op(0x95).le(12, 8).op(0x95).le(1, 8).op('N').op('.');
             return p.b;
         }()},
        {"a mark never closed then popped past", stream([](Pickle& p) { p.op('N').op('(').op('0'); })},
        // Each call copies its arguments: a long tuple called again and again
        // would cost its length at every step.
        {"a call with more arguments than any constructor takes", stream([](Pickle& p) {
             p.global("numpy", "dtype").op('(');
             for (int i = 0; i < 6; ++i) p.op('N');
             p.op('t').op('R');
         })},
        // No pickler numbers its memo past the steps it has written; a table
        // keyed by such numbers could be filled with keys of one bucket.
        {"a memo index past the steps read", stream([](Pickle& p) { p.op('N').op('r').le(42043u * 7u, 4); })},
        {"a memo index just past the steps read", stream([](Pickle& p) { p.op('N').op('q').op(3); })},
    };
    for (const Case& c : cases) EXPECT_TRUE(left_to_python(outcome(c.data, c.limit, c.steps))) << c.name;
}

// Past the step allowance, and nested past the depth limit where that is the
// first fault the Python loader meets: it refuses these at the same point.
TEST(LoaderPickleReader, RefusesWhatThePythonLoaderRefusesAtTheSamePoint) {
    struct Case { const char* name; Bytes data; ld::Refusal why; std::uint64_t steps = 1 << 20; };
    const Bytes deep_list = stream([](Pickle& p) {
        for (int i = 0; i < 70; ++i) p.op(']');
        for (int i = 0; i < 69; ++i) p.op('a');
    });
    std::vector<Case> cases = {
        {"more steps than allowed", stream([](Pickle& p) { p.op(']'); }), ld::Refusal::steps, 2},
        // Counted before anything else is done with it, even where the Python loader would then fail.
        {"an opcode left to the Python loader past the steps allowed", stream([](Pickle& p) { p.op('N').op(0x8f); }),
         ld::Refusal::steps, 2},
        {"STOP past the steps allowed", stream([](Pickle& p) { p.op('N'); }), ld::Refusal::steps, 2},
        {"lists nested 70 deep", deep_list, ld::Refusal::too_deep},
        // Each head is checked before the segment above reaches it; the chain
        // counts in full all the same (freeing such a chain of object arrays
        // recursed once a level and crashed the process).
        {"lists nested 1000 deep in segments whose heads come first", segmented_lists(1000, 60), ld::Refusal::too_deep},
        // [t, [[...[t]...]]]: the type, checked at the top, is met again 64
        // levels down, where its description would lie a level past the limit.
        {"a data type met again past the limit", stream([](Pickle& p) {
             p.op(']').op('(').dtype("f8", "<").op(0x94);
             for (int i = 0; i < 63; ++i) p.op(']');
             p.op('h').op(0);
             for (int i = 0; i < 63; ++i) p.op('a');
             p.op('e');
         }), ld::Refusal::too_deep},
        // An array 64 levels down: its data type lies a level past the limit.
        {"a data type past the limit", stream([](Pickle& p) {
             for (int i = 0; i < 64; ++i) p.op(']');
             p.f8_array(kTwoDoubles, 2);
             for (int i = 0; i < 64; ++i) p.op('a');
         }), ld::Refusal::type_too_deep},
        // Mappings of one key each, all its text: no mapping repeats a key.
        {"mappings nested 70 deep, each of the same key", stream([](Pickle& p) {
             for (int i = 0; i < 70; ++i) p.op('}').text("k");
             p.op('N');
             for (int i = 0; i < 70; ++i) p.op('s');
         }), ld::Refusal::too_deep},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(outcome(c.data, 1 << 20, c.steps)), c.why) << c.name;
}

// A mapping keeps one entry per key in the Python loader, and its value alone
// is checked there: a value that the last one replaced is no fault.
TEST(LoaderPickleReader, NestingPastTheLimitInAReplacedValueIsLeftToThePythonLoader) {
    const auto deep = [](Pickle& p) {
        for (int i = 0; i < 70; ++i) p.op(']');
        for (int i = 0; i < 69; ++i) p.op('a');
    };
    const Bytes equal_texts = stream([&](Pickle& p) {
        p.op('}').op('(').text("k");
        deep(p);
        p.text("x").small(1).text("k").small(2).op('u');
    });
    const Bytes one_node = stream([&](Pickle& p) {
        p.op('}').op('(').text("k").op(0x94);
        deep(p);
        p.op('h').op(0).small(2).op('u');
    });
    const Bytes distinct = stream([&](Pickle& p) {
        p.op('}').op('(').text("k");
        deep(p);
        p.text("kk").small(2).op('u');
    });
    EXPECT_TRUE(left_to_python(outcome(equal_texts)));
    EXPECT_TRUE(left_to_python(outcome(one_node)));
    EXPECT_EQ(refusal(outcome(distinct)), ld::Refusal::too_deep);
}

TEST(LoaderPickleReader, NestingAndEmptyArraysAreReadUpToTheLimits) {
    // 64 levels below the outer list, however the chain is cut, and an empty
    // array of as many rows as the limit holds items: the Python loader takes both.
    for (const int segment : {1, 10, 64}) {
        EXPECT_TRUE(read(segmented_lists(64, segment))) << segment;
        EXPECT_EQ(refusal(outcome(segmented_lists(65, segment))), ld::Refusal::too_deep) << segment;
    }
    for (const std::string_view code : {"f8", "O8"}) {
        const auto tree = read(stream([&](Pickle& p) { p.empty_array(1u << 17, code); }));
        ASSERT_TRUE(tree) << code;
        EXPECT_EQ(tree->plans[0].shape, (std::vector<std::int64_t>{1 << 17, 0}));
    }
}

TEST(LoaderPickleReader, MemoIndicesBelowTheStepsReadAreKept) {
    Pickle p;  // [x, x] with x put at index 2, below the five steps read by then; index 1 never put
    p.proto(2).op(']').op('(').op('N').op('q').op(2).op('h').op(2).op('e').stop();
    const auto tree = read(p.b);
    ASSERT_TRUE(tree);
    const ld::Node& root = tree->nodes[tree->root];
    ASSERT_EQ(root.items.size(), 2u);
    EXPECT_EQ(root.items[0], root.items[1]);
    Pickle q;  // BINGET of the index never put
    q.proto(2).op(']').op('(').op('N').op('q').op(2).op('h').op(1).op('e').stop();
    EXPECT_FALSE(read(q.b));
}

TEST(LoaderPickleReader, RepeatedKeysAreLeftForTheBuilderToFind) {
    // Detecting them here would hash sender-chosen texts with a hash a sender
    // can aim; the mapping keeps both entries and is sized as if they were distinct.
    const Bytes data = stream([](Pickle& p) { p.op('}').op('(').text("k").small(1).text("k").small(2).op('u'); });
    const auto tree = read(data);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->nodes[tree->root].items.size(), 4u);
    EXPECT_EQ(tree->size, 2u * (1u + 8u + 16u));
}

TEST(LoaderPickleReader, ManyDistinctTypesAreEachKeptOnce) {
    Pickle p;
    p.proto(4).op(']').op('(');
    for (int n = 1; n <= 300; ++n) {
        std::string code = "S";
        code += std::to_string(n);  // not "S" + ...: GCC 12 warns falsely about that at -O3
        p.dtype(code, "|", n).dtype(code, "|", n);
    }
    p.op('e').stop();
    const auto tree = read(p.b);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->types.size(), 300u);
    const ld::Node& root = tree->nodes[tree->root];
    for (std::size_t i = 0; i < root.items.size(); ++i) {
        const ld::PlainType& t = tree->types[static_cast<std::size_t>(tree->nodes[root.items[i]].plan)];
        EXPECT_EQ(t, (ld::PlainType{'S', '|', static_cast<std::uint32_t>(i / 2 + 1)}));
    }
}

TEST(LoaderPickleReader, ByteStringsSpelledAsTextsAreCountedWithTheSteps) {
    // One 1000-character text made into bytes three times: 3 x 10 steps' worth
    // on top of the 25 opcodes, so 55 in all, where the Python loader draws the line too.
    const auto spelled = [](std::string_view encoding) {
        return stream([&](Pickle& p) {
            p.global("_codecs", "encode").op(0x94).op('X').le(1000, 4).raw(std::string(1000, 'a')).op(0x94);
            p.op(0x85).op(0x94).op(']');
            for (int i = 0; i < 2; ++i) p.op('h').op(0).op('h').op(2).op('R').op('a');
            p.op('h').op(0).op('h').op(1).text(encoding).op(0x86).op('R').op('a');
        });
    };
    EXPECT_TRUE(read(spelled("latin1"), 1 << 20, 55));
    EXPECT_EQ(refusal(outcome(spelled("latin1"), 1 << 20, 54)), ld::Refusal::steps);
    // The third call is step 23: with its text counted, 53 steps, one past the line here.
    EXPECT_EQ(refusal(outcome(spelled("latin1"), 1 << 20, 52)), ld::Refusal::spelled_bytes);
    // The Python loader counts the text before it looks at the encoding.
    EXPECT_TRUE(left_to_python(outcome(spelled("ascii"), 1 << 20, 53)));
    EXPECT_EQ(refusal(outcome(spelled("ascii"), 1 << 20, 52)), ld::Refusal::spelled_bytes);
}

TEST(LoaderPickleReader, OneByteAtomsShareTheirNodes) {
    // A one-byte opcode costs the Python reader one stack slot for these, so
    // a stream of a million of them must not cost a million nodes here.
    Pickle p;
    p.proto(4).op(']').op('(');
    for (int i = 0; i < 1000; ++i) p.op('N').op(0x88).op(0x89).op(')').small(i % 256);
    p.op('e').stop();
    const auto tree = read(p.b);
    ASSERT_TRUE(tree);
    EXPECT_LT(tree->nodes.size(), 270u);
    const ld::Node& root = tree->nodes[tree->root];
    ASSERT_EQ(root.items.size(), 5000u);
    EXPECT_EQ(tree->nodes[root.items[4999]].integer, 999 % 256);
    EXPECT_EQ(tree->nodes[root.items[3]].kind, ld::Kind::tuple);
    EXPECT_EQ(tree->size, 5000u * 8u + 4000u * 8u);  // 8 bytes a list slot, and 8 for each item but the empty tuples
}

TEST(LoaderPickleReader, LatinOneBytesOfProtocolTwo) {
    Pickle p;
    p.proto(2).global("_codecs", "encode").op('X').le(3, 4).raw("a\xC3\xBF").text("latin1").op(0x86).op('R').stop();
    const auto tree = read(p.b);
    ASSERT_TRUE(tree);
    const ld::Node& root = tree->nodes[tree->root];
    ASSERT_EQ(root.kind, ld::Kind::bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.text), root.length), std::string("a\xFF", 2));
}

// Random mutations of real streams: whatever comes in, the reader gives a
// tree whose every reference stays inside it, or gives up; never a crash
// (the sanitizer build runs this).
TEST(LoaderPickleReader, MutatedStreamsNeverBreakTheReader) {
    std::vector<Bytes> seeds;
    {
        Pickle p;  // one frame around the whole body, as the standard pickler writes small records
        p.op('}').op(0x94).op('(').text("image").op('}').op(0x94).text("Q1").op(']').op(0x94).op('(');
        p.f8_array(kTwoDoubles, 2).op(0x94).op('h').op(3).real(2.0).op('e').op('s').text("n").small(7).op('u').stop();
        Pickle framed;
        framed.proto(4).op(0x95).le(p.b.size(), 8);
        framed.b.insert(framed.b.end(), p.b.begin(), p.b.end());
        seeds.push_back(framed.b);
        Pickle q;
        q.proto(4).array_head().op('(').small(1).small(2).op(0x85).dtype("O8", "|").op(0x89).op(']').op('(');
        q.f8_array(kTwoDoubles, 2).text("x").op('e').op('t').op('b').stop();
        seeds.push_back(q.b);
        Pickle r;
        r.proto(5).global("numpy._core.numeric", "_frombuffer").op('(').op(0x96).le(16, 8).raw(kTwoDoubles);
        r.dtype("i4", ">").small(2).small(2).op(0x86).text("K").small(1).small(0).op(0x86).op('t').op('R').stop();
        seeds.push_back(r.b);
        Pickle s;
        s.proto(2).global("numpy._core.multiarray", "scalar").dtype("c16", "<").bytes(kTwoDoubles).op(0x86).op('R').stop();
        seeds.push_back(s.b);
    }
    for (const Bytes& seed : seeds) ASSERT_TRUE(read(seed)) << "seed " << (&seed - seeds.data());

    std::mt19937_64 rng(20261217);
    const unsigned char specials[] = {0, 1, 0x7F, 0x80, 0xFF, '(', '.', 'h', 0x94, 0x95, 'R', 'b', 't'};
    int handled = 0;
    for (int round = 0; round < 40000; ++round) {
        Bytes data = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = data.empty() ? 0 : rng() % data.size();
            switch (rng() % 5) {
                case 0: if (!data.empty()) data[at] ^= static_cast<unsigned char>(1u << (rng() % 8)); break;
                case 1: if (!data.empty()) data[at] = specials[rng() % std::size(specials)]; break;
                case 2: data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<unsigned char>(rng())); break;
                case 3: if (!data.empty()) data.erase(data.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: data.resize(at); break;
            }
        }
        const auto tree = read(data, 1 << 16, 1 << 12);
        if (!tree) continue;
        ++handled;
        ASSERT_LT(tree->root, tree->nodes.size());
        ASSERT_LE(tree->size, 1u << 16);
        for (const ld::Node& n : tree->nodes)
            for (std::uint32_t item : n.items) ASSERT_LT(item, tree->nodes.size());
        for (const ld::ArrayPlan& plan : tree->plans) {
            ASSERT_LT(plan.type, tree->types.size());
            if (plan.data == ld::kNoNode) continue;
            const bool inside = plan.bytes >= data.data() && plan.bytes + plan.nbytes <= data.data() + data.size();
            bool owned = false;
            for (const auto& o : tree->owned) owned = owned || (plan.bytes >= o.data() && plan.bytes + plan.nbytes <= o.data() + o.size());
            ASSERT_TRUE(inside || owned || plan.nbytes == 0);
        }
    }
    EXPECT_GT(handled, 100);  // mutations that keep a stream valid are read, not all given up
}

}  // namespace
