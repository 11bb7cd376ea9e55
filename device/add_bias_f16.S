// FP16 bias add over a C16 block, in place.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_add_bias_f16_c16
    .globl quarn_add_bias_f16_c16
    .type quarn_add_bias_f16_c16, @function
quarn_add_bias_f16_c16:
    .word 0x5A7E0100 | ((.Ladd_bias_end - .Ladd_bias_descriptor) / 4)
.Ladd_bias_descriptor:
    .word 0x21    // family: add_bias_f16_c16
    .name_of quarn_add_bias_f16_c16
.Ladd_bias_end:
    br $m10
