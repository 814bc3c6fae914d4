# Brings every catalogue named in LINGUAS up to the template beside it.
#   cmake -DPO_DIR=<po> -P po/update.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${PO_DIR}/LINGUAS languages REGEX "^[^#]")
foreach(lang IN LISTS languages)
  string(STRIP "${lang}" lang)
  execute_process(COMMAND msgmerge --quiet --update --backup=none --no-wrap --sort-by-file
    ${PO_DIR}/${lang}.po ${PO_DIR}/karvona.pot RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not update ${PO_DIR}/${lang}.po")
  endif()
endforeach()
