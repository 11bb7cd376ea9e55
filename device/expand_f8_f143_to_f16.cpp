// FP8 expansion codelet: expands a block of FP8 "143" weights with its block
// scales into FP16.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .codelet ExpandF8F143ToF16
    .word 0x5A7E0100 | ((.Lexpand_end - .Lexpand_descriptor) / 4)
.Lexpand_descriptor:
    .word 0x43    // family: expand_f8_codelet
    .name_of ExpandF8F143ToF16
.Lexpand_end:
    br $m10
