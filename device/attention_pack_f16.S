// Attention pack kernels: each runs its codelet on the worker contexts.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_attention_pack_query_f16
    .globl quarn_attention_pack_query_f16
    .type quarn_attention_pack_query_f16, @function
quarn_attention_pack_query_f16:
    .word 0x5A7E0100 | ((.Lpack_query_end - .Lpack_query_descriptor) / 4)
.Lpack_query_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionPackQueryF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_pack_query_f16
.Lpack_query_end:
    br $m10

    .section .text.quarn_attention_pack_key_f16
    .globl quarn_attention_pack_key_f16
    .type quarn_attention_pack_key_f16, @function
quarn_attention_pack_key_f16:
    .word 0x5A7E0100 | ((.Lpack_key_end - .Lpack_key_descriptor) / 4)
.Lpack_key_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionPackKeyF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_pack_key_f16
.Lpack_key_end:
    br $m10

    .section .text.quarn_attention_pack_value_f16
    .globl quarn_attention_pack_value_f16
    .type quarn_attention_pack_value_f16, @function
quarn_attention_pack_value_f16:
    .word 0x5A7E0100 | ((.Lpack_value_end - .Lpack_value_descriptor) / 4)
.Lpack_value_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionPackValueF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_pack_value_f16
.Lpack_value_end:
    br $m10
