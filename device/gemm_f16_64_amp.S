// Blocked GEMM row kernels (AMP, 64-wide): one object serves one block shape.
//
// Compiled once per shape, and all of those objects go into one link, so the
// source defines exactly the symbols its *_SYMBOL defines name and no other
// global: GEMM_INIT_SMALL_SYMBOL and GEMM_ACCUMULATE_SMALL_SYMBOL for
// GEMM_SMALL_ROWS rows, and with GEMM_LARGE_ROWS also GEMM_INIT_LARGE_SYMBOL
// and GEMM_ACCUMULATE_LARGE_SYMBOL. The element kind comes from
// GEMM_INTERLEAVED_WEIGHTS (FP16 with FP8 weights) or GEMM_NATIVE_FP8.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif
#ifndef GEMM_INNER_BLOCK_DIMENSION
#error "GEMM_INNER_BLOCK_DIMENSION must be defined"
#endif
#ifndef GEMM_OUTPUT_COLUMNS
#error "GEMM_OUTPUT_COLUMNS must be defined"
#endif
#ifndef GEMM_SMALL_ROWS
#error "GEMM_SMALL_ROWS must be defined"
#endif
#ifndef GEMM_INIT_SMALL_SYMBOL
#error "GEMM_INIT_SMALL_SYMBOL must be defined"
#endif
#ifndef GEMM_ACCUMULATE_SMALL_SYMBOL
#error "GEMM_ACCUMULATE_SMALL_SYMBOL must be defined"
#endif
#ifdef GEMM_LARGE_ROWS
#ifndef GEMM_INIT_LARGE_SYMBOL
#error "GEMM_INIT_LARGE_SYMBOL must be defined"
#endif
#ifndef GEMM_ACCUMULATE_LARGE_SYMBOL
#error "GEMM_ACCUMULATE_LARGE_SYMBOL must be defined"
#endif
#ifdef GEMM_SINGLE_ROWS
#error "GEMM_SINGLE_ROWS and GEMM_LARGE_ROWS exclude each other"
#endif
#endif
#if defined(GEMM_INTERLEAVED_WEIGHTS) && defined(GEMM_NATIVE_FP8)
#error "GEMM_INTERLEAVED_WEIGHTS and GEMM_NATIVE_FP8 exclude each other"
#endif
#if defined(GEMM_NATIVE_FP8)
#define GEMM_ELEMENT_KIND 2
#elif defined(GEMM_INTERLEAVED_WEIGHTS)
#define GEMM_ELEMENT_KIND 1
#else
#define GEMM_ELEMENT_KIND 0
#endif

    .section .text.GEMM_INIT_SMALL_SYMBOL
    .globl GEMM_INIT_SMALL_SYMBOL
    .type GEMM_INIT_SMALL_SYMBOL, @function
GEMM_INIT_SMALL_SYMBOL:
    .word 0x5A7E0100 | ((.Linit_small_end - .Linit_small_descriptor) / 4)
.Linit_small_descriptor:
    .word 0x26    // family: gemm
    .word 0    // accumulate: no, initialise
    .word GEMM_SMALL_ROWS    // rows
    .word GEMM_INNER_BLOCK_DIMENSION    // inner_block
    .word GEMM_OUTPUT_COLUMNS    // output_columns
    .word GEMM_ELEMENT_KIND    // element_kind
    .name_of GEMM_INIT_SMALL_SYMBOL
.Linit_small_end:
    br $m10

    .section .text.GEMM_ACCUMULATE_SMALL_SYMBOL
    .globl GEMM_ACCUMULATE_SMALL_SYMBOL
    .type GEMM_ACCUMULATE_SMALL_SYMBOL, @function
GEMM_ACCUMULATE_SMALL_SYMBOL:
    .word 0x5A7E0100 | ((.Laccumulate_small_end - .Laccumulate_small_descriptor) / 4)
.Laccumulate_small_descriptor:
    .word 0x26    // family: gemm
    .word 1    // accumulate: yes
    .word GEMM_SMALL_ROWS    // rows
    .word GEMM_INNER_BLOCK_DIMENSION    // inner_block
    .word GEMM_OUTPUT_COLUMNS    // output_columns
    .word GEMM_ELEMENT_KIND    // element_kind
    .name_of GEMM_ACCUMULATE_SMALL_SYMBOL
.Laccumulate_small_end:
    br $m10

#ifdef GEMM_LARGE_ROWS
    .section .text.GEMM_INIT_LARGE_SYMBOL
    .globl GEMM_INIT_LARGE_SYMBOL
    .type GEMM_INIT_LARGE_SYMBOL, @function
GEMM_INIT_LARGE_SYMBOL:
    .word 0x5A7E0100 | ((.Linit_large_end - .Linit_large_descriptor) / 4)
.Linit_large_descriptor:
    .word 0x26    // family: gemm
    .word 0    // accumulate: no, initialise
    .word GEMM_LARGE_ROWS    // rows
    .word GEMM_INNER_BLOCK_DIMENSION    // inner_block
    .word GEMM_OUTPUT_COLUMNS    // output_columns
    .word GEMM_ELEMENT_KIND    // element_kind
    .name_of GEMM_INIT_LARGE_SYMBOL
.Linit_large_end:
    br $m10

    .section .text.GEMM_ACCUMULATE_LARGE_SYMBOL
    .globl GEMM_ACCUMULATE_LARGE_SYMBOL
    .type GEMM_ACCUMULATE_LARGE_SYMBOL, @function
GEMM_ACCUMULATE_LARGE_SYMBOL:
    .word 0x5A7E0100 | ((.Laccumulate_large_end - .Laccumulate_large_descriptor) / 4)
.Laccumulate_large_descriptor:
    .word 0x26    // family: gemm
    .word 1    // accumulate: yes
    .word GEMM_LARGE_ROWS    // rows
    .word GEMM_INNER_BLOCK_DIMENSION    // inner_block
    .word GEMM_OUTPUT_COLUMNS    // output_columns
    .word GEMM_ELEMENT_KIND    // element_kind
    .name_of GEMM_ACCUMULATE_LARGE_SYMBOL
.Laccumulate_large_end:
    br $m10
#endif
