// Lookup of a tensor's allocations on a tile, and the address at which a
// command finds a tensor in a phase: its home, or the staging copy that an
// earlier exchange delivered; and the allocations of a tensor on a growing
// schedule.
//
// Allocation validation (`Schedule::validate_allocations`, declared with the
// schedule) lives beside it in allocation_index.cpp.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

class AllocationIndex {
 public:
  // Ends a chain.
  static constexpr std::uint64_t kEnd = ~std::uint64_t{0};

  // The allocations of one (tensor, tile) pair, as indices in list order.
  class Chain {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::uint64_t;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::uint64_t*;
      using reference = std::uint64_t;

      iterator() = default;
      iterator(const AllocationIndex* index, std::uint64_t at) : index_(index), at_(at) {}
      std::uint64_t operator*() const noexcept { return at_; }
      iterator& operator++() noexcept {
        at_ = index_->next(at_);
        return *this;
      }
      iterator operator++(int) noexcept {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

     private:
      const AllocationIndex* index_ = nullptr;
      std::uint64_t at_ = kEnd;
    };

    Chain(const AllocationIndex* index, std::uint64_t first) : index_(index), first_(first) {}
    iterator begin() const noexcept { return {index_, first_}; }
    iterator end() const noexcept { return {index_, kEnd}; }
    bool empty() const noexcept { return first_ == kEnd; }

   private:
    const AllocationIndex* index_;
    std::uint64_t first_;
  };

  // Borrows the list: the index must not outlive it, and the list must not
  // change while the index is used. Never fails.
  explicit AllocationIndex(std::span<const Allocation> allocations);
  AllocationIndex(AllocationIndex&&) noexcept;
  AllocationIndex& operator=(AllocationIndex&&) noexcept;
  AllocationIndex(const AllocationIndex&) = delete;
  AllocationIndex& operator=(const AllocationIndex&) = delete;
  ~AllocationIndex();

  std::span<const Allocation> allocations() const noexcept { return allocations_; }

  // The lowest allocation index of the pair, or kEnd.
  std::uint64_t first(TensorId tensor, std::uint16_t tile) const noexcept;
  // The next allocation index of the same pair after `index`, or kEnd.
  std::uint64_t next(std::uint64_t index) const noexcept { return next_[index]; }
  // Every allocation of the pair (of any kind), in list order.
  Chain chain(TensorId tensor, std::uint16_t tile) const noexcept { return {this, first(tensor, tile)}; }

  // The address of the pair's first Home or HomeAlias allocation; none:
  // Memory("missing home allocation for tensor {} on tile {}").
  Result<std::uint32_t, CompileError> home_address(TensorId tensor, std::uint16_t tile) const;

  // Where a command of `phase` reads the tensor: the first ExchangeStaging
  // allocation of the pair with start < phase <= end, else the home address.
  Result<std::uint32_t, CompileError> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::uint64_t phase) const;

 private:
  struct Map;

  std::span<const Allocation> allocations_;
  std::vector<std::uint64_t> next_;
  std::unique_ptr<Map> first_;
};

// The largest tensor id among the schedule's allocations; nullopt when it has
// none. From the schedule's index (see schedule.hpp).
std::optional<TensorId> largest_tensor_id(const Schedule& schedule);

// The indices of every allocation of `tensor` (any tile, any kind), in list
// order. Answered from the index the schedule keeps (see schedule.hpp): the
// cost is what the tensor has, not what the list holds.
std::vector<std::uint64_t> tensor_allocations(const Schedule& schedule, TensorId tensor);

}  // namespace ipu::compiler
