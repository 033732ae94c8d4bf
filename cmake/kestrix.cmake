# Helpers shared by the subsystem folders, the tests, the benchmarks and the fuzz targets.
#
# The layers link one way. Each subsystem library names the layers directly below it (LAYERS) and
# reaches everything lower through them; nothing links upward, so a call into a higher layer fails
# to link. Many files register records at static initialisation, and a plain static link would
# drop the object files nothing references, so every layer is linked whole: kestrix_whole_<name>
# stands for the library and all the layers below it, each linked whole.

set(KESTRIX_LIBRARIES "" CACHE INTERNAL "")

# kestrix_system_library(NAME IMPORTED ARCHIVE): kestrix_NAME, an outside library linked as its
# shared object (the imported target IMPORTED), or from its static archive ARCHIVE (a file name
# such as libz.a) for a target whose KESTRIX_STATIC_LIBRARIES property is set: the updater program,
# whose start then neither loads nor relocates the shared object (host/CMakeLists.txt).
function(kestrix_system_library name imported archive)
  find_library(KESTRIX_${name}_ARCHIVE ${archive})
  add_library(kestrix_${name} INTERFACE)
  get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(kestrix_${name} INTERFACE ${includes})
  if(NOT KESTRIX_${name}_ARCHIVE)
    target_link_libraries(kestrix_${name} INTERFACE ${imported})
    return()
  endif()
  set(static "$<BOOL:$<TARGET_PROPERTY:KESTRIX_STATIC_LIBRARIES>>")
  target_link_libraries(kestrix_${name} INTERFACE "$<$<NOT:${static}>:${imported}>"
    "$<${static}:${KESTRIX_${name}_ARCHIVE}>")
endfunction()

# kestrix_library(NAME [LAYERS lib...] [DEPS lib...]): a static library of every .cpp in the
# calling folder, on top of the subsystem libraries LAYERS and the outside libraries DEPS.
function(kestrix_library name)
  cmake_parse_arguments(ARG "" "" "LAYERS;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kestrix_whole_${name} INTERFACE)
  foreach(layer IN LISTS ARG_LAYERS)
    target_link_libraries(kestrix_whole_${name} INTERFACE kestrix_whole_${layer})
  endforeach()
  target_link_libraries(kestrix_whole_${name} INTERFACE ${ARG_DEPS})
  target_include_directories(kestrix_whole_${name} INTERFACE ${CMAKE_SOURCE_DIR})
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(layer IN LISTS ARG_LAYERS)
    target_link_libraries(${name} PUBLIC kestrix_whole_${layer})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(kestrix_whole_${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  set(KESTRIX_LIBRARIES ${KESTRIX_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# The whole framework, for the program, the benchmarks and the fuzz targets.
function(kestrix_framework_target)
  add_library(kestrix_framework INTERFACE)
  foreach(dir IN LISTS KESTRIX_SUBSYSTEMS)
    if(TARGET kestrix_whole_${dir})
      target_link_libraries(kestrix_framework INTERFACE kestrix_whole_${dir})
    endif()
  endforeach()
endfunction()
