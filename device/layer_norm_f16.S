// LayerNorm kernels: each runs its codelet on the worker contexts.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_layer_norm_affine_f16
    .globl quarn_layer_norm_affine_f16
    .type quarn_layer_norm_affine_f16, @function
quarn_layer_norm_affine_f16:
    .word 0x5A7E0100 | ((.Llayer_norm_end - .Llayer_norm_descriptor) / 4)
.Llayer_norm_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_LayerNormAffineF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_layer_norm_affine_f16
.Llayer_norm_end:
    br $m10

    .section .text.quarn_add_layer_norm_affine_f16
    .globl quarn_add_layer_norm_affine_f16
    .type quarn_add_layer_norm_affine_f16, @function
quarn_add_layer_norm_affine_f16:
    .word 0x5A7E0100 | ((.Ladd_layer_norm_end - .Ladd_layer_norm_descriptor) / 4)
.Ladd_layer_norm_descriptor:
    .word 0x27    // family: codelet_wrapper
    .word __runCodelet_AddLayerNormAffineF16    // codelet
    .word quarn_worker_run_codelets    // worker_routine
    .name_of quarn_add_layer_norm_affine_f16
.Ladd_layer_norm_end:
    br $m10
