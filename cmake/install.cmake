# What an install puts where, and the packages cpack makes of it with CMake's
# own generators: a Debian package of the Linux program and, when the two
# Windows programs are named (TREEWATCH_WIN32_EXE, TREEWATCH_WIN64_EXE, as
# for their checks in tests/windows), a zip of both. The project's version
# names both packages and stands in the man page's footer.

install(TARGETS treewatch RUNTIME DESTINATION bin COMPONENT program)
if(WIN32)
  return()
endif()

set(TREEWATCH_MAINTAINER "treewatch maintainers <maintainers@treewatch.example>"
    CACHE STRING "Maintainer named by the Debian package")

# gzip -9n as Debian wants it: no name or time inside, so the same text
# always gives the same bytes.
function(treewatch_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

configure_file(docs/treewatch.1.in treewatch.1 @ONLY)
treewatch_gzip(${CMAKE_CURRENT_BINARY_DIR}/treewatch.1 ${CMAKE_CURRENT_BINARY_DIR}/treewatch.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/treewatch.1.gz DESTINATION share/man/man1 COMPONENT program)
# Completes the options and their values in bash.
install(FILES packaging/bash-completion/treewatch DESTINATION share/bash-completion/completions
        COMPONENT program)

# The Debian package's own documents, left out of a plain install. Its
# copyright file takes holder and text from LICENSE, in Debian's
# machine-readable form: the text indented, "." for an empty line.
file(READ LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]*)\n\n(.*)")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c)\" line followed by the license text")
endif()
set(TREEWATCH_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " TREEWATCH_LICENSE_TEXT " ${license}")
configure_file(packaging/debian/copyright.in debian/copyright @ONLY)
# The changelog's date follows SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP TREEWATCH_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.in debian/changelog @ONLY)
treewatch_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
# Debian compresses documents of more than 4 kB.
treewatch_gzip(${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/debian/README.md.gz)
add_custom_target(treewatch_documents ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/treewatch.1.gz
          ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/debian/README.md.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/README.md.gz ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
        DESTINATION share/doc/treewatch COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME treewatch)
set(CPACK_PACKAGE_VENDOR "the treewatch authors")
set(CPACK_PACKAGE_CONTACT "${TREEWATCH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the one who packages.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Picks each generator's components.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-components.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "treewatch watches one directory tree and prints the changes the system
reports in it as they happen: items added, removed and modified, and both
halves of a rename, each with its path relative to the watched directory.
It runs until Ctrl+C.

Each change is one line on standard output, and each batch of changes
leaves in one write, so that another program can follow them through a
pipe.")

if(TREEWATCH_WIN32_EXE AND TREEWATCH_WIN64_EXE)
  install(PROGRAMS ${TREEWATCH_WIN32_EXE} DESTINATION . RENAME treewatch32.exe COMPONENT windows EXCLUDE_FROM_ALL)
  install(PROGRAMS ${TREEWATCH_WIN64_EXE} DESTINATION . RENAME treewatch64.exe COMPONENT windows EXCLUDE_FROM_ALL)
  # The texts with CR LF, which every Windows editor shows as lines.
  foreach(text README.md LICENSE)
    get_filename_component(name ${text} NAME_WE)
    file(READ ${text} content)
    string(REPLACE "\n" "\r\n" content "${content}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windows/${name}.txt "${content}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/windows/${name}.txt DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  endforeach()
  list(APPEND CPACK_GENERATOR ZIP)
endif()

include(CPack)
