// Tensor lifetime edits on an existing schedule's allocation list:
// `end_tensor_lifetimes` closes the open homes of tensors that later phases
// will not read, freeing their memory for what is appended next;
// `make_tensors_resident_since` makes the homes a planner just created
// permanent (weights, parameters delivered once by the host).
//
// Both take the tensors as tensor ids, as records with a `tensor` field
// (RowShardPlacement, BlockPlacement, ...), as maps whose values are such
// records, or as nested sequences of those; duplicates count once.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

namespace detail {

template <class T>
concept TensorRecord = requires(const T& t) {
  { t.tensor } -> std::convertible_to<TensorId>;
};
template <class T>
concept KeyValue = requires(const T& t) {
  t.first;
  t.second;
};

template <class T>
void collect_tensor_ids(const T& item, std::vector<TensorId>& out) {
  if constexpr (std::integral<T>) {
    out.push_back(static_cast<TensorId>(item));
  } else if constexpr (TensorRecord<T>) {
    out.push_back(item.tensor);
  } else if constexpr (KeyValue<T>) {
    collect_tensor_ids(item.second, out);
  } else {
    static_assert(std::ranges::range<T>, "expected tensor ids, records with a `tensor` field, or sequences of them");
    for (const auto& element : item) collect_tensor_ids(element, out);
  }
}

}  // namespace detail

// The tensor ids of any supported sequence, in sequence order.
template <class Tensors>
std::vector<TensorId> tensor_ids(const Tensors& tensors) {
  std::vector<TensorId> ids;
  detail::collect_tensor_ids(tensors, ids);
  return ids;
}

// Ends, at the current phase count, every open Home allocation that lies
// inside the memory of the given tensors' homes on its tile: the tensors' own
// homes and any other tensor's open home written into that memory. Fails,
// changing nothing, with Graph("cannot end unknown tensor {}") for the first
// id (in input order) without any allocation, or Graph("tensor cannot end
// before an alias becomes live") when a home to end starts at or after now.
// The given tensors' allocations and the open homes inside their memory are
// found through the schedule's index (see schedule.hpp), so a call costs what
// those tensors hold, not what the list holds; when the index cannot describe
// the list, both are found by walking it on the data-parallel pool.
Result<void, CompileError> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

template <class Tensors>
  requires(!std::convertible_to<const Tensors&, std::span<const TensorId>>)
Result<void, CompileError> end_tensor_lifetimes(Schedule& schedule, const Tensors& tensors) {
  const std::vector<TensorId> ids = tensor_ids(tensors);
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(ids));
}

// Makes every Home allocation of the given tensors at index `first_allocation`
// and above permanent (start 0, open end), found through the schedule's
// index. Fails with Graph("resident
// allocation start is out of range") before any change when the index is
// above the allocation count, and with Graph("cannot retain unknown tensor
// {}") for the first id (in input order) without such a home, after the
// others have been changed.
Result<void, CompileError> make_tensors_resident_since(Schedule& schedule, std::uint64_t first_allocation,
                                                       std::span<const TensorId> tensors);

template <class Tensors>
  requires(!std::convertible_to<const Tensors&, std::span<const TensorId>>)
Result<void, CompileError> make_tensors_resident_since(Schedule& schedule, std::uint64_t first_allocation,
                                                       const Tensors& tensors) {
  const std::vector<TensorId> ids = tensor_ids(tensors);
  return make_tensors_resident_since(schedule, first_allocation, std::span<const TensorId>(ids));
}

}  // namespace ipu::compiler
