# The build banner: the text that names this build (project, version,
# compiler, build time). The random source hashes it, so it is generated at
# configure time into the build tree and compiled into the image and the host
# library alike. string(TIMESTAMP) honours SOURCE_DATE_EPOCH for reproducible
# builds.
set(build_banner_version "0.1")
string(TIMESTAMP build_banner_time "%Y-%m-%d %H:%M:%S UTC" UTC)
set(build_banner_text
  "${PROJECT_NAME} version ${build_banner_version} (${CMAKE_CXX_COMPILER_ID} C++ ${CMAKE_CXX_COMPILER_VERSION}, freestanding x86-64) #1 built ${build_banner_time}\\n")
string(REPLACE "\"" "\\\"" build_banner_text "${build_banner_text}")
set(build_banner_source "${CMAKE_BINARY_DIR}/generated/build_banner.cpp")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_banner.cpp.in ${build_banner_source} @ONLY)
