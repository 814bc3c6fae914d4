# Extracts every text a user reads into a template: the C++ and the page's
# and popup's scripts by xgettext, the page's and popup's markup and the
# extension's manifest by karvona-po, the desktop entry and the AppStream
# data by xgettext's own rules for them.
#
#   cmake -DSOURCE_DIR=<tree> -DTOOL=<karvona-po> -DOUT=<template.pot> -P po/extract.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
karvona_translated_sources(${SOURCE_DIR} cxx js html)

set(parts ${OUT}.parts)
file(MAKE_DIRECTORY ${parts})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed: ${line}")
  endif()
endfunction()

list(JOIN cxx "\n" list)
file(WRITE ${parts}/cxx.list "${list}\n")
list(JOIN js "\n" list)
file(WRITE ${parts}/js.list "${list}\n")

set(common --force-po --from-code=UTF-8 --add-comments=TRANSLATORS: --sort-by-file --no-wrap
  --package-name=Karvona --msgid-bugs-address=developers@karvona.app)
# One template, each part joined into it (-j), so that a text used in
# several places lists all of them.
set(out ${OUT}.new)
file(REMOVE ${out})
run(xgettext ${common} -L C++ -k_ -kN_ -kP_:1,2 -kC_:1c,2
  --flag=_:1:pass-c-format --flag=P_:1:pass-c-format --flag=P_:2:pass-c-format
  --flag=C_:2:pass-c-format --flag=formatText:1:c-format
  -f ${parts}/cxx.list -o ${out})
run(xgettext ${common} -j -L JavaScript -k_ -kN_ -kngettext:1,2 -kcountText:1,2 -kpgettext:1c,2
  -f ${parts}/js.list -o ${out})
execute_process(COMMAND ${TOOL} html ${html} WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_FILE ${parts}/html.pot RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not read the markup's texts")
endif()
execute_process(COMMAND ${TOOL} webext-template extension/browser/_locales/en/messages.json
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_FILE ${parts}/webext.pot RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not read the extension's messages")
endif()
run(xgettext ${common} -j -L PO ${parts}/html.pot ${parts}/webext.pot -o ${out})
run(xgettext ${common} -j -L Desktop -k -kGenericName -kComment -kKeywords
  packaging/app.karvona.Karvona.desktop.in -o ${out})
# The AppStream data's rules come with Debian's appstream package.
run(xgettext ${common} -j --its=${KARVONA_METAINFO_ITS}
  packaging/app.karvona.Karvona.metainfo.xml.in -o ${out})
file(RENAME ${out} ${OUT})
file(REMOVE_RECURSE ${parts})
