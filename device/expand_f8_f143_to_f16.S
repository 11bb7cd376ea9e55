// FP8 expansion kernel: runs its codelet on the worker contexts.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_expand_f8_f143_to_f16
    .globl quarn_expand_f8_f143_to_f16
    .type quarn_expand_f8_f143_to_f16, @function
quarn_expand_f8_f143_to_f16:
    .word 0x5A7E0100 | ((.Lexpand_end - .Lexpand_descriptor) / 4)
.Lexpand_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_ExpandF8F143ToF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_expand_f8_f143_to_f16
.Lexpand_end:
    br $m10
