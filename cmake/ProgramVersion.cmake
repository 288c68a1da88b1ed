# The release version, read from the VERSION file at the top of the tree (the one place it is written),
# and the marks it leaves in each program:
#   Windows: a VERSIONINFO resource (file and product version, description, original file name) beside
#            the application manifest;
#   Linux:   a section ".native_version" holding "<program> <version>" (readelf -p .native_version).
#   native_program_version(<target> "<description>")
file(STRINGS ${CMAKE_SOURCE_DIR}/VERSION NATIVE_VERSION LIMIT_COUNT 1)
if(NOT NATIVE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION must hold major.minor.patch, not '${NATIVE_VERSION}'")
endif()
set(NATIVE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(NATIVE_VERSION_MINOR ${CMAKE_MATCH_2})
set(NATIVE_VERSION_PATCH ${CMAKE_MATCH_3})
foreach(part MAJOR MINOR PATCH)
  if(NATIVE_VERSION_${part} GREATER 65535)
    message(FATAL_ERROR "VERSION: each number must fit 16 bits, as a Windows version does")
  endif()
endforeach()

function(native_program_version target description)
  set(PROGRAM ${target})
  set(DESCRIPTION ${description})
  set(generated ${CMAKE_BINARY_DIR}/generated/${target})
  if(WIN32)
    set(MANIFEST ${CMAKE_SOURCE_DIR}/cmd/windows/program.manifest)
    configure_file(${CMAKE_SOURCE_DIR}/cmd/windows/program.rc.in ${generated}/program.rc @ONLY)
    target_sources(${target} PRIVATE ${generated}/program.rc)
  else()
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version_mark.cpp.in ${generated}/version_mark.cpp @ONLY)
    target_sources(${target} PRIVATE ${generated}/version_mark.cpp)
  endif()
endfunction()
