// FP8 quantisation kernels: each runs its codelet on the worker contexts.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_quantize_a16_to_a32_f143
    .globl quarn_quantize_a16_to_a32_f143
    .type quarn_quantize_a16_to_a32_f143, @function
quarn_quantize_a16_to_a32_f143:
    .word 0x5A7E0100 | ((.Lquantize_end - .Lquantize_descriptor) / 4)
.Lquantize_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_QuantizeA16ToA32F143    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_quantize_a16_to_a32_f143
.Lquantize_end:
    br $m10

    .section .text.quarn_quantize_reblock_a16_to_a32_f143
    .globl quarn_quantize_reblock_a16_to_a32_f143
    .type quarn_quantize_reblock_a16_to_a32_f143, @function
quarn_quantize_reblock_a16_to_a32_f143:
    .word 0x5A7E0100 | ((.Lquantize_reblock_end - .Lquantize_reblock_descriptor) / 4)
.Lquantize_reblock_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_QuantizeReblockA16ToA32F143    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_quantize_reblock_a16_to_a32_f143
.Lquantize_reblock_end:
    br $m10
