#include "SerialRange.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

namespace {

// Wide enough for a product of two numbers of up to 2^53, with its sign.
__extension__ typedef __int128 TWide;

// The x in [0, modulus) with (a × x) mod modulus = 1, for a and modulus without a common factor.
TWide Inverse(TWide a, TWide modulus) {
    TWide r0 = modulus, r1 = a % modulus, t0 = 0, t1 = 1;
    while (r1 != 0) {
        const TWide q = r0 / r1;
        std::tie(r0, r1) = std::pair(r1, r0 - q * r1);
        std::tie(t0, t1) = std::pair(t1, t0 - q * t1);
    }
    return ((t0 % modulus) + modulus) % modulus;
}

} // namespace

bool SerialRangesShare(const TSerialRange& a, const TSerialRange& b) {
    if (SerialCount(a) == 0 || SerialCount(b) == 0)
        return false;
    const TWide low = std::max(a.First, b.First);
    const TWide high =
        std::min(a.Last - (a.Last - a.First) % a.Step, b.Last - (b.Last - b.First) % b.Step);
    if (low > high)
        return false;
    // The numbers of both are those n = a.First (mod a.Step) = b.First (mod b.Step): none unless
    // the firsts differ by a multiple of the steps' greatest common divisor, else every lcm from
    // the least of them.
    const TWide g = std::gcd(a.Step, b.Step);
    const TWide difference = TWide(b.First) - TWide(a.First);
    if (difference % g != 0)
        return false;
    const TWide stepA = TWide(a.Step) / g, stepB = TWide(b.Step) / g;
    const TWide lcm = stepA * TWide(b.Step);
    // a.First + a.Step × t, with t chosen so that it lands on b's numbers.
    const TWide t =
        stepB == 1 ? 0 : ((difference / g) % stepB + stepB) % stepB * Inverse(stepA, stepB) % stepB;
    TWide n = TWide(a.First) + TWide(a.Step) * t;
    // The least such n at or above low.
    if (n < low)
        n += (low - n + lcm - 1) / lcm * lcm;
    else
        n -= (n - low) / lcm * lcm;
    return n <= high;
}
