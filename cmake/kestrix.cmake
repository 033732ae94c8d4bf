# Helpers shared by the subsystem folders, the tests, the benchmarks and the fuzz targets.

set(KESTRIX_LIBRARIES "" CACHE INTERNAL "")

# kestrix_library(NAME [DEPS lib...]): a static library of every .cpp in the calling folder.
# DEPS name outside libraries only: the subsystem libraries call each other in both directions
# and are linked together, whole, through kestrix_framework.
function(kestrix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set(KESTRIX_LIBRARIES ${KESTRIX_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# The whole framework, every library linked whole: many files register records at static
# initialisation, and a plain static link would drop the object files nothing references.
function(kestrix_framework_target)
  add_library(kestrix_framework INTERFACE)
  if(KESTRIX_LIBRARIES)
    target_link_libraries(kestrix_framework INTERFACE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${KESTRIX_LIBRARIES}>")
  endif()
endfunction()
