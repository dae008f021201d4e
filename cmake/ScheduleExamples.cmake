# Writes the systemd unit and timer of docs/scheduling.md as files, so that the examples the
# package installs are the page's own text:
#
#   cmake -DPAGE=<docs/scheduling.md> -DOUTPUT_DIR=<dir> -P ScheduleExamples.cmake
#
# Each file is the ```ini block that follows the page's line "`/etc/systemd/system/<name>`:".

cmake_minimum_required(VERSION 3.25)

foreach(required PAGE OUTPUT_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "ScheduleExamples.cmake needs -D${required}=...")
  endif()
endforeach()

file(READ "${PAGE}" page)
foreach(name vellumir-backup.service vellumir-backup.timer)
  set(label "`/etc/systemd/system/${name}`:\n")
  string(FIND "${page}" "${label}" at)
  string(FIND "${page}" "${label}" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "${PAGE} must name ${label} once, before the file's ```ini block")
  endif()
  string(LENGTH "${label}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${page}" ${at} -1 rest)
  string(REGEX MATCH "^\n*```ini\n" fence "${rest}")
  if(fence STREQUAL "")
    message(FATAL_ERROR "${PAGE}: ${label} is not followed by an ```ini block")
  endif()
  string(LENGTH "${fence}" length)
  string(SUBSTRING "${rest}" ${length} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${PAGE}: the ```ini block of ${name} does not end")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} content)
  file(WRITE "${OUTPUT_DIR}/${name}" "${content}")
endforeach()
