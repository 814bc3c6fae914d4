# The translations: one catalogue per language in po/, made at build time
# into what each part reads, all from the template extracted from the
# sources on every build:
#   share/locale/<lang>/LC_MESSAGES/karvona.mo   the programs (gettext)
#   po/web/<lang>.js                             the page and the popup, staged into Flow/locale/
#   po/webext/<lang>/messages.json               the extension's _locales/
#   po/app.karvona.Karvona.desktop.in            the desktop entry with every language
#   the AppStream data in share/metainfo/
# and the pseudo-locale en_XA, staged for the tests and never installed.
find_program(KARVONA_XGETTEXT xgettext REQUIRED)
find_program(KARVONA_MSGFMT msgfmt REQUIRED)
find_program(KARVONA_MSGMERGE msgmerge REQUIRED)
find_program(KARVONA_PO4A po4a REQUIRED)
find_library(KARVONA_GETTEXTPO gettextpo REQUIRED)
find_path(KARVONA_GETTEXTPO_INCLUDE gettext-po.h REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
include(${CMAKE_SOURCE_DIR}/po/sources.cmake)
if(NOT EXISTS ${KARVONA_METAINFO_ITS})
  message(FATAL_ERROR "${KARVONA_METAINFO_ITS} is missing: install Debian's appstream package")
endif()

add_executable(karvona-po ${CMAKE_SOURCE_DIR}/po/karvona_po.cpp)
target_compile_options(karvona-po PRIVATE ${KARVONA_WARNINGS})
target_include_directories(karvona-po PRIVATE ${KARVONA_GETTEXTPO_INCLUDE})
target_link_libraries(karvona-po PRIVATE ${KARVONA_GETTEXTPO} PkgConfig::LIBXML2 nlohmann_json::nlohmann_json)
# A tool the build runs, not code under test: the sanitized builds would stop
# it on libgettextpo's own leaks.
target_compile_options(karvona-po PRIVATE -fno-sanitize=all)
target_link_options(karvona-po PRIVATE -fno-sanitize=all)

set(KARVONA_PO_DIR ${CMAKE_BINARY_DIR}/po)
set(KARVONA_LOCALE_DIR ${KARVONA_STAGE_DIR}/share/locale)
file(STRINGS ${CMAKE_SOURCE_DIR}/po/LINGUAS KARVONA_LANGUAGES REGEX "^[^#]")
list(TRANSFORM KARVONA_LANGUAGES STRIP)
set(KARVONA_PSEUDO_LANGUAGE en_XA)

karvona_translated_sources(${CMAKE_SOURCE_DIR} po_cxx po_js po_html)
set(po_inputs ${po_cxx} ${po_js} ${po_html} extension/browser/_locales/en/messages.json
  packaging/app.karvona.Karvona.desktop.in packaging/app.karvona.Karvona.metainfo.xml.in)
list(TRANSFORM po_inputs PREPEND ${CMAKE_SOURCE_DIR}/)
set(pot ${KARVONA_PO_DIR}/karvona.pot)
set(extract ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTOOL=$<TARGET_FILE:karvona-po>)
add_custom_command(OUTPUT ${pot}
  COMMAND ${extract} -DOUT=${pot} -P ${CMAKE_SOURCE_DIR}/po/extract.cmake
  DEPENDS ${po_inputs} karvona-po ${CMAKE_SOURCE_DIR}/po/extract.cmake ${CMAKE_SOURCE_DIR}/po/sources.cmake
  COMMENT "Extracting the texts to translate" VERBATIM)

# cmake --build build --target update-po: the template in po/ and every
# language's catalogue brought up to the sources, for translators.
add_custom_target(update-po
  COMMAND ${extract} -DOUT=${CMAKE_SOURCE_DIR}/po/karvona.pot -P ${CMAKE_SOURCE_DIR}/po/extract.cmake
  COMMAND ${CMAKE_COMMAND} -DPO_DIR=${CMAKE_SOURCE_DIR}/po -P ${CMAKE_SOURCE_DIR}/po/update.cmake
  COMMAND ${KARVONA_PO4A} --no-translations --msgmerge-opt --no-wrap po/man/po4a.cfg
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS karvona-po VERBATIM)

# One folder per kind: msgfmt --desktop and --xml read every catalogue of
# the LINGUAS beside them.
set(real ${KARVONA_PO_DIR}/real)
file(MAKE_DIRECTORY ${real} ${KARVONA_PO_DIR}/web)
list(JOIN KARVONA_LANGUAGES "\n" linguas)
file(WRITE ${real}/LINGUAS.new "${linguas}\n")
file(COPY_FILE ${real}/LINGUAS.new ${real}/LINGUAS ONLY_IF_DIFFERENT)

set(KARVONA_WEB_CATALOGUES)
set(KARVONA_WEBEXT_LOCALES)
set(po_outputs)
# karvona_language(LANG PO): the programs' and the page's catalogue of one language.
function(karvona_language lang po)
  set(mo ${KARVONA_LOCALE_DIR}/${lang}/LC_MESSAGES/karvona.mo)
  set(web ${KARVONA_PO_DIR}/web/${lang}.js)
  set(webext ${KARVONA_PO_DIR}/webext/${lang}/messages.json)
  add_custom_command(OUTPUT ${mo} ${web} ${webext}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KARVONA_LOCALE_DIR}/${lang}/LC_MESSAGES ${KARVONA_PO_DIR}/webext/${lang}
    COMMAND ${KARVONA_MSGFMT} --check -o ${mo} ${po}
    COMMAND karvona-po catalogue ${po} ${lang} ${web} resources/Flow/ extension/browser/
    COMMAND karvona-po webext-locale ${po} extension/browser/_locales/en/messages.json ${webext}
    DEPENDS ${po} karvona-po ${CMAKE_SOURCE_DIR}/extension/browser/_locales/en/messages.json
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} VERBATIM)
  set(po_outputs ${po_outputs} ${mo} ${web} ${webext} PARENT_SCOPE)
  set(KARVONA_WEB_CATALOGUES ${KARVONA_WEB_CATALOGUES} ${web} PARENT_SCOPE)
  set(KARVONA_WEBEXT_LOCALES ${KARVONA_WEBEXT_LOCALES} ${webext} PARENT_SCOPE)
endfunction()

set(merged)
foreach(lang IN LISTS KARVONA_LANGUAGES)
  # The catalogue as of the sources now: texts added since it was written
  # stay English until it is updated.
  add_custom_command(OUTPUT ${real}/${lang}.po
    COMMAND ${KARVONA_MSGMERGE} --quiet --no-fuzzy-matching --no-wrap -o ${real}/${lang}.po
      ${CMAKE_SOURCE_DIR}/po/${lang}.po ${pot}
    DEPENDS ${CMAKE_SOURCE_DIR}/po/${lang}.po ${pot} VERBATIM)
  list(APPEND merged ${real}/${lang}.po)
  karvona_language(${lang} ${real}/${lang}.po)
endforeach()

set(pseudo_po ${KARVONA_PO_DIR}/pseudo/${KARVONA_PSEUDO_LANGUAGE}.po)
add_custom_command(OUTPUT ${pseudo_po}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KARVONA_PO_DIR}/pseudo
  COMMAND karvona-po pseudo ${pot} ${pseudo_po}
  DEPENDS ${pot} karvona-po VERBATIM)
karvona_language(${KARVONA_PSEUDO_LANGUAGE} ${pseudo_po})

set(KARVONA_PO_MERGED ${merged})
# The desktop entry keeps its @…@ places for the install to fill in.
set(KARVONA_TRANSLATED_DESKTOP_ENTRY ${KARVONA_PO_DIR}/app.karvona.Karvona.desktop.in)
add_custom_command(OUTPUT ${KARVONA_TRANSLATED_DESKTOP_ENTRY}
  COMMAND ${KARVONA_MSGFMT} --desktop --template=${CMAKE_SOURCE_DIR}/packaging/app.karvona.Karvona.desktop.in
    -d ${real} -o ${KARVONA_TRANSLATED_DESKTOP_ENTRY}
  DEPENDS ${merged} ${real}/LINGUAS ${CMAKE_SOURCE_DIR}/packaging/app.karvona.Karvona.desktop.in VERBATIM)
list(APPEND po_outputs ${KARVONA_TRANSLATED_DESKTOP_ENTRY})

# The extension's background may not import at run time: it takes every
# real language's catalogue from this one module.
set(index "// Made by the build: every language's catalogue, for the extension's background.\n")
set(names)
foreach(lang IN LISTS KARVONA_LANGUAGES)
  string(APPEND index "import * as ${lang} from './${lang}.js';\n")
  list(APPEND names ${lang})
endforeach()
list(JOIN names ", " names)
string(APPEND index "export const catalogues = { ${names} };\n")
file(WRITE ${KARVONA_PO_DIR}/web/languages.js.new "${index}")
file(COPY_FILE ${KARVONA_PO_DIR}/web/languages.js.new ${KARVONA_PO_DIR}/web/languages.js ONLY_IF_DIFFERENT)
file(REMOVE ${KARVONA_PO_DIR}/web/languages.js.new)
list(APPEND KARVONA_WEB_CATALOGUES ${KARVONA_PO_DIR}/web/languages.js)

add_custom_target(karvona_translations ALL DEPENDS ${po_outputs})
install(DIRECTORY ${KARVONA_LOCALE_DIR} DESTINATION share PATTERN ${KARVONA_PSEUDO_LANGUAGE} EXCLUDE)
