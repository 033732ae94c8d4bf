# The KestrixIPC extension module for the interpreter's tests (never installed): the module's own
# sources and the layers below them built again as position-independent code, without the
# sanitizers, because the interpreter that loads the module (/usr/bin/python3.11) is built
# without them. The module does not link libpython: the interpreter that loads it provides it.
# The outside libraries of the layers, as their own folders find them, except that a module
# takes Boost's shared libraries: the static ones are not built for shared objects.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
set(Boost_USE_STATIC_LIBS OFF)
find_package(Boost 1.74 REQUIRED COMPONENTS python311 filesystem regex)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PYTHON_EXTENSION REQUIRED IMPORTED_TARGET python3)

set(module_layers platform core environment services)
foreach(layer IN LISTS module_layers)
  get_target_property(sources ${layer} SOURCES)
  get_target_property(includes ${layer} INCLUDE_DIRECTORIES)
  get_target_property(links ${layer} LINK_LIBRARIES)
  list(TRANSFORM links REPLACE "^kestrix_whole_(.*)$" "kestrix_module_\\1")
  add_library(kestrix_module_${layer} STATIC EXCLUDE_FROM_ALL ${sources})
  target_include_directories(kestrix_module_${layer} PRIVATE ${includes})
  target_link_libraries(kestrix_module_${layer} PUBLIC ${links})
  # After the project's -fPIE and sanitizer options, so that these win.
  target_compile_options(kestrix_module_${layer} PRIVATE -fPIC -fno-sanitize=all)
  get_target_property(dependencies ${layer} MANUALLY_ADDED_DEPENDENCIES)
  if(dependencies)
    add_dependencies(kestrix_module_${layer} ${dependencies})
  endif()
endforeach()

# The shared-memory channel with its parts in ipc/shm; the database channel stays out, as the
# module offers only the shared-memory one.
file(GLOB shm_channel_parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ipc/shm/*.cpp)
add_library(kestrix_ipc_module MODULE EXCLUDE_FROM_ALL
  ${CMAKE_SOURCE_DIR}/python/kestrixipc.cpp
  ${CMAKE_SOURCE_DIR}/ipc/ipcchannel.cpp
  ${CMAKE_SOURCE_DIR}/ipc/shmipcchannel.cpp
  ${shm_channel_parts}
  ${CMAKE_SOURCE_DIR}/python/pythonmodule.cpp)
target_include_directories(kestrix_ipc_module PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(kestrix_ipc_module PRIVATE -fPIC -fno-sanitize=all)
target_link_options(kestrix_ipc_module PRIVATE -fno-sanitize=all)
target_link_libraries(kestrix_ipc_module PRIVATE kestrix_module_services Boost::python311
  PkgConfig::PYTHON_EXTENSION)
set_target_properties(kestrix_ipc_module PROPERTIES
  PREFIX "" OUTPUT_NAME KestrixIPC SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/pymodule)

add_dependencies(python_kestrixipc kestrix_ipc_module)
target_compile_definitions(python_kestrixipc PRIVATE
  KESTRIX_IPC_MODULE_DIR="${CMAKE_CURRENT_BINARY_DIR}/pymodule")
