// Flash-attention codelets: the block softmax for each pair of query and key
// row classes, and the block merge for each query row class and key block
// position. Compiled once per attention variant: the command line renames
// every class to carry the variant's suffix and gives the head dimensions and
// the variant's four row counts.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif
#ifndef ATTENTION_HEAD_DIMENSION
#error "ATTENTION_HEAD_DIMENSION must be defined"
#endif
#ifndef ATTENTION_PADDED_HEAD_DIMENSION
#error "ATTENTION_PADDED_HEAD_DIMENSION must be defined"
#endif
#ifndef ATTENTION_KEY_BLOCK_COLUMNS
#error "ATTENTION_KEY_BLOCK_COLUMNS must be defined"
#endif
#ifndef ATTENTION_SMALL_QUERY_ROWS
#error "ATTENTION_SMALL_QUERY_ROWS must be defined"
#endif
#ifndef ATTENTION_LARGE_QUERY_ROWS
#error "ATTENTION_LARGE_QUERY_ROWS must be defined"
#endif
#ifndef ATTENTION_SMALL_KEY_ROWS
#error "ATTENTION_SMALL_KEY_ROWS must be defined"
#endif
#ifndef ATTENTION_LARGE_KEY_ROWS
#error "ATTENTION_LARGE_KEY_ROWS must be defined"
#endif

    .codelet AttentionSoftmaxSmallQuerySmallKeyF16
    .word 0x5A7E0100 | ((.Lsoftmax_small_query_small_key_f16_end - .Lsoftmax_small_query_small_key_f16_descriptor) / 4)
.Lsoftmax_small_query_small_key_f16_descriptor:
    .word 0x45    // family: attention_softmax_codelet
    .word 0    // query_class: small
    .word 0    // key_class: small
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionSoftmaxSmallQuerySmallKeyF16
.Lsoftmax_small_query_small_key_f16_end:
    br $m10

    .codelet AttentionSoftmaxSmallQueryLargeKeyF16
    .word 0x5A7E0100 | ((.Lsoftmax_small_query_large_key_f16_end - .Lsoftmax_small_query_large_key_f16_descriptor) / 4)
.Lsoftmax_small_query_large_key_f16_descriptor:
    .word 0x45    // family: attention_softmax_codelet
    .word 0    // query_class: small
    .word 1    // key_class: large
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionSoftmaxSmallQueryLargeKeyF16
.Lsoftmax_small_query_large_key_f16_end:
    br $m10

    .codelet AttentionSoftmaxLargeQuerySmallKeyF16
    .word 0x5A7E0100 | ((.Lsoftmax_large_query_small_key_f16_end - .Lsoftmax_large_query_small_key_f16_descriptor) / 4)
.Lsoftmax_large_query_small_key_f16_descriptor:
    .word 0x45    // family: attention_softmax_codelet
    .word 1    // query_class: large
    .word 0    // key_class: small
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionSoftmaxLargeQuerySmallKeyF16
.Lsoftmax_large_query_small_key_f16_end:
    br $m10

    .codelet AttentionSoftmaxLargeQueryLargeKeyF16
    .word 0x5A7E0100 | ((.Lsoftmax_large_query_large_key_f16_end - .Lsoftmax_large_query_large_key_f16_descriptor) / 4)
.Lsoftmax_large_query_large_key_f16_descriptor:
    .word 0x45    // family: attention_softmax_codelet
    .word 1    // query_class: large
    .word 1    // key_class: large
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionSoftmaxLargeQueryLargeKeyF16
.Lsoftmax_large_query_large_key_f16_end:
    br $m10

    .codelet AttentionMergeSmallQuerySingleBlockF16
    .word 0x5A7E0100 | ((.Lmerge_small_query_single_block_f16_end - .Lmerge_small_query_single_block_f16_descriptor) / 4)
.Lmerge_small_query_single_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 0    // query_class: small
    .word 0    // block_position: single
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeSmallQuerySingleBlockF16
.Lmerge_small_query_single_block_f16_end:
    br $m10

    .codelet AttentionMergeSmallQueryInitialBlockF16
    .word 0x5A7E0100 | ((.Lmerge_small_query_initial_block_f16_end - .Lmerge_small_query_initial_block_f16_descriptor) / 4)
.Lmerge_small_query_initial_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 0    // query_class: small
    .word 1    // block_position: initial
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeSmallQueryInitialBlockF16
.Lmerge_small_query_initial_block_f16_end:
    br $m10

    .codelet AttentionMergeSmallQueryMiddleBlockF16
    .word 0x5A7E0100 | ((.Lmerge_small_query_middle_block_f16_end - .Lmerge_small_query_middle_block_f16_descriptor) / 4)
.Lmerge_small_query_middle_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 0    // query_class: small
    .word 2    // block_position: middle
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeSmallQueryMiddleBlockF16
.Lmerge_small_query_middle_block_f16_end:
    br $m10

    .codelet AttentionMergeSmallQueryFinalBlockF16
    .word 0x5A7E0100 | ((.Lmerge_small_query_final_block_f16_end - .Lmerge_small_query_final_block_f16_descriptor) / 4)
.Lmerge_small_query_final_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 0    // query_class: small
    .word 3    // block_position: final
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeSmallQueryFinalBlockF16
.Lmerge_small_query_final_block_f16_end:
    br $m10

    .codelet AttentionMergeLargeQuerySingleBlockF16
    .word 0x5A7E0100 | ((.Lmerge_large_query_single_block_f16_end - .Lmerge_large_query_single_block_f16_descriptor) / 4)
.Lmerge_large_query_single_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 1    // query_class: large
    .word 0    // block_position: single
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeLargeQuerySingleBlockF16
.Lmerge_large_query_single_block_f16_end:
    br $m10

    .codelet AttentionMergeLargeQueryInitialBlockF16
    .word 0x5A7E0100 | ((.Lmerge_large_query_initial_block_f16_end - .Lmerge_large_query_initial_block_f16_descriptor) / 4)
.Lmerge_large_query_initial_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 1    // query_class: large
    .word 1    // block_position: initial
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeLargeQueryInitialBlockF16
.Lmerge_large_query_initial_block_f16_end:
    br $m10

    .codelet AttentionMergeLargeQueryMiddleBlockF16
    .word 0x5A7E0100 | ((.Lmerge_large_query_middle_block_f16_end - .Lmerge_large_query_middle_block_f16_descriptor) / 4)
.Lmerge_large_query_middle_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 1    // query_class: large
    .word 2    // block_position: middle
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeLargeQueryMiddleBlockF16
.Lmerge_large_query_middle_block_f16_end:
    br $m10

    .codelet AttentionMergeLargeQueryFinalBlockF16
    .word 0x5A7E0100 | ((.Lmerge_large_query_final_block_f16_end - .Lmerge_large_query_final_block_f16_descriptor) / 4)
.Lmerge_large_query_final_block_f16_descriptor:
    .word 0x46    // family: attention_merge_codelet
    .word 1    // query_class: large
    .word 3    // block_position: final
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .word ATTENTION_SMALL_QUERY_ROWS    // small_query_rows
    .word ATTENTION_LARGE_QUERY_ROWS    // large_query_rows
    .word ATTENTION_SMALL_KEY_ROWS    // small_key_rows
    .word ATTENTION_LARGE_KEY_ROWS    // large_key_rows
    .name_of AttentionMergeLargeQueryFinalBlockF16
.Lmerge_large_query_final_block_f16_end:
    br $m10
