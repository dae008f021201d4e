# Writes the pages the package installs: README.md and docs/*.md, without the pages about the
# source tree, each link to one of those turned into a mention of the page in the source tree, so
# that no installed page links to a page that is not installed:
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT_DIR=<dir> -DLEFT_OUT="sample-portal.md;benchmarks.md" -P InstalledPages.cmake
#
# writes <dir>/README.md and <dir>/docs/<page>.md. "[the sample portal](sample-portal.md#x)"
# becomes "the sample portal (`docs/sample-portal.md` in the source tree)", and a link whose text
# is the page's own name, "[benchmarks.md](benchmarks.md)", becomes "`docs/benchmarks.md` in the
# source tree".

cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_DIR OUTPUT_DIR LEFT_OUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "InstalledPages.cmake needs -D${required}=...")
  endif()
endforeach()

# `text` with each link to a left-out page replaced; `prefix` is how the page names docs/ ("docs/"
# from README.md, "" from a page of docs/).
function(without_links out text prefix)
  foreach(page IN LISTS LEFT_OUT)
    string(REPLACE "." "\\." name "${page}")
    set(pattern "\\[([^]]*)\\]\\(${prefix}${name}(#[^)]*)?\\)")
    while(text MATCHES "${pattern}")
      set(link "${CMAKE_MATCH_0}")
      set(label "${CMAKE_MATCH_1}")
      set(mention "`docs/${page}` in the source tree")
      if(label MATCHES "(^|/)${name}$")
        set(replacement "${mention}")
      else()
        set(replacement "${label} (${mention})")
      endif()
      string(REPLACE "${link}" "${replacement}" text "${text}")
    endwhile()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE_DIR}/README.md" readme)
without_links(readme "${readme}" "docs/")
file(WRITE "${OUTPUT_DIR}/README.md" "${readme}")

file(GLOB pages "${SOURCE_DIR}/docs/*.md")
foreach(path IN LISTS pages)
  get_filename_component(page "${path}" NAME)
  if(page IN_LIST LEFT_OUT)
    continue()
  endif()
  file(READ "${path}" text)
  without_links(text "${text}" "")
  file(WRITE "${OUTPUT_DIR}/docs/${page}" "${text}")
endforeach()
