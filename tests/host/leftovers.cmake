# Fails when /dev/shm holds an object whose name carries TAG: one that the host's tests made and
# nothing removed. Usage: cmake -DTAG=<tag> -P leftovers.cmake
file(GLOB leftovers "/dev/shm/*${TAG}*")
if(leftovers)
  string(REPLACE ";" "\n  " listed "${leftovers}")
  message(FATAL_ERROR "The host's tests left these in /dev/shm:\n  ${listed}")
endif()
