# Shipped programs carry no debug sections and no paths of the build machine: after linking, the debug
# information moves to <program>.debug beside the program, which names it in a .gnu_debuglink section
# (debuggers find it there). Sanitizer builds keep theirs in place for the sanitizers' reports. objcopy
# would stamp a Windows program with the time of the copy; SOURCE_DATE_EPOCH=0 keeps the linker's zero.
#   native_separate_debug(<target>)
function(native_separate_debug target)
  if(NATIVE_SANITIZE OR NOT CMAKE_OBJCOPY OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
