// Data-parallel helpers on the oneTBB pool for per-item stages.
//
// `parallel_map(n, f)` runs f(i) for i in 0..n and collects the values in
// index order. f returns Result<T, E>. On failure the result is the failure of
// the lowest failing index: once an item fails, items with a higher index are
// no longer started, while lower indices still run, so the reported failure
// never depends on thread count or timing.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "ipu/support/result.hpp"

namespace ipu {

namespace detail {
template <class R>
struct ResultTraits;
template <class T, class E>
struct ResultTraits<Result<T, E>> {
  using value_type = T;
  using error_type = E;
};
}  // namespace detail

template <class F>
auto parallel_map(std::size_t n, F&& f) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>;
  using T = typename detail::ResultTraits<R>::value_type;
  using E = typename detail::ResultTraits<R>::error_type;
  using Out = Result<std::vector<T>, E>;

  std::vector<std::optional<T>> values(n);
  std::vector<std::optional<E>> errors(n);
  std::atomic<std::size_t> first_failure{n};

  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (i > first_failure.load(std::memory_order_relaxed)) return;
      R r = f(i);
      if (r.has_value()) {
        values[i].emplace(std::move(r).value());
      } else {
        errors[i].emplace(std::move(r).error());
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });

  const std::size_t failed = first_failure.load();
  if (failed < n) return Out(unexpected<E>(std::move(*errors[failed])));
  std::vector<T> out;
  out.reserve(n);
  for (auto& v : values) out.push_back(std::move(*v));
  return Out(std::move(out));
}

// As parallel_map for f returning Result<void, E>.
template <class F>
auto parallel_for_each(std::size_t n, F&& f) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>;
  using E = typename detail::ResultTraits<R>::error_type;
  struct Unit {};
  auto mapped = parallel_map(n, [&](std::size_t i) -> Result<Unit, E> {
    R r = f(i);
    if (!r) return unexpected<E>(std::move(r).error());
    return Unit{};
  });
  if (!mapped) return Result<void, E>(unexpected<E>(std::move(mapped).error()));
  return Result<void, E>();
}

}  // namespace ipu
