# Configures the stand-in project once per case and checks that the link check lets the report
# library link the companions only. Run with -DSOURCE_DIR, -DBINARY_DIR, -DCMAKE_DIR, -DGENERATOR.
cmake_minimum_required(VERSION 3.25)
set(cases
  "ok|||"
  "ok|PRIVATE|vellumir::companions|"
  "fail|PRIVATE|vellumir::auth|it links vellumir_auth"
  "fail|INTERFACE|vellumir_conductor|it links vellumir_conductor"
  "fail|PRIVATE|$<$<BOOL:1>:vellumir::auth>|it links vellumir_auth")
# One build folder for every case: the compiler is detected once.
set(build ${BINARY_DIR}/check)
file(REMOVE_RECURSE ${build})
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 expect)
  list(GET fields 1 kind)
  list(GET fields 2 link)
  list(GET fields 3 message)
  math(EXPR index "${index} + 1")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DVELLUMIR_CMAKE_DIR=${CMAKE_DIR}
            -DEXTRA_LINK_KIND=${kind} "-DEXTRA_LINK=${link}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "ok" AND NOT result EQUAL 0)
    message(FATAL_ERROR "case ${index} (${kind} ${link}): the check refused an allowed link:\n${err}")
  endif()
  if(expect STREQUAL "fail")
    if(result EQUAL 0)
      message(FATAL_ERROR "case ${index} (${kind} ${link}): the check let a forbidden link through")
    endif()
    string(REGEX REPLACE "[ \n]+" " " flat "${err}")
    string(FIND "${flat}" "${message}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "case ${index} (${kind} ${link}): expected \"${message}\" in:\n${err}")
    endif()
  endif()
endforeach()
