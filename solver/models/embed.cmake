# Turns the model files of the blind solver into a C++ source of byte arrays
# at configure time, so the build needs neither the Debian packages the
# models come from nor python; editing a model file reconfigures.
set(zelkor_model_names z80 6502 68000 x86 8051 text
    arm thumb mips mipsel powerpc sh sparc riscv avr h8300 hc08 stm8 sm83
    68000-even 68000-odd mips-even mips-odd powerpc-even powerpc-odd arm-even arm-odd)
set(zelkor_model_source "${CMAKE_CURRENT_BINARY_DIR}/blind_model_data.cpp")
set(zelkor_model_arrays "")
set(zelkor_model_table "")
set(index 0)
foreach(name IN LISTS zelkor_model_names)
  set(file "${CMAKE_CURRENT_SOURCE_DIR}/solver/models/${name}.model")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)" "0x\\1," hex "${hex}")
  string(APPEND zelkor_model_arrays "const unsigned char model${index}[] = {${hex}};\n")
  string(APPEND zelkor_model_table "    {\"${name}\", model${index}, sizeof model${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(GENERATE OUTPUT "${zelkor_model_source}" CONTENT
"// Made by solver/models/embed.cmake from solver/models/*.model; do not edit.
#include \"solver/models/embedded.h\"

namespace {
${zelkor_model_arrays}}  // namespace

const EmbeddedModelFile embeddedModelFiles[] = {
${zelkor_model_table}};
const std::size_t embeddedModelFileCount = ${index};
")
