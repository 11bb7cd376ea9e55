// Flash-attention kernels: one wrapper per codelet class, and the conversion
// of the FP32 accumulators into the FP16 output. Compiled once per attention
// variant: the command line renames every kernel symbol and codelet entry to
// carry the variant's suffix. The QK and PV products come from the GEMM source.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_attention_softmax_small_query_small_key_f16
    .globl quarn_attention_softmax_small_query_small_key_f16
    .type quarn_attention_softmax_small_query_small_key_f16, @function
quarn_attention_softmax_small_query_small_key_f16:
    .word 0x5A7E0100 | ((.Lsoftmax_small_query_small_key_f16_end - .Lsoftmax_small_query_small_key_f16_descriptor) / 4)
.Lsoftmax_small_query_small_key_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_softmax_small_query_small_key_f16
.Lsoftmax_small_query_small_key_f16_end:
    br $m10

    .section .text.quarn_attention_softmax_small_query_large_key_f16
    .globl quarn_attention_softmax_small_query_large_key_f16
    .type quarn_attention_softmax_small_query_large_key_f16, @function
quarn_attention_softmax_small_query_large_key_f16:
    .word 0x5A7E0100 | ((.Lsoftmax_small_query_large_key_f16_end - .Lsoftmax_small_query_large_key_f16_descriptor) / 4)
.Lsoftmax_small_query_large_key_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_softmax_small_query_large_key_f16
.Lsoftmax_small_query_large_key_f16_end:
    br $m10

    .section .text.quarn_attention_softmax_large_query_small_key_f16
    .globl quarn_attention_softmax_large_query_small_key_f16
    .type quarn_attention_softmax_large_query_small_key_f16, @function
quarn_attention_softmax_large_query_small_key_f16:
    .word 0x5A7E0100 | ((.Lsoftmax_large_query_small_key_f16_end - .Lsoftmax_large_query_small_key_f16_descriptor) / 4)
.Lsoftmax_large_query_small_key_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_softmax_large_query_small_key_f16
.Lsoftmax_large_query_small_key_f16_end:
    br $m10

    .section .text.quarn_attention_softmax_large_query_large_key_f16
    .globl quarn_attention_softmax_large_query_large_key_f16
    .type quarn_attention_softmax_large_query_large_key_f16, @function
quarn_attention_softmax_large_query_large_key_f16:
    .word 0x5A7E0100 | ((.Lsoftmax_large_query_large_key_f16_end - .Lsoftmax_large_query_large_key_f16_descriptor) / 4)
.Lsoftmax_large_query_large_key_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_softmax_large_query_large_key_f16
.Lsoftmax_large_query_large_key_f16_end:
    br $m10

    .section .text.quarn_attention_merge_small_query_single_block_f16
    .globl quarn_attention_merge_small_query_single_block_f16
    .type quarn_attention_merge_small_query_single_block_f16, @function
quarn_attention_merge_small_query_single_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_small_query_single_block_f16_end - .Lmerge_small_query_single_block_f16_descriptor) / 4)
.Lmerge_small_query_single_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeSmallQuerySingleBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_small_query_single_block_f16
.Lmerge_small_query_single_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_small_query_initial_block_f16
    .globl quarn_attention_merge_small_query_initial_block_f16
    .type quarn_attention_merge_small_query_initial_block_f16, @function
quarn_attention_merge_small_query_initial_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_small_query_initial_block_f16_end - .Lmerge_small_query_initial_block_f16_descriptor) / 4)
.Lmerge_small_query_initial_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeSmallQueryInitialBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_small_query_initial_block_f16
.Lmerge_small_query_initial_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_small_query_middle_block_f16
    .globl quarn_attention_merge_small_query_middle_block_f16
    .type quarn_attention_merge_small_query_middle_block_f16, @function
quarn_attention_merge_small_query_middle_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_small_query_middle_block_f16_end - .Lmerge_small_query_middle_block_f16_descriptor) / 4)
.Lmerge_small_query_middle_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeSmallQueryMiddleBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_small_query_middle_block_f16
.Lmerge_small_query_middle_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_small_query_final_block_f16
    .globl quarn_attention_merge_small_query_final_block_f16
    .type quarn_attention_merge_small_query_final_block_f16, @function
quarn_attention_merge_small_query_final_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_small_query_final_block_f16_end - .Lmerge_small_query_final_block_f16_descriptor) / 4)
.Lmerge_small_query_final_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeSmallQueryFinalBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_small_query_final_block_f16
.Lmerge_small_query_final_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_large_query_single_block_f16
    .globl quarn_attention_merge_large_query_single_block_f16
    .type quarn_attention_merge_large_query_single_block_f16, @function
quarn_attention_merge_large_query_single_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_large_query_single_block_f16_end - .Lmerge_large_query_single_block_f16_descriptor) / 4)
.Lmerge_large_query_single_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeLargeQuerySingleBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_large_query_single_block_f16
.Lmerge_large_query_single_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_large_query_initial_block_f16
    .globl quarn_attention_merge_large_query_initial_block_f16
    .type quarn_attention_merge_large_query_initial_block_f16, @function
quarn_attention_merge_large_query_initial_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_large_query_initial_block_f16_end - .Lmerge_large_query_initial_block_f16_descriptor) / 4)
.Lmerge_large_query_initial_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeLargeQueryInitialBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_large_query_initial_block_f16
.Lmerge_large_query_initial_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_large_query_middle_block_f16
    .globl quarn_attention_merge_large_query_middle_block_f16
    .type quarn_attention_merge_large_query_middle_block_f16, @function
quarn_attention_merge_large_query_middle_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_large_query_middle_block_f16_end - .Lmerge_large_query_middle_block_f16_descriptor) / 4)
.Lmerge_large_query_middle_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeLargeQueryMiddleBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_large_query_middle_block_f16
.Lmerge_large_query_middle_block_f16_end:
    br $m10

    .section .text.quarn_attention_merge_large_query_final_block_f16
    .globl quarn_attention_merge_large_query_final_block_f16
    .type quarn_attention_merge_large_query_final_block_f16, @function
quarn_attention_merge_large_query_final_block_f16:
    .word 0x5A7E0100 | ((.Lmerge_large_query_final_block_f16_end - .Lmerge_large_query_final_block_f16_descriptor) / 4)
.Lmerge_large_query_final_block_f16_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AttentionMergeLargeQueryFinalBlockF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_attention_merge_large_query_final_block_f16
.Lmerge_large_query_final_block_f16_end:
    br $m10

    .section .text.quarn_attention_f32_to_f16
    .globl quarn_attention_f32_to_f16
    .type quarn_attention_f32_to_f16, @function
quarn_attention_f32_to_f16:
    .word 0x5A7E0100 | ((.Lf32_to_f16_end - .Lf32_to_f16_descriptor) / 4)
.Lf32_to_f16_descriptor:
    .word 0x28    // family: attention_f32_to_f16
    .name_of quarn_attention_f32_to_f16
.Lf32_to_f16_end:
    br $m10
