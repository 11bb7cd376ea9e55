// Static runtime: the entry of every tile image, the per-tile words that
// packaging patches, and the routines that generated control programs call.
//
// The entry loads eight setzi words whose immediates packaging overwrites per
// tile (registers 1 to 8: program address, worker sync context base, worker
// base, PRNG seed base, host staging address, completion address and the two
// sample worker bases), lets the runtime take them over, then branches into
// the generated program through register 1. The completion routine is reached
// by a jump and never returns: it ends the tile in a branch to itself.
//
// Every routine here is a native body (KERNELS.md, "Stand-in bodies"): the
// simulated device performs it by family; only the names, the registers that
// carry operands and the link registers are fixed by the host program.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_static_start
    .globl quarn_static_start
    .type quarn_static_start, @function
    .globl quarn_static_program_address
    .type quarn_static_program_address, @object
    .globl quarn_static_worker_sync_context_base
    .type quarn_static_worker_sync_context_base, @object
    .globl quarn_static_worker_base
    .type quarn_static_worker_base, @object
    .globl quarn_static_prng_seed_base
    .type quarn_static_prng_seed_base, @object
    .globl quarn_static_host_staging_address
    .type quarn_static_host_staging_address, @object
    .globl quarn_static_completion_address
    .type quarn_static_completion_address, @object
    .globl quarn_static_sample_worker_base
    .type quarn_static_sample_worker_base, @object
    .globl quarn_static_sample_next_worker_base
    .type quarn_static_sample_next_worker_base, @object
quarn_static_start:
quarn_static_program_address:
    setzi $m1, 0
quarn_static_worker_sync_context_base:
    setzi $m2, 0
quarn_static_worker_base:
    setzi $m3, 0
quarn_static_prng_seed_base:
    setzi $m4, 0
quarn_static_host_staging_address:
    setzi $m5, 0
quarn_static_completion_address:
    setzi $m6, 0
quarn_static_sample_worker_base:
    setzi $m7, 0
quarn_static_sample_next_worker_base:
    setzi $m8, 0
    .word 0x5A7E0100 | ((.Lstart_end - .Lstart_descriptor) / 4)
.Lstart_descriptor:
    .word 0x01    // family: static_start
    .name_of quarn_static_start
.Lstart_end:
    br $m1

    .section .text.quarn_static_complete
    .globl quarn_static_complete
    .type quarn_static_complete, @function
quarn_static_complete:
    .word 0x5A7E0100 | ((.Lcomplete_end - .Lcomplete_descriptor) / 4)
.Lcomplete_descriptor:
    .word 0x03    // family: static_complete
    .name_of quarn_static_complete
.Lcomplete_end:
    setzi $m0, 0
.Lcomplete_halt:
    brz .Lcomplete_halt

    .section .text.quarn_static_worker_barrier
    .globl quarn_static_worker_barrier
    .type quarn_static_worker_barrier, @function
quarn_static_worker_barrier:
    .word 0x5A7E0100 | ((.Lbarrier_end - .Lbarrier_descriptor) / 4)
.Lbarrier_descriptor:
    .word 0x02    // family: static_worker_barrier
    .name_of quarn_static_worker_barrier
.Lbarrier_end:
    br $m7

    .section .text.quarn_static_host_run
    .globl quarn_static_host_run
    .type quarn_static_host_run, @function
quarn_static_host_run:
    .word 0x5A7E0100 | ((.Lhost_run_end - .Lhost_run_descriptor) / 4)
.Lhost_run_descriptor:
    .word 0x04    // family: static_host_run
    .name_of quarn_static_host_run
.Lhost_run_end:
    br $m9

    .section .text.quarn_static_repeat_call
    .globl quarn_static_repeat_call
    .type quarn_static_repeat_call, @function
quarn_static_repeat_call:
    .word 0x5A7E0100 | ((.Lrepeat_call_end - .Lrepeat_call_descriptor) / 4)
.Lrepeat_call_descriptor:
    .word 0x05    // family: static_repeat_call
    .name_of quarn_static_repeat_call
.Lrepeat_call_end:
    br $m9

    .section .text.quarn_static_sample_cycle
    .globl quarn_static_sample_cycle
    .type quarn_static_sample_cycle, @function
quarn_static_sample_cycle:
    .word 0x5A7E0100 | ((.Lsample_cycle_end - .Lsample_cycle_descriptor) / 4)
.Lsample_cycle_descriptor:
    .word 0x06    // family: static_sample_cycle
    .name_of quarn_static_sample_cycle
.Lsample_cycle_end:
    br $m10

    .section .text.quarn_static_sample_cycle_next
    .globl quarn_static_sample_cycle_next
    .type quarn_static_sample_cycle_next, @function
quarn_static_sample_cycle_next:
    .word 0x5A7E0100 | ((.Lsample_cycle_next_end - .Lsample_cycle_next_descriptor) / 4)
.Lsample_cycle_next_descriptor:
    .word 0x07    // family: static_sample_cycle_next
    .name_of quarn_static_sample_cycle_next
.Lsample_cycle_next_end:
    br $m10

    .section .text.quarn_static_template_patch
    .globl quarn_static_template_patch
    .type quarn_static_template_patch, @function
quarn_static_template_patch:
    .word 0x5A7E0100 | ((.Ltemplate_patch_end - .Ltemplate_patch_descriptor) / 4)
.Ltemplate_patch_descriptor:
    .word 0x08    // family: static_template_patch
    .name_of quarn_static_template_patch
.Ltemplate_patch_end:
    br $m9

    .section .text.quarn_static_exchange_compute_run
    .globl quarn_static_exchange_compute_run
    .type quarn_static_exchange_compute_run, @function
quarn_static_exchange_compute_run:
    .word 0x5A7E0100 | ((.Lexchange_compute_run_end - .Lexchange_compute_run_descriptor) / 4)
.Lexchange_compute_run_descriptor:
    .word 0x09    // family: static_exchange_compute_run
    .name_of quarn_static_exchange_compute_run
.Lexchange_compute_run_end:
    br $m9
