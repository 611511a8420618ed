#pragma once
// L doubles side by side, one per sequence, for the moving averages and the
// low-pass of several sequences at once (the pack filtfilt_lanes.hpp
// describes). The arithmetic is the compiler's lane by lane vector
// arithmetic, plain IEEE operations in every lane, so a pack of any width
// gives each lane the bits of the one-sequence loop; the instructions are
// those of the target the including source is built for. Templates only
// (see average3_chain.hpp). Private to the signal sources.
#include <cstddef>
#include <cstring>

namespace vantrel::signal::detail {

// The compiler's vector of L doubles (an attribute on a dependent type would
// be dropped, so one specialisation per width).
template <std::size_t L>
struct LaneReg;
template <>
struct LaneReg<2> {
    typedef double type __attribute__((vector_size(2 * sizeof(double))));
};
template <>
struct LaneReg<4> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
};

// Tag: a type of the including source's own (in an unnamed namespace) keeps
// that source's copies of these functions its own, so a source built for a
// wider target never lends its copies to the others.
template <std::size_t L, class Tag = void>
struct LanePack {
    static constexpr std::size_t kLanes = L;
    using Reg = typename LaneReg<L>::type;
    Reg v;
    LanePack() : v{} {}
    explicit LanePack(double a) {
        for (std::size_t l = 0; l < L; ++l) v[l] = a;
    }
    explicit LanePack(Reg a) : v(a) {}
    static LanePack load(const double* p) {
        Reg r;
        std::memcpy(&r, p, sizeof r);
        return LanePack(r);
    }
    void store(double* p) const { std::memcpy(p, &v, sizeof v); }
    static LanePack gather(const double* const* rows, std::size_t i) {
        Reg r;
        for (std::size_t l = 0; l < L; ++l) r[l] = rows[l][i];
        return LanePack(r);
    }
};

// Outside the class: a target chosen by pragma does not reach friends
// defined inside it.
template <std::size_t L, class Tag>
LanePack<L, Tag> operator+(LanePack<L, Tag> a, LanePack<L, Tag> b) {
    return LanePack<L, Tag>(a.v + b.v);
}
template <std::size_t L, class Tag>
LanePack<L, Tag> operator-(LanePack<L, Tag> a, LanePack<L, Tag> b) {
    return LanePack<L, Tag>(a.v - b.v);
}
template <std::size_t L, class Tag>
LanePack<L, Tag> operator*(LanePack<L, Tag> a, LanePack<L, Tag> b) {
    return LanePack<L, Tag>(a.v * b.v);
}
template <std::size_t L, class Tag>
LanePack<L, Tag> operator*(LanePack<L, Tag> a, double b) {
    return LanePack<L, Tag>(a.v * LanePack<L, Tag>(b).v);
}

using Lanes = LanePack<2>;

}  // namespace vantrel::signal::detail
