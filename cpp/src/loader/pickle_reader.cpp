#include "vantrel/loader/pickle_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace vantrel::loader {
namespace {

using u8 = unsigned char;

// Thrown inside the reader only: the stream is left to the Python loader.
struct GiveUp {};

[[noreturn]] void give_up() { throw GiveUp{}; }

// Thrown inside the reader only: the Python loader refuses the stream, for this reason.
struct Refuse {
    Refusal why;
};

[[noreturn]] void refuse(Refusal why) { throw Refuse{why}; }

// Every opcode of protocols 0 to 5. The Python loader counts each as a step
// before anything else it does with it; any other byte it fails on uncounted.
bool is_opcode(u8 op) {
    constexpr std::string_view kBelow0x80 = "().012BCFGIJKLMNPQRSTUVX]abcdeghijlopqrstu}";
    return (op >= 0x80 && op <= 0x98) || kBelow0x80.find(static_cast<char>(op)) != std::string_view::npos;
}

// Dimensions the Python loader accepts, and the item counts kept here, stay below this.
constexpr std::int64_t kDimBound = std::int64_t{1} << 62;
constexpr std::uint64_t kMaxItemSize = (std::uint64_t{1} << 31) - 1;  // NumPy 1.x keeps item sizes in a C int
constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
constexpr std::size_t kMaxCallArgs = 5;  // the most any allowed constructor takes (_frombuffer)

std::uint64_t little(const u8* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Code points of strict UTF-8 text (no surrogates, no overlong forms);
// false where Python's decoder would need its surrogate pass or fail.
bool utf8_chars(const u8* p, std::size_t n, std::size_t& chars) {
    std::size_t i = 0, c = 0;
    while (i < n) {
        const u8 b = p[i];
        if (b < 0x80) {
            ++i;
            ++c;
            continue;
        }
        int extra;
        u8 lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= static_cast<std::size_t>(extra)) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (int k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += static_cast<std::size_t>(extra) + 1;
        ++c;
    }
    chars = c;
    return true;
}

std::string_view view(const Node& n) { return {reinterpret_cast<const char*>(n.text), n.length}; }

struct GlobalName {
    std::string_view module, name;
    Global which;
};

constexpr GlobalName kGlobals[] = {
    {"numpy", "ndarray", Global::ndarray},
    {"numpy", "dtype", Global::dtype},
    {"numpy.core.multiarray", "_reconstruct", Global::reconstruct},
    {"numpy._core.multiarray", "_reconstruct", Global::reconstruct},
    {"numpy.core.multiarray", "scalar", Global::scalar},
    {"numpy._core.multiarray", "scalar", Global::scalar},
    {"numpy.core.numeric", "_frombuffer", Global::frombuffer},
    {"numpy._core.numeric", "_frombuffer", Global::frombuffer},
    {"builtins", "complex", Global::complex},
    {"__builtin__", "complex", Global::complex},
    {"builtins", "bytes", Global::bytes},
    {"__builtin__", "bytes", Global::bytes},
    {"collections", "OrderedDict", Global::ordered_dict},
    {"_codecs", "encode", Global::latin1},
};

std::array<std::uint32_t, 260> make_atoms() {
    std::array<std::uint32_t, 260> atoms;
    atoms.fill(kNoNode);
    return atoms;
}

class Reader {
public:
    Reader(std::span<const u8> data, const Limits& limits, Tree& tree)
        : base_(data.data()), end_(data.size()), limits_(limits), tree_(tree) {}

    void run() {
        for (;;) {
            const u8 op = *read(1);
            if (++steps_ + charged_ > limits_.steps) {
                // Every step before this one was read here, so the Python
                // loader took it too and refuses this one as it counts it.
                if (is_opcode(op)) refuse(Refusal::steps);
                give_up();
            }
            if (op == '.') {
                tree_.root = pop();
                // The pure-Python unpickler has read a whole frame from the stream.
                tree_.end = in_frame_ ? frame_end_ : pos_;
                return;
            }
            step(op);
        }
    }

private:
    // Reads as the pure-Python unpickler does: inside a frame a read may not
    // cross its end, and a read at its very end leaves it.
    const u8* read(std::size_t n) {
        if (in_frame_) {
            const std::size_t avail = frame_end_ - pos_;
            if (avail == 0 && n != 0) {
                in_frame_ = false;
            } else {
                if (avail < n) give_up();
                const u8* p = base_ + pos_;
                pos_ += n;
                return p;
            }
        }
        if (end_ - pos_ < n) give_up();  // a short read ends the stream before its STOP
        const u8* p = base_ + pos_;
        pos_ += n;
        return p;
    }

    std::string_view readline() {
        std::size_t stop = end_;
        if (in_frame_) {
            if (pos_ == frame_end_)
                in_frame_ = false;
            else
                stop = frame_end_;
        }
        const void* nl = std::memchr(base_ + pos_, '\n', stop - pos_);
        if (nl == nullptr) give_up();
        const std::size_t len = static_cast<std::size_t>(static_cast<const u8*>(nl) - (base_ + pos_));
        std::string_view line(reinterpret_cast<const char*>(base_ + pos_), len);
        pos_ += len + 1;
        return line;
    }

    std::uint32_t add(Node&& node) {
        if (tree_.nodes.size() >= limits_.nodes) give_up();
        tree_.nodes.push_back(std::move(node));
        return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
    }

    void push(std::uint32_t id) { stack_.push_back(id); }
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }

    std::uint32_t pop() {
        if (stack_.size() <= floor()) give_up();
        const std::uint32_t id = stack_.back();
        stack_.pop_back();
        return id;
    }

    std::uint32_t& top() {
        if (stack_.size() <= floor()) give_up();
        return stack_.back();
    }

    std::vector<std::uint32_t> pop_mark() {
        if (marks_.empty()) give_up();
        const std::size_t at = marks_.back();
        marks_.pop_back();
        std::vector<std::uint32_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
        stack_.resize(at);
        return items;
    }

    Node& node(std::uint32_t id) { return tree_.nodes[id]; }

    // None, the booleans, integers 0 to 255 and the empty tuple are one node
    // each however often they appear: a one-byte opcode costs the Python
    // reader one stack slot for these (its own objects are shared), and a node
    // each would be some ten times that.
    void push_atom(Kind kind, std::int64_t integer = 0) {
        std::size_t slot;
        switch (kind) {
            case Kind::none: slot = 256; break;
            case Kind::boolean: slot = 257 + static_cast<std::size_t>(integer); break;
            case Kind::tuple: slot = 259; break;
            default: slot = static_cast<std::size_t>(integer); break;  // an integer 0 to 255
        }
        if (atoms_[slot] == kNoNode) {
            Node n;
            n.kind = kind;
            n.integer = integer;
            atoms_[slot] = add(std::move(n));
        }
        push(atoms_[slot]);
    }

    void push_scalar(Kind kind, std::int64_t integer = 0, double real = 0.0) {
        Node n;
        n.kind = kind;
        n.integer = integer;
        n.real = real;
        push(add(std::move(n)));
    }

    void push_bytes(Kind kind, std::size_t length) {
        Node n;
        n.kind = kind;
        n.text = read(length);
        n.length = length;
        push(add(std::move(n)));
    }

    void push_text(std::size_t length) {
        Node n;
        n.kind = Kind::text;
        n.text = read(length);
        n.length = length;
        if (!utf8_chars(n.text, length, n.chars)) give_up();
        push(add(std::move(n)));
    }

    // Protocol-2 text of byte strings: read as ASCII by the Python loader.
    void push_ascii(std::size_t length) {
        Node n;
        n.kind = Kind::text;
        n.text = read(length);
        n.length = n.chars = length;
        for (std::size_t i = 0; i < length; ++i)
            if (n.text[i] >= 0x80) give_up();
        push(add(std::move(n)));
    }

    std::uint32_t container(Kind kind, std::vector<std::uint32_t> items = {}) {
        Node n;
        n.kind = kind;
        n.items = std::move(items);
        return add(std::move(n));
    }

    void put_items(std::uint32_t target, const std::vector<std::uint32_t>& items) {
        Node& t = node(target);
        if (t.kind != Kind::dict && t.kind != Kind::ordered_dict) give_up();
        if (items.size() % 2 != 0) give_up();
        // Other keys go through the Python loader's hash and nesting rules.
        for (std::size_t i = 0; i < items.size(); i += 2)
            if (node(items[i]).kind != Kind::text) give_up();
        t.items.insert(t.items.end(), items.begin(), items.end());
    }

    void global(std::string_view module, std::string_view name) {
        for (const GlobalName& g : kGlobals) {
            if (g.module == module && g.name == name) {
                push_scalar(Kind::global, static_cast<std::int64_t>(g.which));
                return;
            }
        }
        give_up();
    }

    bool is_number(std::uint32_t id) {
        const Kind k = node(id).kind;
        return k == Kind::integer || k == Kind::real;
    }

    void reduce() {
        const std::uint32_t args_id = pop();
        const std::uint32_t func_id = top();
        if (node(args_id).kind != Kind::tuple || node(func_id).kind != Kind::global) give_up();
        // Each call keeps its own copy of the arguments: one long tuple called
        // again and again would cost its length in memory at every step.
        if (node(args_id).items.size() > kMaxCallArgs) give_up();
        const std::vector<std::uint32_t> args = node(args_id).items;
        Node out;
        switch (static_cast<Global>(node(func_id).integer)) {
            case Global::dtype:
                out.kind = Kind::dtype;
                out.items = args;
                break;
            case Global::reconstruct:
                if (args.empty() || node(args[0]).kind != Kind::global ||
                    static_cast<Global>(node(args[0]).integer) != Global::ndarray)
                    give_up();
                out.kind = Kind::array;
                out.items.assign(args.begin() + 1, args.end());
                break;
            case Global::scalar:
                out.kind = Kind::scalar;
                out.items = args;
                break;
            case Global::frombuffer:
                out.kind = Kind::buffer_array;
                out.items = args;
                break;
            case Global::complex: {
                if (args.size() > 2) give_up();
                double parts[2] = {0.0, 0.0};
                for (std::size_t i = 0; i < args.size(); ++i) {
                    if (!is_number(args[i])) give_up();
                    const Node& a = node(args[i]);
                    parts[i] = a.kind == Kind::integer ? static_cast<double>(a.integer) : a.real;
                }
                out.kind = Kind::complex;
                out.real = parts[0];
                out.imag = parts[1];
                break;
            }
            case Global::bytes:
                if (!args.empty()) give_up();
                out.kind = Kind::bytes;
                break;
            case Global::ordered_dict:
                if (!args.empty()) give_up();
                out.kind = Kind::ordered_dict;
                break;
            case Global::latin1: {
                // A new byte string at every call, however often the stream repeats
                // one text: counted with the steps, as the Python loader counts it,
                // before it looks at the other arguments.
                if (!args.empty() && node(args[0]).kind == Kind::text) {
                    charged_ += node(args[0]).chars / kStepCost;
                    if (steps_ + charged_ > limits_.steps) refuse(Refusal::spelled_bytes);
                }
                if (args.empty() || args.size() > 2 || node(args[0]).kind != Kind::text) give_up();
                if (args.size() == 2) {
                    const Node& enc = node(args[1]);
                    if (enc.kind != Kind::text || (view(enc) != "latin1" && view(enc) != "latin-1")) give_up();
                }
                const Node& text = node(args[0]);
                std::vector<u8>& bytes = tree_.owned.emplace_back();
                bytes.reserve(text.chars);
                for (std::size_t i = 0; i < text.length;) {
                    const u8 b = text.text[i];
                    if (b < 0x80) {
                        bytes.push_back(b);
                        i += 1;
                    } else if (b == 0xC2 || b == 0xC3) {  // U+0080 to U+00FF
                        bytes.push_back(static_cast<u8>(((b & 0x1F) << 6) | (text.text[i + 1] & 0x3F)));
                        i += 2;
                    } else {
                        give_up();  // beyond latin-1: the encoder fails
                    }
                }
                out.kind = Kind::bytes;
                out.text = bytes.data();
                out.length = bytes.size();
                break;
            }
            default:
                give_up();
        }
        const std::uint32_t id = add(std::move(out));
        top() = id;
    }

    void build() {
        const std::uint32_t state = pop();
        Node& target = node(top());
        if ((target.kind != Kind::dtype && target.kind != Kind::array) || target.has_state) give_up();
        target.state = state;
        target.has_state = true;
    }

    // The memo is a plain vector: a pickler numbers its entries 0, 1, 2, ...,
    // so an index is below the number of steps read so far, and a hash table
    // keyed by sender-chosen numbers could be filled with keys of one bucket.
    void memo_put(std::uint64_t index) {
        const std::uint32_t value = top();
        if (index >= steps_) give_up();
        if (index >= memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1, kNoNode);
        if (memo_[index] == kNoNode) ++memo_count_;
        memo_[index] = value;
    }

    void memo_get(std::uint64_t index) {
        if (index >= memo_.size() || memo_[index] == kNoNode) give_up();
        push(memo_[index]);
    }

    void step(u8 op) {
        switch (op) {
            case 0x80: {  // PROTO
                if (*read(1) > 5) give_up();
                break;
            }
            case 0x95: {  // FRAME
                const std::uint64_t size = little(read(8), 8);
                if (size > static_cast<std::uint64_t>(INT64_MAX)) give_up();
                if (in_frame_ && pos_ < frame_end_) give_up();  // a new frame before the end of the current one
                in_frame_ = true;
                frame_end_ = pos_ + static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - pos_));
                break;
            }
            case '(':
                marks_.push_back(stack_.size());
                break;
            case '0':
                pop();
                break;
            case '1':
                pop_mark();
                break;
            case '2': {
                const std::uint32_t id = top();
                push(id);
                break;
            }
            case 'N':
                push_atom(Kind::none);
                break;
            case 0x88:
                push_atom(Kind::boolean, 1);
                break;
            case 0x89:
                push_atom(Kind::boolean, 0);
                break;
            case 'J': {
                const auto v = static_cast<std::uint32_t>(little(read(4), 4));
                push_scalar(Kind::integer, static_cast<std::int32_t>(v));
                break;
            }
            case 'K':
                push_atom(Kind::integer, *read(1));
                break;
            case 'M':
                push_scalar(Kind::integer, static_cast<std::int64_t>(little(read(2), 2)));
                break;
            case 0x8a: {  // LONG1
                const std::size_t n = *read(1);
                if (n > 8) give_up();
                const u8* p = read(n);
                std::uint64_t v = little(p, static_cast<int>(n));
                if (n > 0 && n < 8 && (p[n - 1] & 0x80)) v |= ~std::uint64_t{0} << (8 * n);  // sign
                push_scalar(Kind::integer, static_cast<std::int64_t>(v));
                break;
            }
            case 'G': {
                const u8* p = read(8);
                std::uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
                push_scalar(Kind::real, 0, std::bit_cast<double>(bits));
                break;
            }
            case 'X':
                push_text(static_cast<std::size_t>(little(read(4), 4)));
                break;
            case 0x8c:
                push_text(*read(1));
                break;
            case 0x8d: {
                const std::uint64_t n = little(read(8), 8);
                if (n > end_) give_up();
                push_text(static_cast<std::size_t>(n));
                break;
            }
            case 'U':
                push_ascii(*read(1));
                break;
            case 'T': {
                const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(little(read(4), 4)));
                if (n < 0) give_up();
                push_ascii(static_cast<std::size_t>(n));
                break;
            }
            case 'B':
                push_bytes(Kind::bytes, static_cast<std::size_t>(little(read(4), 4)));
                break;
            case 'C':
                push_bytes(Kind::bytes, *read(1));
                break;
            case 0x8e:
            case 0x96: {  // BINBYTES8, BYTEARRAY8
                const std::uint64_t n = little(read(8), 8);
                if (n > end_) give_up();
                push_bytes(op == 0x8e ? Kind::bytes : Kind::bytearray, static_cast<std::size_t>(n));
                break;
            }
            case ')':
                push_atom(Kind::tuple);  // immutable: one node serves every use
                break;
            case ']':
                push(container(Kind::list));
                break;
            case '}':
                push(container(Kind::dict));
                break;
            case 0x85: {
                const std::uint32_t a = top();
                top() = container(Kind::tuple, {a});
                break;
            }
            case 0x86: {
                const std::uint32_t b = pop();
                const std::uint32_t a = top();
                top() = container(Kind::tuple, {a, b});
                break;
            }
            case 0x87: {
                const std::uint32_t c = pop();
                const std::uint32_t b = pop();
                const std::uint32_t a = top();
                top() = container(Kind::tuple, {a, b, c});
                break;
            }
            case 't': {
                auto items = pop_mark();
                push(container(Kind::tuple, std::move(items)));
                break;
            }
            case 'l': {
                auto items = pop_mark();
                push(container(Kind::list, std::move(items)));
                break;
            }
            case 'd': {
                auto items = pop_mark();
                const std::uint32_t id = container(Kind::dict);
                push(id);
                put_items(id, items);
                break;
            }
            case 'a': {
                const std::uint32_t value = pop();
                Node& target = node(top());
                if (target.kind != Kind::list) give_up();
                target.items.push_back(value);
                break;
            }
            case 'e': {
                const auto items = pop_mark();
                Node& target = node(top());
                if (target.kind != Kind::list) give_up();
                target.items.insert(target.items.end(), items.begin(), items.end());
                break;
            }
            case 's': {
                const std::uint32_t value = pop();
                const std::uint32_t key = pop();
                put_items(top(), {key, value});
                break;
            }
            case 'u': {
                const auto items = pop_mark();
                put_items(top(), items);
                break;
            }
            case 'c': {
                const std::string_view module = readline();
                const std::string_view name = readline();
                global(module, name);
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                const std::uint32_t name = pop();
                const std::uint32_t module = pop();
                if (node(name).kind != Kind::text || node(module).kind != Kind::text) give_up();
                global(view(node(module)), view(node(name)));
                break;
            }
            case 'R':
                reduce();
                break;
            case 'b':
                build();
                break;
            case 'q':
                memo_put(*read(1));
                break;
            case 'r':
                memo_put(little(read(4), 4));
                break;
            case 0x94:  // MEMOIZE: the next index is the number of entries, as in the Python reader
                memo_put(memo_count_);
                break;
            case 'h':
                memo_get(*read(1));
                break;
            case 'j':
                memo_get(little(read(4), 4));
                break;
            default:
                give_up();  // text opcodes, sets, object construction, extensions, buffers
        }
    }

    const u8* base_;
    std::size_t end_;
    std::size_t pos_ = 0;
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;
    const Limits& limits_;
    Tree& tree_;
    std::uint64_t steps_ = 0;    // opcodes read
    std::uint64_t charged_ = 0;  // steps' worth of bytes made by calls (a text spelled as bytes)
    std::vector<std::uint32_t> stack_;
    std::vector<std::size_t> marks_;
    std::array<std::uint32_t, 260> atoms_ = make_atoms();  // see push_atom
    std::vector<std::uint32_t> memo_;  // kNoNode where nothing was put
    std::uint64_t memo_count_ = 0;
};

// The Python loader's second step over the tree: nesting, self-containment,
// data types, array layouts and the decoded size, in the same order. So where
// nesting past the limit is the first fault met here, it is the first that
// loader meets too, and the stream is refused (the caller makes sure that no
// mapping repeats a key, where the trees would differ).
//
// Nesting counts in full through values met again: each checked node keeps
// its height, so a chain cut into pieces checked one by one is held to the
// depth limit as a whole, as the Python loader holds it.
class Checker {
public:
    Checker(Tree& tree, const Limits& limits) : tree_(tree), limit_(limits.decoded_bytes) {}

    void run() { tree_.size = value(tree_.root, 0); }

private:
    Node& node(std::uint32_t id) { return tree_.nodes[id]; }

    void add(std::uint64_t& total, std::uint64_t size) const {
        total += size;
        if (total > limit_) give_up();
    }

    void met_again(int depth, int height, Refusal too_deep) {
        if (depth + height > kMaxDepth) refuse(too_deep);
        deepest_ = std::max(deepest_, depth + height);
    }

    std::uint64_t value(std::uint32_t id, int depth) {
        Node& n = node(id);
        switch (n.kind) {
            case Kind::none:
            case Kind::boolean:
            case Kind::real:
            case Kind::complex:
            case Kind::integer:  // at most 8 bytes here
                return 8;
            case Kind::text:
                return n.chars;
            case Kind::bytes:
            case Kind::bytearray:
                return n.length;
            default:
                break;
        }
        if (n.mark == 2) {
            met_again(depth, n.height, Refusal::too_deep);
            return n.size;
        }
        if (n.mark == 1) give_up();  // a record that contains itself
        if (depth > kMaxDepth) refuse(Refusal::too_deep);
        n.mark = 1;
        const int outer = std::exchange(deepest_, depth);
        const std::uint64_t size = build(id, depth + 1);
        Node& done = node(id);
        if (size > limit_) give_up();
        done.mark = 2;
        done.size = size;
        done.height = static_cast<std::uint8_t>(deepest_ - depth);
        deepest_ = std::max(outer, deepest_);
        return size;
    }

    std::uint64_t build(std::uint32_t id, int depth) {
        const Kind kind = node(id).kind;
        switch (kind) {
            case Kind::list:
            case Kind::tuple: {
                std::uint64_t total = 0;
                const std::size_t n = node(id).items.size();
                for (std::size_t i = 0; i < n; ++i) add(total, value(node(id).items[i], depth));
                add(total, 8 * static_cast<std::uint64_t>(n));
                return total;
            }
            case Kind::dict:
            case Kind::ordered_dict: {
                // Keys are counted as if all distinct: a repeated key (which the
                // Python loader sizes once) only makes this count larger, and the
                // builder gives the record up when it finds one, through Python's
                // own string hash, which a sender cannot aim.
                const std::size_t n = node(id).items.size() / 2;
                std::uint64_t total = 0;
                for (std::size_t i = 0; i < n; ++i) add(total, value(node(id).items[2 * i], depth));
                for (std::size_t i = 0; i < n; ++i) add(total, value(node(id).items[2 * i + 1], depth));
                add(total, 16 * static_cast<std::uint64_t>(n));
                return total;
            }
            case Kind::dtype:
                desc(id, depth);
                return 8;
            case Kind::array:
                return array(id, depth);
            case Kind::buffer_array:
                return buffer_array(id, depth);
            case Kind::scalar:
                return scalar(id, depth);
            default:
                give_up();  // constructor names as values
        }
    }

    bool is_int(std::uint32_t id) { return node(id).kind == Kind::integer; }
    bool is_flag(std::uint32_t id) {  // 0 or 1, as a bool or an int
        const Node& n = node(id);
        return (n.kind == Kind::integer || n.kind == Kind::boolean) && (n.integer == 0 || n.integer == 1);
    }
    bool is_text(std::uint32_t id, std::string_view text) {
        return node(id).kind == Kind::text && view(node(id)) == text;
    }

    const PlainType& desc(std::uint32_t id, int depth) {
        Node& n = node(id);
        if (n.kind != Kind::dtype) give_up();
        met_again(depth, 0, Refusal::type_too_deep);  // a plain type has nothing below it
        if (n.plan >= 0) return tree_.types[static_cast<std::size_t>(n.plan)];
        const std::vector<std::uint32_t> args = n.items;
        if (args.empty() || args.size() > 3 || node(args[0]).kind != Kind::text) give_up();
        for (std::size_t i = 1; i < args.size(); ++i)
            if (!is_flag(args[i])) give_up();
        const std::string_view code = view(node(args[0]));
        if (code.empty() || code.size() > 11) give_up();
        const char kind = code[0];
        if (std::string_view("biufcSUVO").find(kind) == std::string_view::npos) give_up();
        std::int64_t digits = -1;
        if (code.size() > 1) {
            digits = 0;
            for (char ch : code.substr(1)) {
                if (ch < '0' || ch > '9') give_up();
                digits = digits * 10 + (ch - '0');
            }
        }
        std::string_view order = "|";
        std::int64_t elsize = -1;
        if (n.has_state) {
            const Node& state = node(n.state);
            if (state.kind != Kind::tuple || (state.items.size() != 8 && state.items.size() != 9)) give_up();
            const std::vector<std::uint32_t>& s = state.items;
            if (!is_int(s[0]) || (node(s[0]).integer != 3 && node(s[0]).integer != 4)) give_up();
            if (node(s[1]).kind != Kind::text || !is_int(s[5])) give_up();
            // Fields and subarrays are the Python loader's to check.
            if (node(s[2]).kind != Kind::none || node(s[3]).kind != Kind::none || node(s[4]).kind != Kind::none)
                give_up();
            order = view(node(s[1]));
            elsize = node(s[5]).integer;
        }
        std::int64_t size;
        if (kind == 'S' || kind == 'U' || kind == 'V') {
            size = elsize;
            if (size != digits * (kind == 'U' ? 4 : 1)) give_up();
        } else {
            size = kind == 'O' ? 8 : digits;
            if (elsize != -1 && elsize != size) give_up();
        }
        if (order != "<" && order != ">" && order != "|" && order != "=") give_up();
        bool ok;
        switch (kind) {
            case 'b': ok = size == 1; break;
            case 'i':
            case 'u': ok = size == 1 || size == 2 || size == 4 || size == 8; break;
            case 'f': ok = size == 2 || size == 4 || size == 8; break;  // long double: the Python loader's
            case 'c': ok = size == 8 || size == 16; break;
            case 'S':
            case 'V': ok = size > 0 && static_cast<std::uint64_t>(size) <= kMaxItemSize; break;
            case 'U': ok = size > 0 && static_cast<std::uint64_t>(size) <= kMaxItemSize && size % 4 == 0; break;
            default: ok = size == 8; break;  // 'O'
        }
        if (!ok) give_up();
        PlainType type;
        type.kind = kind;
        type.size = static_cast<std::uint32_t>(size);
        if (std::string_view("bSVO").find(kind) != std::string_view::npos || size == 1)
            type.order = '|';
        else if (order == "|" || order == "=")
            type.order = kNative;
        else
            type.order = order[0];
        // One entry per distinct type; a stream can hold many distinct ones (S1, S2, ...).
        const auto [found, added] = type_index_.try_emplace(std::tuple(type.kind, type.order, type.size),
                                                            static_cast<std::int32_t>(tree_.types.size()));
        if (added) tree_.types.push_back(type);
        node(id).plan = found->second;
        return tree_.types[static_cast<std::size_t>(found->second)];
    }

    // A shape the Python loader accepts, and its item count (at most 2**62).
    std::vector<std::int64_t> shape(std::uint32_t id, std::uint64_t& count) {
        const Node& n = node(id);
        if (n.kind != Kind::tuple || n.items.size() > static_cast<std::size_t>(kMaxDims)) give_up();
        std::vector<std::int64_t> dims;
        for (std::uint32_t d : n.items) {
            if (!is_int(d)) give_up();
            const std::int64_t v = node(d).integer;
            if (v < 0 || v >= kDimBound) give_up();
            dims.push_back(v);
        }
        count = 1;
        if (std::find(dims.begin(), dims.end(), 0) != dims.end()) {
            count = 0;
        } else {
            for (std::int64_t v : dims) {  // kept at most 2**62, never wrapping
                if (count > static_cast<std::uint64_t>(kDimBound) / static_cast<std::uint64_t>(v)) give_up();
                count *= static_cast<std::uint64_t>(v);
            }
        }
        return dims;
    }

    // No dimension longer than the decoded-size limit could hold items of the
    // type, empty arrays included: code that walks one dimension would walk it whole.
    void dims_fit(const std::vector<std::int64_t>& dims, std::uint32_t item) const {
        const std::uint64_t most = limit_ / std::max<std::uint64_t>(item, 1);
        for (const std::int64_t d : dims)
            if (static_cast<std::uint64_t>(d) > most) give_up();
    }

    // Plain items from exactly the bytes they need, checked as the Python loader checks them.
    void flat(ArrayPlan& plan, std::uint32_t data, const PlainType& type) {
        const Node& raw = node(data);
        if (raw.kind != Kind::bytes && raw.kind != Kind::bytearray) give_up();
        // count < 2**62 and size < 2**31: compare without forming a product that could wrap
        if (type.size == 0 || plan.count > limit_ / type.size) give_up();
        const std::uint64_t needed = plan.count * type.size;
        if (needed != raw.length || needed > limit_) give_up();
        plan.data = data;
        plan.bytes = raw.text;
        plan.nbytes = raw.length;
        if (type.kind == 'U') {  // every code unit a Unicode character
            for (std::size_t i = 0; i < raw.length; i += 4) {
                const u8* p = raw.text + i;
                const std::uint32_t unit = type.order == '<'
                    ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24
                    : std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24;
                if (unit > 0x10FFFF) give_up();
            }
        }
    }

    std::uint64_t keep(std::uint32_t id, ArrayPlan&& plan) {
        node(id).plan = static_cast<std::int32_t>(tree_.plans.size());
        const std::uint64_t size = plan.items.empty() && plan.data != kNoNode ? plan.nbytes : 0;
        tree_.plans.push_back(std::move(plan));
        return size;
    }

    std::uint64_t array(std::uint32_t id, int depth) {
        if (!node(id).has_state) give_up();
        const Node& state_node = node(node(id).state);
        if (state_node.kind != Kind::tuple) give_up();
        std::vector<std::uint32_t> state = state_node.items;
        if (state.size() == 5) {
            if (!is_int(state[0]) || (node(state[0]).integer != 0 && node(state[0]).integer != 1)) give_up();
            state.erase(state.begin());
        }
        if (state.size() != 4) give_up();
        ArrayPlan plan;
        plan.shape = shape(state[0], plan.count);
        if (!is_flag(state[2])) give_up();
        plan.order = node(state[2]).integer ? 'F' : 'C';
        const PlainType type = desc(state[1], depth);
        plan.type = static_cast<std::uint32_t>(node(state[1]).plan);
        dims_fit(plan.shape, type.size);
        if (type.kind == 'O') {
            const Node& list = node(state[3]);
            if (list.kind != Kind::list || list.items.size() != plan.count) give_up();
            if (8 * plan.count > limit_) give_up();
            plan.items = list.items;
            std::uint64_t total = 0;
            for (std::uint32_t item : plan.items) add(total, value(item, depth));
            add(total, 8 * plan.count);
            keep(id, std::move(plan));
            return total;
        }
        flat(plan, state[3], type);
        return keep(id, std::move(plan));
    }

    std::uint64_t buffer_array(std::uint32_t id, int depth) {
        const std::vector<std::uint32_t> args = node(id).items;
        if (args.size() != 4 && args.size() != 5) give_up();
        ArrayPlan plan;
        plan.shape = shape(args[2], plan.count);
        if (is_text(args[3], "C"))
            plan.order = 'C';
        else if (is_text(args[3], "F"))
            plan.order = 'F';
        else if (is_text(args[3], "K"))
            plan.order = 'K';
        else
            give_up();
        if (args.size() == 5 && node(args[4]).kind != Kind::none) {
            const Node& axes = node(args[4]);
            if (axes.kind != Kind::tuple || axes.items.size() != plan.shape.size()) give_up();
            std::vector<bool> seen(plan.shape.size(), false);
            for (std::uint32_t a : axes.items) {
                if (!is_int(a)) give_up();
                const std::int64_t v = node(a).integer;
                if (v < 0 || static_cast<std::size_t>(v) >= seen.size() || seen[static_cast<std::size_t>(v)]) give_up();
                seen[static_cast<std::size_t>(v)] = true;
                plan.axes.push_back(v);
            }
            if (plan.order != 'K') plan.axes.clear();  // NumPy reads the axis order with 'K' only
        }
        if (plan.order == 'K' && plan.axes.empty()) plan.order = 'C';
        const PlainType type = desc(args[1], depth);
        plan.type = static_cast<std::uint32_t>(node(args[1]).plan);
        if (type.kind == 'O') give_up();
        dims_fit(plan.shape, type.size);
        flat(plan, args[0], type);
        return keep(id, std::move(plan));
    }

    std::uint64_t scalar(std::uint32_t id, int depth) {
        const std::vector<std::uint32_t> args = node(id).items;
        if (args.size() != 2) give_up();
        const PlainType type = desc(args[0], depth);
        if (type.kind == 'O') give_up();
        ArrayPlan plan;
        plan.type = static_cast<std::uint32_t>(node(args[0]).plan);
        plan.count = 1;
        flat(plan, args[1], type);
        return keep(id, std::move(plan));
    }

    Tree& tree_;
    std::uint64_t limit_;
    int deepest_ = 0;  // the deepest level reached so far inside the node being checked
    std::map<std::tuple<char, char, std::uint32_t>, std::int32_t> type_index_;
};

// Whether some mapping holds a key twice: the Python loader's mapping keeps
// one entry for it, whose value alone it checks, where the checker walks them all.
//
// Texts are compared, never hashed (a sender could aim a hash). Each key node
// gets the rank of its text among all keys' texts, so each mapping compares
// numbers: distinct text nodes hold disjoint bytes of the stream, which
// bounds the sort, where sorting each mapping's texts would compare one long
// text again in every mapping that shares it.
bool repeats_a_key(const Tree& tree) {
    const auto is_mapping = [](const Node& n) { return n.kind == Kind::dict || n.kind == Kind::ordered_dict; };
    std::vector<std::uint32_t> keys;
    for (const Node& n : tree.nodes)
        if (is_mapping(n))
            for (std::size_t i = 0; i < n.items.size(); i += 2) keys.push_back(n.items[i]);
    if (keys.size() < 2) return false;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const auto text = [&](std::uint32_t id) { return view(tree.nodes[id]); };
    std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
    std::vector<std::uint32_t> rank(tree.nodes.size(), 0);
    for (std::size_t i = 1; i < keys.size(); ++i)
        rank[keys[i]] = rank[keys[i - 1]] + (text(keys[i]) != text(keys[i - 1]) ? 1 : 0);
    std::vector<std::uint32_t> ranks;
    for (const Node& n : tree.nodes) {
        if (!is_mapping(n)) continue;
        ranks.clear();
        for (std::size_t i = 0; i < n.items.size(); i += 2) ranks.push_back(rank[n.items[i]]);
        std::sort(ranks.begin(), ranks.end());
        if (std::adjacent_find(ranks.begin(), ranks.end()) != ranks.end()) return true;
    }
    return false;
}

}  // namespace

Read read_record(std::span<const unsigned char> data, const Limits& limits) {
    try {
        Tree tree;
        Reader(data, limits, tree).run();
        try {
            Checker(tree, limits).run();
        } catch (const Refuse&) {
            if (repeats_a_key(tree)) give_up();  // the trees differ: the checker's conclusion is its own
            throw;
        }
        return tree;
    } catch (const GiveUp&) {
        return {};
    } catch (const Refuse& refusal) {
        return refusal.why;
    } catch (const std::bad_alloc&) {
        return {};
    } catch (const std::length_error&) {
        return {};
    }
}

}  // namespace vantrel::loader
