/*
 * Draws 32-bit words and doubles from a Mersenne Twister state of 624 words. Seeding fills the
 * state array key_ and sets pos_ to its end, so the first draw runs reload(), which rewrites the
 * block in place; next_uint32() then hands out one tempered word per call. A double costs two
 * words, so mixing integer and double draws changes the values that follow.
 */
#include <random>

#include "vantrel/optim/optim.hpp"

namespace vantrel::optim {

namespace {
constexpr int kN = 624;
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;

// Joins the top bit of a to the low 31 bits of b, halves the result and XORs it with c; kMatrixA
// goes in only when b is odd.
inline std::uint32_t twist(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t y = (a & kUpper) | (b & kLower);
    return c ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
}
}  // namespace

RandomState::RandomState(std::uint32_t s) { seed(s); }

RandomState::RandomState(std::span<const std::uint32_t> k) { seed(k); }

RandomState RandomState::from_entropy() {
    // Several words of OS entropy: a single 32-bit seed would reach only a
    // tiny corner of the generator's state space.
    std::random_device dev;
    std::array<std::uint32_t, 8> words{};
    for (auto& w : words) w = dev();
    return RandomState(std::span<const std::uint32_t>(words));
}

void RandomState::seed(std::uint32_t s) {
    key_[0] = s;
    for (int i = 1; i < kN; ++i) {
        const std::uint32_t prev = key_[i - 1];
        key_[i] = 1812433253U * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
    }
    pos_ = kN;
}

void RandomState::seed(std::span<const std::uint32_t> init) {
    seed(19650218U);
    if (init.empty()) return;  // nothing to mix in; keep the base sequence
    const std::size_t len = init.size();
    int i = 1;
    std::size_t j = 0;
    // Runs max(624, len) rounds, so long keys are used in full and short ones repeat: 8 words go
    // round 78 times.
    for (std::size_t k = (static_cast<std::size_t>(kN) > len ? kN : len); k > 0; --k) {
        const std::uint32_t prev = key_[i - 1];
        key_[i] = (key_[i] ^ ((prev ^ (prev >> 30)) * 1664525U)) + init[j] + static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        if (i >= kN) {
            // Copies the last word to the front so that key_[i - 1] is the true predecessor after
            // i wraps to 1.
            key_[0] = key_[kN - 1];
            i = 1;
        }
        if (j >= len) j = 0;
    }
    for (int k = kN - 1; k > 0; --k) {
        const std::uint32_t prev = key_[i - 1];
        key_[i] = (key_[i] ^ ((prev ^ (prev >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
        ++i;
        if (i >= kN) {
            key_[0] = key_[kN - 1];
            i = 1;
        }
    }
    // A set top bit rules out the all-zero state, from which twist() would yield only zeros.
    key_[0] = 0x80000000U;
    pos_ = kN;
}

void RandomState::reload() {
    int k = 0;
    for (; k < kN - kM; ++k) key_[k] = twist(key_[k], key_[k + 1], key_[k + kM]);
    // From k = 227 on, the third operand wraps round to words already rewritten in this pass, so
    // the two loops can't be swapped.
    for (; k < kN - 1; ++k) key_[k] = twist(key_[k], key_[k + 1], key_[k + kM - kN]);
    key_[kN - 1] = twist(key_[kN - 1], key_[0], key_[kM - 1]);
    pos_ = 0;
}

std::uint32_t RandomState::next_uint32() {
    if (pos_ >= kN) reload();
    std::uint32_t y = key_[pos_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

double RandomState::random_sample() {
    // 27 bits and 26 bits join into a 53-bit integer; dividing by 2^53 gives a value in [0, 1).
    const std::uint32_t a = next_uint32() >> 5;
    const std::uint32_t b = next_uint32() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

double RandomState::uniform(double low, double high) {
    const double range = high - low;
    return low + range * random_sample();
}

void RandomState::uniform(double low, double high, std::span<double> out) {
    const double range = high - low;
    for (auto& v : out) v = low + range * random_sample();
}

}  // namespace vantrel::optim
