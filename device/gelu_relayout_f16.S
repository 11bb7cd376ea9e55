// GeLU (tanh form) of a C16 block, written as A16 rows.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_gelu_f16_c16_to_a16
    .globl quarn_gelu_f16_c16_to_a16
    .type quarn_gelu_f16_c16_to_a16, @function
quarn_gelu_f16_c16_to_a16:
    .word 0x5A7E0100 | ((.Lgelu_end - .Lgelu_descriptor) / 4)
.Lgelu_descriptor:
    .word 0x25    // family: gelu_f16_c16_to_a16
    .name_of quarn_gelu_f16_c16_to_a16
.Lgelu_end:
    br $m10
