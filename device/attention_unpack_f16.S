// Attention unpack kernel: runs its codelet on the worker contexts.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_attention_unpack_head_f16
    .globl quarn_attention_unpack_head_f16
    .type quarn_attention_unpack_head_f16, @function
quarn_attention_unpack_head_f16:
    .word 0x5A7E0100 | ((.Lunpack_end - .Lunpack_descriptor) / 4)
.Lunpack_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionUnpackHeadF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_unpack_head_f16
.Lunpack_end:
    br $m10
