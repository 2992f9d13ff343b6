# SPDX-License-Identifier: MIT
# Writes one manual page from a program's --help, at build time (the packaging compresses it):
#   cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DVERSION=x.y.z -DINCLUDE=file.h2m
#         [-DSUBCOMMANDS=ON] [-DVERBATIM=ON] [-DPREFACE=ON -DMANROFF=path]
#         -DOUTPUT=dir/name.1 -P ManPage.cmake
# help2man turns the --help text into the page; INCLUDE adds the sections --help lacks. With
# SUBCOMMANDS, every subcommand gets its own subsection, so the page documents every option
# the program takes. With VERBATIM the --help text ends the DESCRIPTION as it is printed, lines
# kept (for a text in Chinese, which roff would otherwise fill and justify as if it were words),
# after the include's own [=DESCRIPTION].
cmake_minimum_required(VERSION 3.25)

foreach(var PROGRAM NAME SUMMARY VERSION INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()
find_program(HELP2MAN help2man REQUIRED)

get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(page "${OUTPUT}")
set(include "${dir}/${NAME}.h2m")
file(READ "${INCLUDE}" include_text)

# Text for a roff no-fill block: backslashes escaped, and a leading dot or quote made literal.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(help_of out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " words)
    message(FATAL_ERROR "${PROGRAM} ${words} --help failed (${status})")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# One subsection per subcommand and per subcommand of those (velmoractl snapshot save), which
# the program writes as roff from its own table of options: `PROGRAM manual`.
if(SUBCOMMANDS)
  execute_process(COMMAND "${PROGRAM}" manual OUTPUT_VARIABLE sections RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR sections STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} manual failed (${status})")
  endif()
  # Left-aligned: the long examples break where they can, and justifying such lines would stretch
  # their few spaces (troff warns "cannot adjust line").
  # Right after OPTIONS, where help2man puts the include's first section of its own.
  string(FIND "${include_text}" "\n[EXIT STATUS]" exit_at)
  string(SUBSTRING "${include_text}" 0 ${exit_at} before)
  string(SUBSTRING "${include_text}" ${exit_at} -1 after)
  set(include_text "${before}\n[SUBCOMMANDS]\n.ad l\n${sections}${after}")
endif()
# With PREFACE, the text the program's --help prints before its usage line, but its first
# paragraph, ends the DESCRIPTION, laid out by velmora-manroff (given as MANROFF) after the include's own
# [=DESCRIPTION]: help2man would cut its tables into fragments.
if(PREFACE)
  help_of(help)
  string(FIND "${help}" "\nUsage:" usage_at)
  if(usage_at LESS 0)
    message(FATAL_ERROR "${PROGRAM} --help has no usage line")
  endif()
  string(SUBSTRING "${help}" 0 ${usage_at} preface)
  # Its first paragraph says what the include's DESCRIPTION says better.
  string(FIND "${preface}" "\n\n" first_paragraph_end)
  if(first_paragraph_end GREATER 0)
    string(SUBSTRING "${preface}" ${first_paragraph_end} -1 preface)
  endif()
  file(WRITE "${dir}/${NAME}.preface" "${preface}\n")
  execute_process(COMMAND "${MANROFF}" INPUT_FILE "${dir}/${NAME}.preface"
                  OUTPUT_VARIABLE preface_roff RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "velmora-manroff failed (${status})")
  endif()
  # Into the include's DESCRIPTION: before the section that follows it.
  string(FIND "${include_text}" "[=DESCRIPTION]" description_at)
  string(SUBSTRING "${include_text}" ${description_at} -1 from_description)
  string(FIND "${from_description}" "\n[" next_at)
  math(EXPR split_at "${description_at} + ${next_at} + 1")
  string(SUBSTRING "${include_text}" 0 ${split_at} before)
  string(SUBSTRING "${include_text}" ${split_at} -1 after)
  set(include_text "${before}.ad l\n${preface_roff}${after}")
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
