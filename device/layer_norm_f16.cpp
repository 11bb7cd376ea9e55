// LayerNorm codelets: affine LayerNorm of FP16 rows, plain or with the
// residual add fused in front of it.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .codelet LayerNormAffineF16
    .word 0x5A7E0100 | ((.Llayer_norm_end - .Llayer_norm_descriptor) / 4)
.Llayer_norm_descriptor:
    .word 0x40    // family: layer_norm_codelet
    .word 0    // residual: plain
    .name_of LayerNormAffineF16
.Llayer_norm_end:
    br $m10

    .codelet AddLayerNormAffineF16
    .word 0x5A7E0100 | ((.Ladd_layer_norm_end - .Ladd_layer_norm_descriptor) / 4)
.Ladd_layer_norm_descriptor:
    .word 0x40    // family: layer_norm_codelet
    .word 1    // residual: fused add
    .name_of AddLayerNormAffineF16
.Ladd_layer_norm_end:
    br $m10
