# Run by `cmake --install` (and so by the package build): installs what
# depends on where the tree goes, known only now. The desktop entry names the
# installed command, the browsers' native messaging manifests name the
# installed hosts, and the Firefox extension is linked into the folder where
# Firefox finds extensions for all users.
#
# Set by the caller: KARVONA_PACKAGING_DIR (this folder),
# KARVONA_DESKTOP_ENTRY_TEMPLATE (the desktop entry with its translations) and
# KARVONA_BROWSER_INTEGRATION, one of
#   AUTO    SYSTEM for the prefixes /usr, /usr/local and /opt/..., else PREFIX
#   SYSTEM  the browsers' own system folders (/usr/lib/mozilla, /etc/chromium,
#           /etc/opt/chrome but for the prefix /usr, see below),
#           the only places the browsers look
#   PREFIX  the same folders inside the prefix (<prefix>/lib/mozilla,
#           <prefix>/etc/chromium, ...), for a tree installed to be moved or looked at
#   OFF     none of them
# Every file goes below $DESTDIR and into the install manifest.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
set(destdir "$ENV{DESTDIR}")

# write(<absolute path> <text>)
function(karvona_write path text)
  set(target "${destdir}${path}")
  message(STATUS "Installing: ${target}")
  file(WRITE "${target}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# link(<absolute path of the link> <absolute path it points to>), as a
# relative link, so the tree stays whole when moved with its root.
function(karvona_link path pointee)
  set(link "${destdir}${path}")
  get_filename_component(folder "${path}" DIRECTORY)
  file(RELATIVE_PATH relative "${folder}" "${pointee}")
  message(STATUS "Installing: ${link} -> ${relative}")
  get_filename_component(linkFolder "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${linkFolder}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${relative}" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# A JSON string of a path; the characters JSON cannot hold as they are
# would make a manifest the browsers refuse, so they stop the install.
function(karvona_json_string out text)
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${text}" "${control}" at)
    if(at GREATER -1)
      message(FATAL_ERROR "The install path ${text} holds control characters")
    endif()
  endforeach()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# An argument of a desktop entry's Exec key, quoted as the Desktop Entry Specification asks.
function(karvona_exec_argument out text)
  if(text MATCHES "[ \t\n\"'\\\\`$<>~|&;*?#()]")
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "`" "\\`" text "${text}")
    string(REPLACE "$" "\\$" text "${text}")
    set(text "\"${text}\"")
  endif()
  string(REPLACE "%" "%%" text "${text}")
  # The key's value is itself a string in which backslashes are escaped.
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- the desktop entry

# Only where the command is on everyone's PATH is it named bare.
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(KARVONA_DESKTOP_EXEC karvona)
  set(KARVONA_DESKTOP_TRYEXEC karvona)
else()
  karvona_exec_argument(KARVONA_DESKTOP_EXEC "${prefix}/bin/karvona")
  set(KARVONA_DESKTOP_TRYEXEC "${prefix}/bin/karvona")
endif()
# The template with every language's texts, made by the build (po/).
file(READ "${KARVONA_DESKTOP_ENTRY_TEMPLATE}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
karvona_write("${prefix}/share/applications/app.karvona.Karvona.desktop" "${entry}")

# ---- the browsers' pieces

set(mode "${KARVONA_BROWSER_INTEGRATION}")
if(mode STREQUAL "AUTO" OR mode STREQUAL "")
  if(prefix MATCHES "^/usr(/local)?$" OR prefix MATCHES "^/opt/")
    set(mode SYSTEM)
  else()
    set(mode PREFIX)
  endif()
endif()
# What the extension's popup says where a browser has no manifests of
# Karvona's (install.js beside the popup): how this install was made, the
# browsers it set up and where the manifests are. The Firefox package is
# made again with it.
function(karvona_write_extension_setup json)
  set(extension "${prefix}/share/karvona/browser-extension")
  # In place of the build's own, which the install has listed already.
  foreach(engine chromium firefox)
    message(STATUS "Installing: ${destdir}${extension}/${engine}/install.js")
    file(WRITE "${destdir}${extension}/${engine}/install.js" "export default ${json};\n")
  endforeach()
  set(firefox "${destdir}${extension}/firefox")
  file(GLOB_RECURSE packed RELATIVE "${firefox}" "${firefox}/*")
  list(SORT packed)
  set(xpi "${destdir}${extension}/karvona-firefox.xpi")
  file(REMOVE "${xpi}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${xpi}" --format=zip "--mtime=2000-01-01 00:00:00 UTC" ${packed}
    WORKING_DIRECTORY "${firefox}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not pack ${xpi}")
  endif()
endfunction()

# A JSON array of strings that need no escaping.
function(karvona_json_names out)
  set(items)
  foreach(name IN LISTS ARGN)
    list(APPEND items "\"${name}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# A package build installs into DESTDIR; an administrator's install does not.
if(destdir STREQUAL "")
  set(kind install)
else()
  set(kind package)
endif()
karvona_json_string(prefixJSON "${prefix}")

if(mode STREQUAL "OFF")
  karvona_write_extension_setup("{\"kind\": \"${kind}\", \"prefix\": ${prefixJSON}, \"browsers\": [], \"manifests\": false}")
  return()
elseif(mode STREQUAL "SYSTEM")
  set(mozilla /usr)
  set(etc /etc)
elseif(mode STREQUAL "PREFIX")
  set(mozilla "${prefix}")
  set(etc "${prefix}/etc")
else()
  message(FATAL_ERROR "KARVONA_BROWSER_INTEGRATION is ${mode}: AUTO, SYSTEM, PREFIX or OFF")
endif()

# Google Chrome reads /etc/opt/chrome alone, which belongs to software in
# /opt: a distribution's package (prefix /usr) may not write there, so its
# manifests stay in the tree for the administrator to link.
if(mode STREQUAL "SYSTEM" AND prefix STREQUAL "/usr")
  set(chrome "${prefix}/share/karvona/native-messaging-hosts/google-chrome")
else()
  set(chrome "${etc}/opt/chrome/native-messaging-hosts")
endif()

file(STRINGS "${KARVONA_PACKAGING_DIR}/native-messaging-hosts.list" lines REGEX "^[a-z]")
set(hosts)
foreach(line IN LISTS lines)
  if(line MATCHES "^firefox-extension ([^ ]+)$")
    set(firefoxExtension "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^chromium-extension ([^ ]+)$")
    set(chromiumExtension "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^host ([^ ]+) ([^ ]+) (.+)$")
    list(APPEND hosts "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
  endif()
endforeach()

file(READ "${KARVONA_PACKAGING_DIR}/native-messaging-host.json.in" template)
foreach(host IN LISTS hosts)
  string(REPLACE "|" ";" fields "${host}")
  list(GET fields 0 HOST_NAME)
  list(GET fields 1 program)
  list(GET fields 2 HOST_DESCRIPTION)
  karvona_json_string(HOST_PATH "${prefix}/lib/karvona/extension/${program}")

  set(HOST_ALLOWED_KEY allowed_extensions)
  set(HOST_ALLOWED "\"${firefoxExtension}\"")
  string(CONFIGURE "${template}" manifest @ONLY)
  karvona_write("${mozilla}/lib/mozilla/native-messaging-hosts/${HOST_NAME}.json" "${manifest}")

  set(HOST_ALLOWED_KEY allowed_origins)
  set(HOST_ALLOWED "\"chrome-extension://${chromiumExtension}/\"")
  string(CONFIGURE "${template}" manifest @ONLY)
  karvona_write("${etc}/chromium/native-messaging-hosts/${HOST_NAME}.json" "${manifest}")
  karvona_write("${chrome}/${HOST_NAME}.json" "${manifest}")
endforeach()

if(mode STREQUAL "SYSTEM" AND prefix STREQUAL "/usr")
  karvona_json_names(browsers firefox chromium)
elseif(mode STREQUAL "SYSTEM")
  karvona_json_names(browsers firefox chromium chrome)
else()
  karvona_json_names(browsers)
endif()
karvona_json_string(chromeJSON "${chrome}")
karvona_json_string(chromiumJSON "${etc}/chromium/native-messaging-hosts")
karvona_write_extension_setup("{\"kind\": \"${kind}\", \"prefix\": ${prefixJSON}, \"browsers\": ${browsers}, \"chrome\": ${chromeJSON}, \"chromium\": ${chromiumJSON}}")

# Firefox loads an extension found here for every user; it is named by its id
# in the folder of Firefox's own id. Chromium only takes packed (.crx)
# extensions from such a folder, and there is none to give it: its unpacked
# extension stays in share/karvona/browser-extension/chromium.
karvona_link("${mozilla}/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/${firefoxExtension}"
  "${prefix}/share/karvona/browser-extension/firefox")
