# The release version, read from the VERSION file at the top of the tree (the one place it is written),
# and the marks it leaves in each program:
#   Windows: a VERSIONINFO resource (file and product version with the build, description, original file
#            name, publisher) beside the application manifest;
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

# The build: NATIVE_BUILD_NUMBER, the number of commits since the one that last changed VERSION (0 for the
# release's own commit), and NATIVE_COMMIT, the commit's first 12 hex digits ("unknown" without git).
# A build after a release names itself "<version>+<build>.<commit>", never the release's plain number.
set(NATIVE_BUILD_NUMBER 0)
set(NATIVE_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE commit_status ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%H -- VERSION WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE release OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_status EQUAL 0 AND release)
    set(NATIVE_COMMIT ${commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count ${release}..HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE NATIVE_BUILD_NUMBER OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A new commit configures the tree anew.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(file HEAD logs/HEAD)
      if(EXISTS ${git_dir}/${file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/${file})
      endif()
    endforeach()
  endif()
endif()
if(NATIVE_BUILD_NUMBER GREATER 65535)
  set(NATIVE_BUILD_NUMBER 65535)
endif()
if(NATIVE_BUILD_NUMBER EQUAL 0)
  set(NATIVE_PRODUCT_VERSION ${NATIVE_VERSION})
else()
  set(NATIVE_PRODUCT_VERSION ${NATIVE_VERSION}+${NATIVE_BUILD_NUMBER}.${NATIVE_COMMIT})
endif()

# The publisher, as the version resource names it (CompanyName, LegalCopyright): the tree's PUBLISHER file
# is the one place it is written, and a signer sets it to match the certificate.
file(STRINGS ${CMAKE_SOURCE_DIR}/PUBLISHER publisher_lines)
foreach(line IN LISTS publisher_lines)
  if(line MATCHES "^CompanyName: (.+)$")
    set(NATIVE_COMPANY_NAME "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^LegalCopyright: (.+)$")
    set(NATIVE_LEGAL_COPYRIGHT "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT NATIVE_COMPANY_NAME OR NOT NATIVE_LEGAL_COPYRIGHT)
  message(FATAL_ERROR "PUBLISHER must hold a CompanyName: and a LegalCopyright: line")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/PUBLISHER)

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
