// Worker support: runs a codelet on the tile's worker contexts. Every codelet
// wrapper names this routine and its codelet's entry in its descriptor.
#ifndef __QUARN_STANDIN__
#error "these kernel bodies are stand-in placeholders: compile them with the stand-in SDK"
#endif

    .section .text.quarn_worker_run_codelets
    .globl quarn_worker_run_codelets
    .type quarn_worker_run_codelets, @function
quarn_worker_run_codelets:
    .word 0x5A7E0100 | ((.Lrun_codelets_end - .Lrun_codelets_descriptor) / 4)
.Lrun_codelets_descriptor:
    .word 0x0A    // family: worker_run_codelets
    .name_of quarn_worker_run_codelets
.Lrun_codelets_end:
    br $m9
