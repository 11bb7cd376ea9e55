// FP16 row reblocking (A16 or C16 source into A16 rows) and the 64-bit copy.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_reblock_f16_a16_to_a16
    .globl quarn_reblock_f16_a16_to_a16
    .type quarn_reblock_f16_a16_to_a16, @function
quarn_reblock_f16_a16_to_a16:
    .word 0x5A7E0100 | ((.Lreblock_a16_end - .Lreblock_a16_descriptor) / 4)
.Lreblock_a16_descriptor:
    .word 0x23    // family: reblock_f16
    .word 0    // source_layout: A16
    .name_of quarn_reblock_f16_a16_to_a16
.Lreblock_a16_end:
    br $m10

    .section .text.quarn_reblock_f16_c16_to_a16
    .globl quarn_reblock_f16_c16_to_a16
    .type quarn_reblock_f16_c16_to_a16, @function
quarn_reblock_f16_c16_to_a16:
    .word 0x5A7E0100 | ((.Lreblock_c16_end - .Lreblock_c16_descriptor) / 4)
.Lreblock_c16_descriptor:
    .word 0x23    // family: reblock_f16
    .word 1    // source_layout: C16
    .name_of quarn_reblock_f16_c16_to_a16
.Lreblock_c16_end:
    br $m10

    .section .text.quarn_copy_u64
    .globl quarn_copy_u64
    .type quarn_copy_u64, @function
quarn_copy_u64:
    .word 0x5A7E0100 | ((.Lcopy_end - .Lcopy_descriptor) / 4)
.Lcopy_descriptor:
    .word 0x24    // family: copy_u64
    .name_of quarn_copy_u64
.Lcopy_end:
    br $m10
