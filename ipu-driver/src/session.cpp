// The host-exchange session: the page arena, the startup rendezvous, page
// attach, the phase protocol of a host call and the collection of its
// outputs.
#include "ipu/driver/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "ipu/support/invariant.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"
#include "wire.hpp"

namespace ipu::driver {

namespace {

constexpr std::string_view kTarget = "ipu_driver";

unexpected<DriverError> invalid(std::string text) { return unexpected(DriverError::invalid(std::move(text))); }

// The largest buffer_offset + length over the slices (0 without slices).
// The caller has checked that no sum wraps.
std::uint64_t buffer_end(std::span<const package::HostSlice> slices) {
  std::uint64_t end = 0;
  // Example: slices at offset 0 length 8 and offset 16 length 4 give an end of 20, so bytes 8 to
  // 15 stay as a zero gap in an output buffer.
  for (const package::HostSlice& slice : slices) end = std::max(end, slice.buffer_offset + slice.length);
  return end;
}

// A slice is in range when its bytes lie inside its page and its buffer
// position does not wrap. A slice whose page is unknown is left to the copy,
// which names the missing page.
bool slice_in_range(const PageTable& table, const package::HostSlice& slice) {
  std::uint64_t end = 0;
  // The buffer position is checked before the page lookup, so a wrapping position is refused even
  // when the page is unknown.
  if (!checked_add(slice.buffer_offset, slice.length, end)) return false;
  const PagePlacement* page = table.find(slice.page);
  // end is reused for the page sum. Example: page size 4096, page_offset 4090 and length 8 give
  // 4098, which exceeds the page, so the slice is refused.
  return page == nullptr || (checked_add(slice.page_offset, slice.length, end) && end <= page->size);
}

}  // namespace

// ---- Page table ------------------------------------------------------------

void PageTable::place(PagePlacement placement) {
  // Linear scan. Placing an id again overwrites its entry, so each id occurs once.
  for (PagePlacement& entry : entries_) {
    if (entry.id == placement.id) {
      entry = placement;
      return;
    }
  }
  entries_.push_back(placement);
}

// The returned pointer points into entries_ and may be invalidated when a later place appends to
// the vector.
const PagePlacement* PageTable::find(std::uint32_t id) const {
  for (const PagePlacement& entry : entries_)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Copies one output slice from the arena into output and increments captured. A missing page is an
// ordinary error, but bounds outside the arena or the output end in broken_invariant rather than
// an error result.
Result<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena, const PageTable& page_table,
                                               const package::HostSlice& slice, std::span<std::uint8_t> output,
                                               std::size_t& captured) {
  const PagePlacement* page = page_table.find(slice.page);
  if (page == nullptr) return invalid("missing output page");
  const std::uint64_t from = page->offset + slice.page_offset;
  // The tests compare length against size minus start, so no sum can wrap.
  if (from > arena.size() || slice.length > arena.size() - from || slice.buffer_offset > output.size() ||
      slice.length > output.size() - slice.buffer_offset)
    broken_invariant("host output slice outside the arena or the output buffer");
  // The device's page writes happen before the host reads them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (slice.length != 0) std::memcpy(output.data() + slice.buffer_offset, arena.data() + from, slice.length);
  // Every copied slice is counted, empty ones included, so collect can resume after the slices
  // taken during phases.
  ++captured;
  return {};
}

// ---- Creation and release --------------------------------------------------

Result<HostSession, DriverError> HostSession::create(const Device& device, package::HostExchange exchange) {
  // Pages are laid out in one pinned arena, each starting on an OS page boundary after the end of
  // the previous one.
  const long page_size = device.port().page_size();
  // The power-of-two check is what lets the rounding below clear low bits with a mask.
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) return invalid("invalid host page size");
  const auto granule = static_cast<std::uint64_t>(page_size);

  PageTable table;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < exchange.pages.size(); ++i) {
    std::uint64_t offset = 0;
    if (i != 0) {
      // Round the previous end up to the OS page size.
      if (!checked_add(end, granule - 1, offset)) return invalid("host page arena is too large");
      // Example with 4096-byte OS pages: page sizes 100 and 5000 get offsets 0 and 4096, and the
      // arena ends at 9096.
      offset &= ~(granule - 1);
    }
    if (!checked_add(offset, exchange.pages[i].size, end)) return invalid("host page arena is too large");
    table.place({exchange.pages[i].id, offset, exchange.pages[i].size});
  }
  // Without pages the arena still gets one byte, because mmap refuses a zero length.
  if (exchange.pages.empty()) end = 1;
  // On targets where size_t is narrower than 64 bits, the arena end must still fit a size_t.
  if (end > std::numeric_limits<std::size_t>::max()) return invalid("host page arena is too large");
  // A fresh anonymous mapping is already zero-filled.
  PinnedBuffer arena = IPU_TRY(PinnedBuffer::allocate(device.port(), static_cast<std::size_t>(end)));
  return HostSession(device, std::move(exchange), std::move(table), std::move(arena));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      exchange_(std::move(other.exchange_)),
      page_table_(std::move(other.page_table_)),
      arena_(std::move(other.arena_)),
      attached_(std::move(other.attached_)),
      output_(std::move(other.output_)),
      captured_(other.captured_),
      jitter_(other.jitter_),
      max_delay_(other.max_delay_) {
  // The moved-from session is left with an empty attached list and marked released, so only the
  // new owner detaches the buffers.
  other.attached_.clear();
  other.released_ = true;
}

HostSession::~HostSession() {
  if (!released_) detach_attached();
}

void HostSession::detach_attached() {
  // Buffers are detached newest first, and the list is cleared, so a second call detaches nothing.
  for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) device_->detach_buffer(*it);
  attached_.clear();
}

// ---- Jitter ----------------------------------------------------------------

void HostSession::set_jitter(std::uint64_t seed, std::optional<Microseconds> max_delay) {
  // Reseeding restarts the delay sequence. Without max_delay, delay_host_write returns at once.
  jitter_ = Wyrand(seed);
  max_delay_ = max_delay;
}

void HostSession::delay_host_write() {
  if (!max_delay_) return;
  // The delay is drawn from jitter_ in microseconds, bounded by max_delay.
  const std::uint64_t delay = uniform_up_to(jitter_, max_delay_->count());
  IPU_TRACE(kTarget, "delaying host synchronization write", {"delay_micros", delay});
  // A delay beyond what the clock's duration holds sleeps as long as it can.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000);
  // kLongest is the largest microsecond count that converts to nanoseconds without overflow.
  device_->clock().sleep(std::chrono::microseconds(static_cast<std::int64_t>(std::min(delay, kLongest))));
}

// ---- Startup and attach ----------------------------------------------------

Result<void, DriverError> HostSession::start() {
  // Startup rendezvous: set up host transfers, raise GS1 and read it back, then wait for GS2 to
  // read 0. Next attach the pages, raise GS2, read it back and wait for it to clear again. Each
  // raise may first be delayed by the jitter setting.
  const Device& device = *device_;
  IPU_INFO(kTarget, "starting host exchange session", {"startup_mark", exchange_.startup_mark});
  device.write(reg::kHostTransferSetup, reg::kHostTransferSetupValue);
  delay_host_write();
  device.write(reg::kGs1, 1);
  (void)device.read(reg::kGs1);
  IPU_TRY_VOID(device.wait_mark(reg::kGs2.offset, 0, kMarkTimeout));
  IPU_TRY_VOID(attach());
  delay_host_write();
  device.write(reg::kGs2, 1);
  (void)device.read(reg::kGs2);
  IPU_TRY_VOID(device.wait_mark(reg::kGs2.offset, 0, kMarkTimeout));
  IPU_INFO(kTarget, "host exchange session started");
  return {};
}

Result<void, DriverError> HostSession::attach() {
  const Device& device = *device_;
  IPU_INFO(kTarget, "attaching host exchange pages", {"pages", exchange_.required_pages.size()});
  // Buffers still attached on the device are dropped first. If any page fails, the ones this
  // session attached are detached again, so attached_ ends up holding either all required pages or
  // none.
  IPU_TRY_VOID(device.detach_all_buffers());
  for (const std::uint32_t id : exchange_.required_pages) {
    const PagePlacement* page = page_table_.find(id);
    Result<void, DriverError> attached = page == nullptr ? invalid(fmt::format("missing host page {}", id))
                                                         : Result<void, DriverError>();
    if (attached) {
      // The transfer setup register is written again before every buffer attach.
      device.write(reg::kHostTransferSetup, reg::kHostTransferSetupValue);
      attached = device.attach_buffer(id, arena_.address() + page->offset, page->size);
    }
    if (!attached) {
      detach_attached();
      return attached;
    }
    attached_.push_back(id);
  }
  return {};
}

// ---- Calls -----------------------------------------------------------------

Result<void, DriverError> HostSession::write_command(std::uint32_t command) {
  const PagePlacement* page = page_table_.find(exchange_.command_page);
  if (page == nullptr) return invalid("missing command page");
  // The command word needs four bytes inside its page; the check subtracts from the size so that
  // it cannot overflow.
  if (exchange_.command_offset > page->size || page->size - exchange_.command_offset < 4)
    return invalid(fmt::format("command word lies outside command page {}", exchange_.command_page));
  const std::uint64_t at = page->offset + exchange_.command_offset;
  wire::store_u32(arena_.data() + at, command);
  // The fence orders the command word before the GS2 handshake writes that follow it.
  device_->fence();
  return {};
}

// Slices outside their page or with a wrapping buffer position, and more
// phases than the protocol gives slices to, are refused before anything is
// written: the copies below rely on both.
Result<void, DriverError> HostSession::check_call(const package::HostCall& call) const {
  // index counts inputs and then outputs, so output j is reported as slice inputs.size() + j,
  // matching collect's message.
  std::size_t index = 0;
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const package::HostSlice& slice : *slices) {
      if (!slice_in_range(page_table_, slice))
        return invalid(fmt::format("host call {} slice {} is out of range", call.name, index));
      ++index;
    }
  }
  // Even phase 2q serves one slot: input q while q is below the input count, nothing when q equals
  // it, and output q - inputs - 1 above it. Example: 2 inputs and 1 output allow 2 * (2 + 1 + 1) =
  // 8 phases, whose even phases 0, 2, 4 and 6 take input 0, input 1, the empty slot and output 0.
  const std::uint64_t allowed = 2 * (std::uint64_t{call.inputs.size()} + call.outputs.size() + 1);
  if (call.phases > allowed)
    return invalid(fmt::format("host call {} has {} phases; at most {} are allowed", call.name, call.phases, allowed));
  return {};
}

Result<void, DriverError> HostSession::copy_input(const package::HostSlice& slice, std::span<const std::uint8_t> input) {
  const PagePlacement* page = page_table_.find(slice.page);
  if (page == nullptr) return invalid("missing input page");
  // Bounds are not checked here: check_call has kept slices inside their pages, and the input's
  // size equals the inputs' buffer end.
  if (slice.length != 0)
    std::memcpy(arena_.data() + page->offset + slice.page_offset, input.data() + slice.buffer_offset, slice.length);
  return {};
}

Result<package::HostCall, DriverError> HostSession::invoke_streaming_deferred(std::string_view name,
                                                                             std::span<const std::uint8_t> input) {
  const Device& device = *device_;
  // Attachment is judged by count; a failed attach leaves attached_ empty, so any mismatch means
  // start has not succeeded.
  if (attached_.size() != exchange_.required_pages.size()) return invalid("host session not attached");
  const auto found = std::find_if(exchange_.calls.begin(), exchange_.calls.end(),
                                  [&](const package::HostCall& c) { return c.name == name; });
  if (found == exchange_.calls.end()) return invalid(fmt::format("unknown host call {}", name));
  package::HostCall call = *found;
  IPU_TRY_VOID(check_call(call));

  const std::uint64_t expected = buffer_end(call.inputs);
  if (input.size() != expected) return invalid(fmt::format("{} expects {} bytes", call.name, expected));
  // A fresh zeroed output buffer replaces any left from an earlier call, and the capture count
  // restarts at 0.
  output_.emplace(buffer_end(call.outputs), 0);
  captured_ = 0;
  IPU_TRY_VOID(write_command(call.command_id));
  IPU_INFO(kTarget, "invoking streaming host exchange call", {"call", call.name}, {"command", call.command_id},
           {"phases", call.phases});

  const std::size_t inputs = call.inputs.size();
  // Each phase: wait for GS2 to read 0; on even phases move one slice and fence; then raise GS2,
  // read it back and wait for the device to clear it.
  for (std::uint32_t k = 0; k < call.phases; ++k) {
    IPU_TRY_VOID(device.wait_mark(reg::kGs2.offset, 0, kMarkTimeout));
    if (k % 2 == 0) {
      const std::size_t q = k / 2;
      if (q < inputs) {
        IPU_TRY_VOID(copy_input(call.inputs[q], input));
      } else if (q > inputs) {
        IPU_TRY_VOID(capture_output_slice(arena_.bytes(), page_table_, call.outputs[q - inputs - 1], *output_, captured_));
      }
      device.fence();
    }
    delay_host_write();
    device.write(reg::kGs2, 1);
    (void)device.read(reg::kGs2);
    Result<void, DriverError> acknowledged = device.wait_mark(reg::kGs2.offset, 0, kMarkTimeout);
    // A failed acknowledgment becomes a timeout naming the call, the phase and the total phase
    // count, with the wait's own text appended.
    if (!acknowledged) {
      return unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, k, call.phases, acknowledged.error().to_string())));
    }
  }
  // The call is returned so that collect can copy the outputs that were not captured during the
  // phases.
  return call;
}

// Takes the pending buffer and copies the outputs from index captured_ onward. With no pending
// buffer, it builds a zeroed one and copies every output. The buffer is moved out, so a later
// collect without a new call starts afresh.
Result<std::vector<std::uint8_t>, DriverError> HostSession::collect(const package::HostCall& call) {
  IPU_TRY_VOID(check_call(call));
  std::optional<std::vector<std::uint8_t>> taken = std::exchange(output_, std::nullopt);
  std::size_t first = captured_;
  if (!taken) {
    taken.emplace(buffer_end(call.outputs), 0);
    first = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  for (std::size_t i = first; i < call.outputs.size(); ++i) {
    const package::HostSlice& slice = call.outputs[i];
    // The buffer was sized for the call that ran; another call's slices
    // must still fit it.
    if (slice.buffer_offset + slice.length > taken->size())
      return invalid(fmt::format("host call {} slice {} is out of range", call.name, call.inputs.size() + i));
    // The output buffer may have been sized for a different call, which is why each slice end is
    // tested against the buffer first.
    IPU_TRY_VOID(capture_output_slice(arena_.bytes(), page_table_, slice, *taken, captured_));
  }
  return std::move(*taken);
}

}  // namespace ipu::driver
