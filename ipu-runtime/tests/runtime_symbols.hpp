// The static runtime's routine and data-word symbols, shared by the packaging and tool fixtures.
#pragma once

#include <string>
#include <vector>

namespace ipu::runtime::testing {

// The routines generated code and packaging look up.
inline const std::vector<std::string> kRuntimeRoutines = {
    "quarn_static_worker_barrier", "quarn_static_complete",          "quarn_static_host_run",
    "quarn_static_repeat_call",    "quarn_static_sample_cycle",      "quarn_static_sample_cycle_next",
    "quarn_static_template_patch", "quarn_static_exchange_compute_run"};

// The patched data words, in the order of the setzi words at the runtime's
// entry.
inline const std::vector<std::string> kRuntimeWords = {
    "quarn_static_program_address",    "quarn_static_worker_sync_context_base", "quarn_static_worker_base",
    "quarn_static_prng_seed_base",     "quarn_static_host_staging_address",     "quarn_static_completion_address",
    "quarn_static_sample_worker_base", "quarn_static_sample_next_worker_base"};

}  // namespace ipu::runtime::testing
