# Writes the example configuration and the systemd unit and timer of docs/scheduling.md as files,
# so that the examples the package installs are the page's own text:
#
#   cmake -DPAGE=<docs/scheduling.md> -DOUTPUT_DIR=<dir> -P ScheduleExamples.cmake
#
# nightly.json is the ```json block that follows the page's line starting
# "`/etc/vellumir/nightly.json`"; each of the unit and timer the ```ini block that follows the
# page's line "`/etc/systemd/system/<name>`:".

cmake_minimum_required(VERSION 3.25)

foreach(required PAGE OUTPUT_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "ScheduleExamples.cmake needs -D${required}=...")
  endif()
endforeach()

file(READ "${PAGE}" page)

# The fenced block of `kind` right after the one line that starts with `label`, written as `name`.
function(write_block name label kind)
  string(FIND "${page}" "\n${label}" at)
  string(FIND "${page}" "\n${label}" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "${PAGE} must have one line starting ${label}, before the file's ```${kind} block")
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${page}" ${at} -1 rest)
  string(FIND "${rest}" "\n" end_of_line)
  math(EXPR end_of_line "${end_of_line} + 1")
  string(SUBSTRING "${rest}" ${end_of_line} -1 rest)
  string(REGEX MATCH "^\n*```${kind}\n" fence "${rest}")
  if(fence STREQUAL "")
    message(FATAL_ERROR "${PAGE}: ${label} is not followed by a ```${kind} block")
  endif()
  string(LENGTH "${fence}" length)
  string(SUBSTRING "${rest}" ${length} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${PAGE}: the ```${kind} block of ${name} does not end")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} content)
  file(WRITE "${OUTPUT_DIR}/${name}" "${content}")
endfunction()

write_block(nightly.json "`/etc/vellumir/nightly.json`" json)
foreach(name vellumir-backup.service vellumir-backup.timer)
  write_block(${name} "`/etc/systemd/system/${name}`:\n" ini)
endforeach()
