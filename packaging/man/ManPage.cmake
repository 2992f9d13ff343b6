# Writes one gzip-compressed manual page from a program's --help, at build time:
#   cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DVERSION=x.y.z -DINCLUDE=file.h2m
#         [-DSUBCOMMANDS=ON] [-DVERBATIM=ON] -DOUTPUT=dir/name.1.gz -P ManPage.cmake
# help2man turns the --help text into the page; INCLUDE adds the sections --help lacks. With
# SUBCOMMANDS, each subcommand listed by `PROGRAM --help` gets its own subsection holding its
# `PROGRAM SUB --help`, so the page documents every option the program takes. With VERBATIM the
# --help text ends the DESCRIPTION as it is printed, lines kept (for a text in Chinese, which
# roff would otherwise fill and justify as if it were words), after the include's own
# [=DESCRIPTION].
cmake_minimum_required(VERSION 3.25)

foreach(var PROGRAM NAME SUMMARY VERSION INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(page "${dir}/${NAME}.1")
set(include "${dir}/${NAME}.h2m")
file(READ "${INCLUDE}" include_text)

# Text for a roff no-fill block: backslashes escaped, and a leading dot or quote made literal.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The subcommands a --help text lists: CLI11 puts them under "Subcommands:", two spaces in, up to
# the next blank line.
function(listed_subcommands help out)
  string(REGEX MATCH "\n(Subcommands|SUBCOMMANDS):\n([^\n]+\n)+" block "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9_-]*" names "${block}")
  string(REPLACE "\n  " "" names "${names}")
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(help_of out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " words)
    message(FATAL_ERROR "${PROGRAM} ${words} --help failed (${status})")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# One subsection per subcommand, and one per subcommand of those (velmoractl snapshot save).
if(SUBCOMMANDS)
  help_of(help)
  listed_subcommands("${help}" names)
  if(NOT names)
    message(FATAL_ERROR "${PROGRAM} --help lists no subcommands")
  endif()
  string(APPEND include_text "\n[SUBCOMMANDS]\n")
  foreach(name IN LISTS names)
    help_of(text ${name})
    listed_subcommands("${text}" inner_names)
    roff_literal("${text}" text)
    string(APPEND include_text ".SS ${name}\n.nf\n${text}.fi\n")
    foreach(inner IN LISTS inner_names)
      help_of(text ${name} ${inner})
      roff_literal("${text}" text)
      string(APPEND include_text ".SS ${name} ${inner}\n.nf\n${text}.fi\n")
    endforeach()
  endforeach()
endif()
if(VERBATIM)
  help_of(help)
  roff_literal("${help}" help)
  string(APPEND include_text "\n[=DESCRIPTION]\n.PP\n.nf\n${help}.fi\n")
endif()
file(WRITE "${include}" "${include_text}")

execute_process(
  # Without a UTF-8 locale help2man writes every character outside ASCII as "?".
  COMMAND "${HELP2MAN}" --locale=C.UTF-8 --no-info --no-discard-stderr --section=1 "--name=${SUMMARY}"
          "--version-string=${VERSION}" "--include=${include}" "--output=${page}" "${PROGRAM}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM} (${status})")
endif()
# -n leaves out the file's name and time, so the page is the same for the same --help.
execute_process(COMMAND "${GZIP}" -9nf "${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page} (${status})")
endif()
