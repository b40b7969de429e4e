# The instruction decoder's attribute tables: tools/insn_tables/gen_insn_tables.py
# turns the opcode description into a header of table slots and a source of
# table rows in the build tree.
set(insn_tables_dir "${CMAKE_BINARY_DIR}/generated/confidential")
set(insn_tables_header "${insn_tables_dir}/insn_attr_tables.h")
set(insn_tables_source "${insn_tables_dir}/insn_attr_tables.cpp")
set(insn_tables_tool "${PROJECT_SOURCE_DIR}/tools/insn_tables/gen_insn_tables.py")
set(insn_tables_description "${PROJECT_SOURCE_DIR}/tools/insn_tables/opcode_map.txt")
file(MAKE_DIRECTORY ${insn_tables_dir})
add_custom_command(
  OUTPUT ${insn_tables_header} ${insn_tables_source}
  COMMAND ${Python3_EXECUTABLE} ${insn_tables_tool} ${insn_tables_description}
          ${insn_tables_header} ${insn_tables_source}
  DEPENDS ${insn_tables_tool} ${insn_tables_description}
  COMMENT "Generating the instruction decoder's attribute tables"
  VERBATIM)
add_custom_target(insn_attr_tables DEPENDS ${insn_tables_header} ${insn_tables_source})
