# Writes the vellumir(1) manual page from the command's own help, so that the page and --help
# cannot say different things:
#
#   cmake -DCOMMAND=<vellumir> -DVERSION=<x.y.z> -DOUTPUT=<dir>/vellumir.1 [-DGZIP=<gzip>] -P HelpToMan.cmake
#
# The first line of `vellumir --help` gives NAME and DESCRIPTION, its "Usage:" line and each
# subcommand's SYNOPSIS, and each "Heading:" block of it a section holding the block's lines as
# the help prints them. Each subcommand gets a subsection of "Subcommands" with the blocks of its
# own help that the main help does not hold too (its options, not the shared footer). After the
# help's sections come ENVIRONMENT, FILES and EXAMPLES, written below: what the command reads and
# writes outside its options, with the documentation folder DOCDIR (default /usr/share/doc/vellumir,
# where the package puts it). With GZIP, OUTPUT.gz is written too, as Debian installs manual pages.

cmake_minimum_required(VERSION 3.25)

foreach(required COMMAND VERSION OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "HelpToMan.cmake needs -D${required}=...")
  endif()
endforeach()

# The help of `vellumir <args> --help` as a list of lines. Semicolons and brackets, which a CMake
# list would take for its own, travel as placeholders until the page is written.
function(help_lines out)
  execute_process(COMMAND ${COMMAND} ${ARGN} --help OUTPUT_VARIABLE text ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${COMMAND} ${ARGN} --help failed (${status}): ${errors}")
  endif()
  string(REPLACE ";" "@SEMICOLON@" text "${text}")
  string(REPLACE "[" "@OPEN@" text "${text}")
  string(REPLACE "]" "@CLOSE@" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(LENGTH lines count)
  if(count LESS 3)
    message(FATAL_ERROR "${COMMAND} ${ARGN} --help printed too little to make a page of")
  endif()
  list(GET lines 1 usage)
  if(NOT usage MATCHES "^Usage: ")
    message(FATAL_ERROR "The second line of ${COMMAND} ${ARGN} --help is not its usage: ${usage}")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Text as roff: backslashes and minus signs escaped (a plain "-" may print as a hyphen that
# cannot be pasted as an option), a leading dot or quote kept from reading as a request.
function(roff out line)
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "-" "\\-" line "${line}")
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The blocks after the help's first blank line: each a "Heading:" line and the lines below it,
# joined by @NL@ into one entry of the list `out`.
function(help_blocks out lines)
  set(blocks "")
  set(block "")
  set(started OFF)
  foreach(line IN LISTS lines)
    if(NOT started)
      if(line STREQUAL "")
        set(started ON)
      endif()
    elseif(line STREQUAL "")
      if(NOT block STREQUAL "")
        list(APPEND blocks "${block}")
      endif()
      set(block "")
    elseif(block STREQUAL "")
      if(line MATCHES "^ " OR NOT line MATCHES ":$")
        message(FATAL_ERROR "A block of the help that does not start with a \"Heading:\" line: ${line}")
      endif()
      set(block "${line}")
    else()
      string(APPEND block "@NL@${line}")
    endif()
  endforeach()
  if(NOT block STREQUAL "")
    list(APPEND blocks "${block}")
  endif()
  set(${out} "${blocks}" PARENT_SCOPE)
endfunction()

# A block's lines as printed, in no-fill mode.
function(verbatim out lines_text)
  string(REPLACE "@NL@" ";" lines "${lines_text}")
  set(text ".PP\n.nf\n")
  foreach(line IN LISTS lines)
    roff(line "${line}")
    string(APPEND text "${line}\n")
  endforeach()
  string(APPEND text ".fi\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(usage_of out lines)
  list(GET lines 1 line)
  string(REGEX REPLACE "^Usage: [^ ]*vellumir" "vellumir" line "${line}")
  roff(line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

help_lines(main)
help_blocks(main_blocks "${main}")
list(GET main 0 description)
usage_of(synopsis "${main}")

# The subcommands, from the lines of the main help's "Subcommands:" block.
set(subcommands "")
foreach(block IN LISTS main_blocks)
  if(block MATCHES "^Subcommands:@NL@(.*)$")
    string(REPLACE "@NL@" ";" entries "${CMAKE_MATCH_1}")
    foreach(entry IN LISTS entries)
      if(entry MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
        list(APPEND subcommands "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
endforeach()

set(commands "")
foreach(sub IN LISTS subcommands)
  help_lines(sub_lines ${sub})
  help_blocks(sub_blocks "${sub_lines}")
  usage_of(sub_usage "${sub_lines}")
  string(APPEND synopsis "\n${sub_usage}")
  list(GET sub_lines 0 sub_description)
  roff(sub_description "${sub_description}")
  string(APPEND commands ".SS vellumir ${sub}\n${sub_description}\n")
  foreach(block IN LISTS sub_blocks)
    if(NOT block IN_LIST main_blocks)
      verbatim(text "${block}")
      string(APPEND commands "${text}")
    endif()
  endforeach()
endforeach()

set(body "")
foreach(block IN LISTS main_blocks)
  string(FIND "${block}" "@NL@" first_end)
  if(first_end EQUAL -1)
    message(FATAL_ERROR "A heading of the help with nothing under it: ${block}")
  endif()
  string(SUBSTRING "${block}" 0 ${first_end} heading)
  math(EXPR first_end "${first_end} + 4")
  string(SUBSTRING "${block}" ${first_end} -1 rest)
  string(REGEX REPLACE ":$" "" heading "${heading}")
  # "Documentation (where):" is the section "DOCUMENTATION", opening with "Where:".
  set(note "")
  if(heading MATCHES "^([^(]*[^ (]) \\((.*)\\)$")
    set(heading "${CMAKE_MATCH_1}")
    string(SUBSTRING "${CMAKE_MATCH_2}" 0 1 first)
    string(SUBSTRING "${CMAKE_MATCH_2}" 1 -1 note)
    string(TOUPPER "${first}" first)
    roff(note "${first}${note}:")
  endif()
  string(TOUPPER "${heading}" title)
  string(APPEND body ".SH ${title}\n")
  if(NOT note STREQUAL "")
    string(APPEND body "${note}\n")
  endif()
  verbatim(text "${rest}")
  string(APPEND body "${text}")
  if(heading STREQUAL "Subcommands")
    string(APPEND body "${commands}")
  endif()
endforeach()

if(NOT DEFINED DOCDIR)
  set(DOCDIR /usr/share/doc/vellumir)
endif()
# The sections the help has no block for. Roff as it stands: "\-" is a minus sign to paste.
string(CONFIGURE [=[
.SH ENVIRONMENT
.TP
.B SSL_CERT_FILE
The certificate authorities the run trusts instead of the system's store, such as the bundle of
the internal authority that signed a Portal for ArcGIS portal's certificate.
.TP
.BR https_proxy ", " http_proxy ", " all_proxy ", " no_proxy
Read as curl reads them when the configuration sets no proxy_string, each also in capitals
(a lower-case one that is set wins): an address no_proxy names is reached directly, an https
address goes through https_proxy, an http one through http_proxy, and either falls back to
all_proxy. HTTP_PROXY in capitals is not read. With proxy_string, every request takes that proxy.
.TP
.B STATE_DIRECTORY
The token store's folder, as systemd's StateDirectory=vellumir sets it. Unset:
.IR $XDG_STATE_HOME /vellumir,
or
.I ~/.local/state/vellumir
when XDG_STATE_HOME is unset too.
.TP
.B XDG_CONFIG_HOME
The settings folder is
.IR $XDG_CONFIG_HOME /vellumir
.RI ( ~/.config/vellumir
when unset).
.SH FILES
.TP
.I /etc/vellumir/nightly.json
The configuration a run names with \-\-config (any path does): the portal, the account and how
it signs in, save_path and every other setting. It holds a password or refresh token, so only the
run's user may read it (chmod 600).
.I @DOCDIR@/examples/nightly.json
is an example, beside the systemd unit and timer
.I vellumir\-backup.service
and
.IR vellumir\-backup.timer .
.TP
.IR $STATE_DIRECTORY ", " $XDG_STATE_HOME/vellumir ", " ~/.local/state/vellumir
The token store, the first of these that is set: where a run without a desktop's credential
store keeps the OAuth refresh token it renews or the portal rotates, for the next run. The
folder is the run user's own, mode 0700, its file 0600.
.TP
.I <save_path>/<filename_prefix>_YYYY\-MM\-DD_HH\-MM\-SS/
Each run's backup folder: Full_Log.log, Results.txt, Inventory.csv, self.json, users.json,
groups.json, a folder per item type (per owner and type with the "owner\-item type" sort), and
dependencies.html with get_dependencies. With zip_results the folder is packed into
<folder>.zip beside it.
.TP
.I <save_path>/error_log.txt
One line for each run that failed before its backup folder existed, or removed a folder that
held only its log; error_log.txt in $TMPDIR (else /tmp) when save_path cannot be written.
.TP
.I $XDG_CONFIG_HOME/vellumir/
schedules.json, the saved schedules, and export_preferences.json, the export route that worked
for each item, kept between runs.
.SH EXAMPLES
Back up with a configuration file; the exit status says how the run ended (EXIT STATUS):
.PP
.nf
.RS
vellumir backup \-\-config /etc/vellumir/nightly.json
echo $?
.RE
.fi
.PP
Change settings for one run without editing the file:
.PP
.nf
.RS
vellumir backup \-\-config nightly.json \-\-set tags=parcels \-\-set zip_results=false
.RE
.fi
.PP
Trust a portal's internal certificate authority:
.PP
.nf
.RS
SSL_CERT_FILE=/etc/vellumir/internal\-ca.pem vellumir backup \-\-config nightly.json
.RE
.fi
.PP
Back up every night at 02:00 from the example unit and timer:
.PP
.nf
.RS
sudo cp @DOCDIR@/examples/vellumir\-backup.service \e
        @DOCDIR@/examples/vellumir\-backup.timer /etc/systemd/system/
sudo systemctl daemon\-reload
sudo systemctl enable \-\-now vellumir\-backup.timer
.RE
.fi
]=] extra @ONLY)
string(REPLACE ";" "@SEMICOLON@" extra "${extra}")
string(APPEND body "${extra}")

string(REGEX REPLACE "^[^:]*: " "" summary "${description}")
roff(summary "${summary}")
roff(description "${description}")
set(page ".TH VELLUMIR 1 \"\" \"vellumir ${VERSION}\" \"User Commands\"
.SH NAME
vellumir \\- ${summary}
.SH SYNOPSIS
.nf
${synopsis}
.fi
.SH DESCRIPTION
${description}
${body}")
string(REPLACE "@SEMICOLON@" ";" page "${page}")
string(REPLACE "@OPEN@" "[" page "${page}")
string(REPLACE "@CLOSE@" "]" page "${page}")
file(WRITE "${OUTPUT}" "${page}")

if(DEFINED GZIP)
  # -n: no name or time stamp in the archive, so the same page gives the same bytes.
  execute_process(COMMAND ${GZIP} -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GZIP} could not compress ${OUTPUT}")
  endif()
endif()
