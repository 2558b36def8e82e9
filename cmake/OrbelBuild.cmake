# Build helpers shared by every folder.

# Warnings for our own targets only (never for third-party headers, which are
# included as SYSTEM).
add_library(orbel_warnings INTERFACE)
target_compile_options(orbel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wno-unused-parameter>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)

# Sanitizers apply to the whole tree so that tests and libraries agree.
if(ORBEL_SANITIZE)
  set(_san -fsanitize=${ORBEL_SANITIZE} -fno-omit-frame-pointer)
  if(ORBEL_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
  # Line tables are all a sanitizer report needs; full debug information in
  # every instrumented test executable costs gigabytes of disk.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()

# Debug sections are stored compressed: the tools read them as they are, and
# the build tree shrinks by a factor of three or more.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gz ORBEL_HAVE_GZ)
if(ORBEL_HAVE_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# orbel_module(<name> DIR <dir> [DEPS <targets>...])
#
# A static, position-independent library made of every .cpp in <dir>, with
# hidden symbols. Headers are included from the source root as
# "<subsystem>/<module>/<file>.h". A folder that has no source yet gives an
# interface library, so that dependents can already name it.
function(orbel_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.c)
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE orbel_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# orbel_shared_library(<target> <engine-archive>)
#
# A deliverable: a shared library made of one archive of entry points, linked
# whole, and whatever it references. The version script is the last word on
# what is exported.
function(orbel_shared_library target archive)
  add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.c)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  target_link_options(${target} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map)
  if(NOT ORBEL_SANITIZE)
    # clang's sanitizer runtimes are resolved by the executable, not the library.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
endfunction()

# orbel_each_module_file(<glob> <function>)
#
# Calls <function>(<dir> <file> <stem>) for every file matching <glob> in the
# folders beside the calling CMakeLists.txt whose library orbel_<dir> is part
# of this build (tests/, bench/ and fuzz/ mirror the module folders).
function(orbel_each_module_file glob fn)
  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${_dirs})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} OR NOT TARGET orbel_${dir})
      continue()
    endif()
    file(GLOB _files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${glob})
    foreach(f ${_files})
      get_filename_component(stem ${f} NAME_WE)
      cmake_language(CALL ${fn} ${dir} ${f} ${stem})
    endforeach()
  endforeach()
endfunction()
