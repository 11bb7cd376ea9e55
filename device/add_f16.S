// Element-wise FP16 add, in place: output += second input.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_add_f16
    .globl quarn_add_f16
    .type quarn_add_f16, @function
quarn_add_f16:
    .word 0x5A7E0100 | ((.Ladd_end - .Ladd_descriptor) / 4)
.Ladd_descriptor:
    .word 0x20    // family: add_f16
    .name_of quarn_add_f16
.Ladd_end:
    br $m10
