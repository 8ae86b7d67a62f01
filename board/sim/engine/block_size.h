// Block-size dispatch of the simulated engine's pixel loops:
// with_size<4, 8, 16>(n, f) calls f(std::integral_constant<int, n>{}) for
// the listed size n (the last one for any other n), so that the loops f
// runs have a fixed length the compiler unrolls and vectorises.
#pragma once

#include <type_traits>
#include <utility>

namespace board::sim {

template <int First, int... Rest, class F>
auto with_size(int n, F&& f) {
  if constexpr (sizeof...(Rest) == 0) {
    return f(std::integral_constant<int, First>{});
  } else {
    if (n == First) return f(std::integral_constant<int, First>{});
    return with_size<Rest...>(n, std::forward<F>(f));
  }
}

}  // namespace board::sim
