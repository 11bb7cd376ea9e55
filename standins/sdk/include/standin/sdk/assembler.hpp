// The stand-in compiler's assembler: turns a preprocessed kernel source into
// a relocatable Colossus object.
//
// Statements (one per line, after any number of `label:` definitions):
//   .section NAME [, "flags" [, @progbits|@nobits]]   flags from the name for
//            .text* ("ax"), .rodata* ("a"), .data* ("aw"), .bss* ("aw", nobits)
//   .globl NAME[, NAME...]     .type NAME, @function|@object
//   .align N (bytes)           .word EXPR[, EXPR...]      .space N[, FILL]
//   .codelet CLASS             codelet sources only: starts the global
//            function __runCodelet_CLASS in its own section .text.__runCodelet_CLASS
//   .name_of NAME              NAME's final name, NUL-terminated, zero-padded
//            to a word: a symbol of this file, or a codelet class (whose
//            entry symbol's name it writes)
//   setzi $mR, EXPR    call $mL, EXPR    br $mR    brz EXPR
//   add $mD, $mS, IMM16    ld32 $mD, $mB, WORDS    st32 $mS, $mB, WORDS
// Expressions: integers, symbols and the C operators; a value is a constant
// or one symbol plus a constant (the difference of two labels of one section
// is a constant). Symbol operands become relocations: 3 for setzi, 8 for call
// and brz, 4 for .word; a target defined locally goes through its section's
// symbol plus an addend. Labels starting ".L" stay out of the symbol table;
// other labels are local untyped symbols; globals are functions in code
// sections (objects elsewhere) unless .type says otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ipu/support/result.hpp"
#include "standin/sdk/object_writer.hpp"
#include "standin/sdk/source_error.hpp"

namespace standin::sdk {

enum class SourceKind { Assembly, Codelet };  // ".S" or ".cpp"

struct AssembledObject {
  RelocatableObject object;
  std::vector<std::string> codelets;  // classes, in source order
};

ipu::Result<AssembledObject, SourceError> assemble(std::string_view text, SourceKind kind);

}  // namespace standin::sdk
