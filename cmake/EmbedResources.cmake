# kelm_embed_resources(<target> <dir> [NAMESPACE ns HEADER h] [EXTRA NAME=PATH ...])
#
# Adds to <target> an assembly file that pulls every file below <dir> in with .incbin, and a C++
# table that names them: the path below <dir> with each "/" written as "__", in upper case.
# EXTRA pairs embed files that live elsewhere (the npm libraries) under a name of their own.
# The table is ns::kRawResources of the RawResource the header h declares (by default
# core::detail and core/resource_table.h), so that two programs' tables never meet.
# The list is read at configure time (the glob re-runs when files come or go); editing a file
# re-assembles through OBJECT_DEPENDS.
function(kelm_embed_resources target dir)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER" "EXTRA" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE "core::detail")
  endif()
  if(NOT ARG_HEADER)
    set(ARG_HEADER "core/resource_table.h")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*")
  list(SORT files)

  set(entries "")
  foreach(rel IN LISTS files)
    string(REPLACE "/" "__" name "${rel}")
    string(TOUPPER "${name}" name)
    list(APPEND entries "${name}=${dir}/${rel}")
  endforeach()
  foreach(pair IN LISTS ARG_EXTRA)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    string(TOUPPER "${name}" name)
    list(APPEND entries "${name}=${path}")
  endforeach()

  set(asm "/* generated: embedded resources */\n.section .rodata\n")
  set(decl "")
  set(table "")
  set(paths "")
  set(index 0)
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    list(APPEND paths "${path}")
    string(MAKE_C_IDENTIFIER "${target}_resource_${index}" sym)
    string(APPEND asm ".balign 16\n.global ${sym}\n.hidden ${sym}\n${sym}:\n"
                      ".incbin \"${path}\"\n"
                      ".global ${sym}_end\n.hidden ${sym}_end\n${sym}_end:\n")
    string(APPEND decl "extern const unsigned char ${sym}[];\n"
                       "extern const unsigned char ${sym}_end[];\n")
    string(APPEND table "    {\"${name}\", ${sym}, ${sym}_end},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")

  set(cpp "// generated: table of embedded resources\n#include \"${ARG_HEADER}\"\n\n"
          "extern \"C\" {\n${decl}}\n\nnamespace ${ARG_NAMESPACE} {\n\n"
          "const RawResource kRawResources[] = {\n${table}    {nullptr, nullptr, nullptr},\n};\n\n"
          "}  // namespace ${ARG_NAMESPACE}\n")

  set(out_asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S")
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
  file(CONFIGURE OUTPUT "${out_asm}" CONTENT "${asm}" @ONLY)
  file(CONFIGURE OUTPUT "${out_cpp}" CONTENT "${cpp}" @ONLY)
  set_source_files_properties("${out_asm}" PROPERTIES OBJECT_DEPENDS "${paths}")
  target_sources(${target} PRIVATE "${out_asm}" "${out_cpp}")
endfunction()
