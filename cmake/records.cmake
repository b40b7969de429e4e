# The records' layout for the programs that cannot include C++: the host
# program record_layout (tools/records/) is compiled against include/ and
# prints every CHECK_FIELD-checked field's offset and width, and the shared
# constants, as the Python module tools/boot_layout.py and the assembly and
# linker-script include generated/boot_layout.h of the build tree. Target
# boot_layout makes both; BOOT_LAYOUT_INCLUDE_DIR holds the include.
add_executable(record_layout ${PROJECT_SOURCE_DIR}/tools/records/record_layout.cpp)
target_compile_options(record_layout PRIVATE -std=c++20 ${boot_warning_flags})
target_include_directories(record_layout PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})

set(BOOT_LAYOUT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
set(BOOT_LAYOUT_HEADER ${BOOT_LAYOUT_INCLUDE_DIR}/boot_layout.h)
set(BOOT_LAYOUT_PYTHON ${CMAKE_BINARY_DIR}/tools/boot_layout.py)
# Each file is replaced only when its text changes, so that relinking
# record_layout (a record header touched, no offset moved) rebuilds nothing
# that reads the layout; the stamp records that the check ran.
set(boot_layout_stamp ${CMAKE_BINARY_DIR}/generated/boot_layout.stamp)
add_custom_command(OUTPUT ${boot_layout_stamp}
  BYPRODUCTS ${BOOT_LAYOUT_HEADER} ${BOOT_LAYOUT_PYTHON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BOOT_LAYOUT_INCLUDE_DIR} ${CMAKE_BINARY_DIR}/tools
  COMMAND record_layout asm > ${BOOT_LAYOUT_HEADER}.new
  COMMAND record_layout python > ${BOOT_LAYOUT_PYTHON}.new
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BOOT_LAYOUT_HEADER}.new ${BOOT_LAYOUT_HEADER}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BOOT_LAYOUT_PYTHON}.new ${BOOT_LAYOUT_PYTHON}
  COMMAND ${CMAKE_COMMAND} -E touch ${boot_layout_stamp}
  DEPENDS record_layout
  COMMENT "Writing the records' layout for Python and assembly")
# The reader of the module, beside it.
configure_file(${PROJECT_SOURCE_DIR}/tools/boot_records.py ${CMAKE_BINARY_DIR}/tools/boot_records.py COPYONLY)
add_custom_target(boot_layout ALL DEPENDS ${boot_layout_stamp})
