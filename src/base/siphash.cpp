#include "base/siphash.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

namespace {

constexpr std::size_t kBlockBytes = 8;
constexpr std::size_t kTagDigits = 16;   // hexadecimal digits of a 64-bit tag
constexpr char kTagTerminator = '\xFF';  // follows the text, so "a" + "b" and "ab" + "" differ

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < kBlockBytes; ++i) x |= std::uint64_t{p[i]} << (8 * i);
    return x;
}

// Whether any float in the document is NaN or infinite; walks with its own stack.
bool has_non_finite_float(const Json& root) {
    std::vector<const Json*> stack{&root};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        if (v->is_number_float()) {
            if (!std::isfinite(v->get<double>())) return true;
        } else if (v->is_structured()) {
            for (const auto& child : *v) stack.push_back(&child);
        }
    }
    return false;
}

void null_non_finite_floats(Json& root) {
    std::vector<Json*> stack{&root};
    while (!stack.empty()) {
        Json* v = stack.back();
        stack.pop_back();
        if (v->is_number_float()) {
            if (!std::isfinite(v->get<double>())) *v = nullptr;
        } else if (v->is_structured()) {
            for (auto& child : *v) stack.push_back(&child);
        }
    }
}

constexpr JsonDumpOptions kTagTextOptions{",", ":", false};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    total_len_ += n;
    auto compress = [this](std::uint64_t m) {
        v3_ ^= m;
        sip_round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    };
    // Fill the pending block first.
    while (tail_len_ != 0 && n != 0) {
        tail_ |= std::uint64_t{*p++} << (8 * tail_len_);
        --n;
        if (++tail_len_ == kBlockBytes) {
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    for (; n >= kBlockBytes; p += kBlockBytes, n -= kBlockBytes) compress(load_le64(p));
    for (std::size_t i = 0; i < n; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
    tail_len_ = n == 0 ? tail_len_ : n;
}

std::uint64_t SipHasher13::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const std::uint64_t last = tail_ | (total_len_ << 56);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipHasher13 h(k0, k1);
    h.update(bytes);
    return h.finish();
}

std::string text_hash_hex(std::string_view text) {
    SipHasher13 h(0, 0);
    h.update(text);
    h.update(std::string_view(&kTagTerminator, 1));
    std::uint64_t x = h.finish();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(kTagDigits, '0');
    for (std::size_t i = kTagDigits; i-- > 0; x >>= 4) out[i] = kHex[x & 0xF];
    return out;
}

std::string version_tag_text(const Json& value) {
    std::string out;
    if (!has_non_finite_float(value)) {
        json_dumps(value, kTagTextOptions, out);
        return out;
    }
    Json finite = value;
    null_non_finite_floats(finite);
    json_dumps(finite, kTagTextOptions, out);
    return out;
}

std::string json_version_tag(const Json& value) { return text_hash_hex(version_tag_text(value)); }

}  // namespace vesk
