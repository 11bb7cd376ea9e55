// FP16 relayout of a C16 block into A16 rows.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_relayout_f16_c16_to_a16
    .globl quarn_relayout_f16_c16_to_a16
    .type quarn_relayout_f16_c16_to_a16, @function
quarn_relayout_f16_c16_to_a16:
    .word 0x5A7E0100 | ((.Lrelayout_end - .Lrelayout_descriptor) / 4)
.Lrelayout_descriptor:
    .word 0x22    // family: relayout_f16_c16_to_a16
    .name_of quarn_relayout_f16_c16_to_a16
.Lrelayout_end:
    br $m10
