# Fails when /dev/shm holds an object whose name carries TAG: one that the tests made and
# nothing removed. Usage: cmake -DTAG=<tag> -P shmleftovers.cmake
file(GLOB leftovers "/dev/shm/*${TAG}*")
if(leftovers)
  string(REPLACE ";" "\n  " listed "${leftovers}")
  message(FATAL_ERROR "The tests left these in /dev/shm:\n  ${listed}")
endif()
