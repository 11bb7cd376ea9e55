// Attention unpack codelet: copies one head's FP16 output back into A16 rows.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif
#ifndef ATTENTION_HEAD_DIMENSION
#error "ATTENTION_HEAD_DIMENSION must be defined"
#endif

    .codelet AttentionUnpackHeadF16
    .word 0x5A7E0100 | ((.Lunpack_end - .Lunpack_descriptor) / 4)
.Lunpack_descriptor:
    .word 0x42    // family: attention_unpack_codelet
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .name_of AttentionUnpackHeadF16
.Lunpack_end:
    br $m10
