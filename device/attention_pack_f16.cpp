// Attention pack codelets: copy one head's query, key or value rows out of
// the A16 row shards into the attention buffers.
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

    .codelet AttentionPackQueryF16
    .word 0x5A7E0100 | ((.Lpack_query_end - .Lpack_query_descriptor) / 4)
.Lpack_query_descriptor:
    .word 0x41    // family: attention_pack_codelet
    .word 0    // operand: query
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .name_of AttentionPackQueryF16
.Lpack_query_end:
    br $m10

    .codelet AttentionPackKeyF16
    .word 0x5A7E0100 | ((.Lpack_key_end - .Lpack_key_descriptor) / 4)
.Lpack_key_descriptor:
    .word 0x41    // family: attention_pack_codelet
    .word 1    // operand: key
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .name_of AttentionPackKeyF16
.Lpack_key_end:
    br $m10

    .codelet AttentionPackValueF16
    .word 0x5A7E0100 | ((.Lpack_value_end - .Lpack_value_descriptor) / 4)
.Lpack_value_descriptor:
    .word 0x41    // family: attention_pack_codelet
    .word 2    // operand: value
    .word ATTENTION_HEAD_DIMENSION    // head_dimension
    .word ATTENTION_PADDED_HEAD_DIMENSION    // padded_head_dimension
    .word ATTENTION_KEY_BLOCK_COLUMNS    // key_block_columns
    .name_of AttentionPackValueF16
.Lpack_value_end:
    br $m10
