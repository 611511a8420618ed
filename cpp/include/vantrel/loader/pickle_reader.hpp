#pragma once
// A fast reader for pickled records: the common forms that NumPy and the
// standard pickler write for arrays, numbers, texts, lists, tuples and
// mappings, read without the Python interpreter into a plain tree.
//
// Wherever it meets anything it does not handle, or anything the restricted
// Python loader (vantrel/_loader.py) would refuse or fail on, the reader gives
// up and the caller hands the stream to that loader. So what it accepts is a
// strict subset of what that loader accepts, and for that subset the tree
// holds exactly the values, the sharing and the decoded sizes (shared
// references counted per use) that loader finds. One exception: a mapping
// with a repeated key keeps every entry here and is sized as if its keys were
// distinct; the caller, building it, finds the repeat and gives the stream up
// too (vantrel._core.loader does).
//
// It refuses a stream itself only where that loader is certain to refuse it
// at the same point, having read and checked the same values up to there:
// a step past the allowance, and nesting past the depth limit (see Refusal).
// Reading such a stream again in Python would cost as long as the fast
// reader's whole walk did, under the interpreter lock. The caller words the
// refusal with that loader's own message.
//
// What the reader holds stays within a small multiple of what the Python loader
// holds for the same stream: no hash table keyed by sender-chosen values, a copy per
// use of a shared value only where the decoded size counts that use, calls
// of at most five arguments, and the bytes calls make counted with the steps.
//
// Handled: binary opcodes of protocols 1 to 5 (frames, memo, marks), the
// global names the Python loader maps (NumPy's array, data type, scalar and
// buffer constructors, complex, OrderedDict, the two byte-string spellings of
// protocol 2), mappings with text keys, and data types of one plain kind
// (bool, integers, floats, complex, bytes, text, void, object). Structured,
// subarray and date/duration data types, protocol-0 text opcodes, sets,
// persistent ids, out-of-band buffers and non-text mapping keys are left to
// the Python loader.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::loader {

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr int kMaxDepth = 64;  // as the Python loader
inline constexpr int kMaxDims = 32;
inline constexpr std::uint64_t kStepCost = 100;  // bytes a pickle step is counted at

enum class Kind : std::uint8_t {
    none, boolean, integer, real, complex, text, bytes, bytearray,
    list, tuple, dict, ordered_dict,
    global,        // a constructor name; `integer` holds which (Global)
    dtype,         // numpy.dtype(args), state set by BUILD
    array,         // _reconstruct(ndarray, *args), state set by BUILD
    buffer_array,  // _frombuffer(*args)
    scalar,        // scalar(dtype, bytes)
};

enum class Global : std::uint8_t { ndarray, dtype, reconstruct, scalar, frombuffer, complex, bytes, ordered_dict, latin1 };

// A checked data type of one plain kind, in the Python loader's normal form:
// order is '|' for kinds b, S, V, O and one-byte items, else '<' or '>'.
struct PlainType {
    char kind = 0;   // one of "biufcSUVO"
    char order = 0;
    std::uint32_t size = 0;  // bytes per item
    bool operator==(const PlainType&) const = default;
};

// A checked array (or scalar): what the caller needs to build it.
struct ArrayPlan {
    std::uint32_t type = 0;  // index into Tree::types
    std::vector<std::int64_t> shape;
    std::uint64_t count = 0;
    char order = 'C';          // 'C', 'F', or 'K' with `axes`
    std::vector<std::int64_t> axes;
    std::uint32_t data = kNoNode;  // the bytes node (kNoNode for object arrays)
    const unsigned char* bytes = nullptr;
    std::size_t nbytes = 0;
    std::vector<std::uint32_t> items;  // object arrays: the items' nodes
};

struct Node {
    Kind kind = Kind::none;
    bool has_state = false;
    std::uint8_t mark = 0;    // check pass: 0 unseen, 1 being checked, 2 checked
    std::uint8_t height = 0;  // once checked: how many levels below it its deepest part lies
    std::uint32_t state = kNoNode;
    std::int64_t integer = 0;  // boolean, integer, global
    double real = 0.0, imag = 0.0;
    const unsigned char* text = nullptr;  // text (UTF-8), bytes, bytearray
    std::size_t length = 0;               // in bytes
    std::size_t chars = 0;                // text: code points
    std::vector<std::uint32_t> items;     // list/tuple items; dict keys and values alternating; call arguments
    std::uint64_t size = 0;               // decoded size, once checked
    std::int32_t plan = -1;               // dtype: index into types; array, buffer_array, scalar: into plans
};

struct Tree {
    // Grown in blocks: a vector would copy every node at each doubling and
    // hold one and a half times the tree at that moment.
    std::deque<Node> nodes;
    std::uint32_t root = kNoNode;
    std::uint64_t size = 0;  // decoded size of the record, shared references counted per use
    std::size_t end = 0;     // where a reader of the stream stands after it: past STOP, or past its frame
    std::vector<PlainType> types;
    std::vector<ArrayPlan> plans;
    std::deque<std::vector<unsigned char>> owned;  // bytes the stream spells as latin-1 text
};

struct Limits {
    std::uint64_t decoded_bytes = 1ull << 30;  // the decoded-size limit
    // Pickle steps allowed; the bytes a call makes from a text count as
    // kStepCost bytes a step, as the Python loader counts them.
    std::uint64_t steps = (1ull << 30) / kStepCost;
    std::uint64_t nodes = 1ull << 20;  // the tree's own bound (about 100 bytes a node); past it the Python loader reads the stream
};

// Why the Python loader refuses a stream, where the reader is certain it does.
enum class Refusal : std::uint8_t {
    steps,          // an opcode past the step allowance
    spelled_bytes,  // the byte strings a call makes from texts, counted with the steps, past it
    too_deep,       // a value nested past kMaxDepth, the first fault the Python loader meets
    type_too_deep,  // a data type nested past kMaxDepth, likewise
};

// The record's tree, a refusal, or std::monostate: left to the Python loader.
using Read = std::variant<std::monostate, Tree, Refusal>;

// Reads and checks the pickle stream at the start of `data` (bytes after its
// STOP are ignored). Never throws on content. The tree points into `data`,
// which must outlive it.
Read read_record(std::span<const unsigned char> data, const Limits& limits);

}  // namespace vantrel::loader
