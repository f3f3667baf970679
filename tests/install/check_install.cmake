# `cmake --install` of the build folder BUILD into a fresh prefix puts the program into bin/,
# and the installed program runs.
set(prefix "${BUILD}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
if(NOT EXISTS "${prefix}/bin/tovek")
  message(FATAL_ERROR "no ${prefix}/bin/tovek after cmake --install")
endif()
execute_process(COMMAND "${prefix}/bin/tovek" --version RESULT_VARIABLE status OUTPUT_VARIABLE text)
file(REMOVE_RECURSE "${prefix}")
if(NOT status EQUAL 0 OR NOT text MATCHES "^tovek ")
  message(FATAL_ERROR "the installed program did not run: ${status} ${text}")
endif()
