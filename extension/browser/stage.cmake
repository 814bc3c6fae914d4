# Stages the extension for both engines from its one source tree and packs
# the Firefox one:
#   <out>/chromium/             the unpacked extension (its id fixed by "key")
#   <out>/firefox/              the same for Firefox
#   <out>/karvona-firefox.xpi   the Firefox package
# Each has install.js, which says how Karvona is set up for a browser: here
# the set-up command of this source tree; an install writes its own.
# Each engine's manifest keeps only what that engine reads: Chromium runs the
# background as a service worker, Firefox as an event page of listed scripts.
#
# The popup's catalogues (CATALOGUES: the page's modules, <lang>.js) go into
# locale/, the manifest's texts of each language (WEBEXT: <lang>/messages.json)
# into _locales/; the pseudo-locale stays out of the Firefox package.
#
#   cmake -DSOURCE=<extension/browser> -DPAGE=<resources/Flow> -DOUT=<dir> -DVERSION=<x.y.z>
#         -DSETUP=<the set-up command> -DCATALOGUES=<dir> -DWEBEXT=<dir> -DPSEUDO=<lang> -P stage.cmake
cmake_minimum_required(VERSION 3.25)

set(FILES background.js popup.html popup.css popup.js tab_only.js tab_store.js toolbar.js
  icons/karvona-16.png icons/karvona-32.png icons/karvona-48.png icons/karvona-128.png)
# The popup shows the status with the workspace page's own models.
set(PAGE_FILES format.js state.js meter.js i18n.js)

file(READ ${SOURCE}/manifest.json manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")

string(JSON chromium REMOVE "${manifest}" browser_specific_settings)
string(JSON chromium REMOVE "${chromium}" background scripts)
string(JSON chromium REMOVE "${chromium}" action default_area)
string(JSON firefox REMOVE "${manifest}" key)
string(JSON firefox REMOVE "${firefox}" background service_worker)

# The set-up command as a JSON string, whatever its path holds.
string(JSON install SET "{}" kind "\"source\"")
string(REPLACE "\\" "\\\\" quoted "${SETUP}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(JSON install SET "${install}" command "\"${quoted}\"")

file(REMOVE_RECURSE ${OUT})
foreach(engine chromium firefox)
  set(dir ${OUT}/${engine})
  file(MAKE_DIRECTORY ${dir}/icons)
  file(WRITE ${dir}/manifest.json "${${engine}}\n")
  foreach(name ${FILES})
    get_filename_component(sub ${name} DIRECTORY)
    file(COPY ${SOURCE}/${name} DESTINATION ${dir}/${sub})
  endforeach()
  foreach(name ${PAGE_FILES})
    file(COPY ${PAGE}/${name} DESTINATION ${dir})
  endforeach()
  file(COPY ${SOURCE}/_locales/en DESTINATION ${dir}/_locales)
  file(GLOB languages RELATIVE ${WEBEXT} ${WEBEXT}/*)
  foreach(lang ${languages})
    if(NOT lang STREQUAL PSEUDO)
      file(COPY ${WEBEXT}/${lang}/messages.json DESTINATION ${dir}/_locales/${lang})
    endif()
  endforeach()
  file(GLOB catalogues ${CATALOGUES}/*.js)
  file(COPY ${catalogues} DESTINATION ${dir}/locale)
  file(WRITE ${dir}/install.js "export default ${install};\n")
endforeach()

file(GLOB translations RELATIVE ${OUT}/firefox ${OUT}/firefox/_locales/*/messages.json ${OUT}/firefox/locale/*.js)
list(REMOVE_ITEM translations locale/${PSEUDO}.js)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/karvona-firefox.xpi --format=zip "--mtime=2000-01-01 00:00:00 UTC"
    manifest.json ${FILES} ${PAGE_FILES} install.js ${translations}
  WORKING_DIRECTORY ${OUT}/firefox
  RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "Could not pack ${OUT}/karvona-firefox.xpi")
endif()
