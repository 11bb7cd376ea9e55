// Pinned host memory owned by a value: mapped through the port, unmapped
// when dropped. The loader's transport buffer and the session's page arena
// are both one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu/driver/error.hpp"
#include "ipu/driver/port.hpp"
#include "ipu/support/result.hpp"

namespace ipu::driver {

class PinnedBuffer {
 public:
  // Maps `length` (non-zero) zero-filled bytes; failure: Io "allocate pinned
  // host buffer".
  static Result<PinnedBuffer, DriverError> allocate(DriverPort& port, std::size_t length);

  PinnedBuffer(PinnedBuffer&& other) noexcept
      : port_(other.port_), data_(other.data_), length_(other.length_) {
    other.data_ = nullptr;
  }
  PinnedBuffer& operator=(PinnedBuffer&&) = delete;
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;
  ~PinnedBuffer() {
    if (data_ != nullptr) port_->unmap_pinned(data_, length_);
  }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return length_; }
  std::span<std::uint8_t> bytes() const { return {data_, length_}; }
  std::uint64_t address() const { return reinterpret_cast<std::uintptr_t>(data_); }

 private:
  PinnedBuffer(DriverPort& port, std::uint8_t* data, std::size_t length) : port_(&port), data_(data), length_(length) {}

  DriverPort* port_;
  std::uint8_t* data_;
  std::size_t length_;
};

}  // namespace ipu::driver
