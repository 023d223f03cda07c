# Installs into a scratch prefix and checks what a desktop environment, a
# software centre and a shell need.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(metainfo share/metainfo/invalid.rsa_file_crypt.rsa_file_crypt.metainfo.xml)
set(expected bin/rsa-file-crypt bin/rsa-file-crypt-cli share/applications/rsa-file-crypt.desktop ${metainfo}
             share/icons/hicolor/scalable/apps/rsa-file-crypt.svg share/icons/hicolor/256x256/apps/rsa-file-crypt.png
             share/man/man1/rsa-file-crypt.1 share/man/man1/rsa-file-crypt-cli.1
             share/bash-completion/completions/rsa-file-crypt-cli share/zsh/vendor-completions/_rsa-file-crypt-cli)
foreach(path IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

if(NOT VALIDATE)
  message(FATAL_ERROR "desktop-file-validate not found (package desktop-file-utils)")
endif()
execute_process(COMMAND "${VALIDATE}" "${PREFIX}/share/applications/rsa-file-crypt.desktop"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
# Hints count too: each one is a menu or search that shows the entry wrongly,
# but one. The validator pairs Security with Settings or System, and either as
# a second main category beside Utility would list the program twice (its
# other hint); that one hint is the price of the menu's Utilities.
string(REPLACE "${PREFIX}/share/applications/rsa-file-crypt.desktop: hint: value item \"Security\" in key \"Categories\" in group \"Desktop Entry\" can be extended with another category among the following categories: Settings, or System\n"
       "" out "${out}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
file(READ "${PREFIX}/share/applications/rsa-file-crypt.desktop" entry)
string(REGEX MATCH "\nIcon=[^\n]*" icon "${entry}")
string(REGEX REPLACE "^\nIcon=" "" icon "${icon}")
foreach(path share/icons/hicolor/scalable/apps/${icon}.svg share/icons/hicolor/256x256/apps/${icon}.png)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "desktop entry: Icon=${icon}, but ${path} is not installed")
  endif()
endforeach()
# Searching the menu for any of these words finds the program.
string(REGEX MATCH "\nKeywords=[^\n]*" keywords "${entry}")
string(REGEX REPLACE "^\nKeywords=" "" keywords "${keywords}")
foreach(word encrypt decrypt RSA key)
  if(NOT ";${keywords};" MATCHES ";${word};")
    message(FATAL_ERROR "desktop entry: Keywords lacks ${word}: ${keywords}")
  endif()
endforeach()

# The tree as a software centre reads it: the metainfo and the desktop entry
# it launches. Warnings fail as errors do.
find_program(APPSTREAMCLI appstreamcli)
if(NOT APPSTREAMCLI)
  message(FATAL_ERROR "appstreamcli not found (package appstream)")
endif()
execute_process(COMMAND "${APPSTREAMCLI}" validate-tree --no-net "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "appstreamcli validate-tree: ${out}")
endif()
