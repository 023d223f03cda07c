# Installs into a scratch prefix and checks what a desktop environment needs.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(path bin/rsa-file-crypt bin/rsa-file-crypt-cli share/applications/rsa-file-crypt.desktop
             share/icons/hicolor/scalable/apps/rsa-file-crypt.svg share/icons/hicolor/256x256/apps/rsa-file-crypt.png
             share/man/man1/rsa-file-crypt.1 share/man/man1/rsa-file-crypt-cli.1
             share/bash-completion/completions/rsa-file-crypt-cli share/zsh/vendor-completions/_rsa-file-crypt-cli)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
if(NOT VALIDATE)
  message(FATAL_ERROR "desktop-file-validate not found (package desktop-file-utils)")
endif()
execute_process(COMMAND "${VALIDATE}" "${PREFIX}/share/applications/rsa-file-crypt.desktop"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
# Hints are advice (it suggests a further category for Security); errors and warnings fail.
if(NOT status EQUAL 0 OR out MATCHES "error:|warning:")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
