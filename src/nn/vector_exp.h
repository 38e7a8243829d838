#pragma once

#include <immintrin.h>

namespace moravel::nn {

// e^x to a few parts in 10⁶ (0 below -88, ∞ past 88): 2^(x·log2 e) split into an integer power, applied
// with scalef, and a polynomial of the fraction in [-0.5, 0.5].
__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-88.0f));
    const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
    const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_mul_ps(_mm512_sub_ps(t, n), _mm512_set1_ps(0.693147180559945309f));
    // e^f for |f| ≤ ln2 / 2, Taylor to the seventh power.
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 720.0f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

// The bounds of exp8: below kExp8Lowest it gives 0, above kExp8Highest +∞.
inline constexpr float kExp8Lowest = -87.33f;
inline constexpr float kExp8Highest = 88.3f;

// e^x of eight values to within 3·10⁻⁷ relative on [kExp8Lowest, kExp8Highest], 0 below, +∞
// above, NaN kept: x = n·ln2 + f with ln2 in two parts, so that f keeps its low bits for large x,
// e^f by a polynomial for |f| ≤ ln2 / 2, and 2^n put into the exponent bits.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    const __m256 low = _mm256_set1_ps(kExp8Lowest), high = _mm256_set1_ps(kExp8Highest);
    // The bound first: a NaN x stays NaN.
    const __m256 r = _mm256_min_ps(high, _mm256_max_ps(low, x));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(r, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 f = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), r);
    f = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187e-6f), f);
    // Taylor to the seventh power: the eighth term is below 6·10⁻⁹ of e^f.
    __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f / 720.0f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
    // n is in [-126, 127] here, a normal power of two.
    const __m256i power = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(power));
    const __m256 under = _mm256_cmp_ps(x, low, _CMP_LT_OQ), over = _mm256_cmp_ps(x, high, _CMP_GT_OQ);
    return _mm256_blendv_ps(_mm256_andnot_ps(under, e), _mm256_set1_ps(__builtin_inff()), over);
}

}  // namespace moravel::nn
