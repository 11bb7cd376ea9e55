// FP8 quantisation codelets: FP16 A16 rows into FP8 "143" A32 rows, in place
// or while reblocking.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .codelet QuantizeA16ToA32F143
    .word 0x5A7E0100 | ((.Lquantize_end - .Lquantize_descriptor) / 4)
.Lquantize_descriptor:
    .word 0x44    // family: quantize_codelet
    .word 0    // reblock: no
    .name_of QuantizeA16ToA32F143
.Lquantize_end:
    br $m10

    .codelet QuantizeReblockA16ToA32F143
    .word 0x5A7E0100 | ((.Lquantize_reblock_end - .Lquantize_reblock_descriptor) / 4)
.Lquantize_reblock_descriptor:
    .word 0x44    // family: quantize_codelet
    .word 1    // reblock: yes
    .name_of QuantizeReblockA16ToA32F143
.Lquantize_reblock_end:
    br $m10
