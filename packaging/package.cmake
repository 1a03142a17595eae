# The Debian package the launcher ships as: the program where Debian puts games, its manual page,
# desktop entry and icons in the hicolor theme, and the documents a Debian package carries, with
# the library packages it links computed by dpkg-shlibdeps. The names come from brand.cmake.
set(QL_MAINTAINER "${QL_BRAND} <support@${QL_DOMAIN}>")
string(TOUPPER "${QL_PACKAGE_NAME}" QL_PACKAGE_NAME_UPPER)
set(QL_PACKAGE_FILES ${CMAKE_BINARY_DIR}/packaging)
set(QL_DOC_DIR share/doc/${QL_PACKAGE_NAME})

install(PROGRAMS $<TARGET_FILE:quellan_launcher> DESTINATION games RENAME ${QL_PACKAGE_NAME})
# Only install(TARGETS) strips by itself (cmake --install --strip, CPACK_STRIP_FILES); the renamed
# program is stripped here alike.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/games/${QL_PACKAGE_NAME}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.desktop.in ${QL_PACKAGE_FILES}/${QL_APP_ID}.desktop @ONLY)
install(FILES ${QL_PACKAGE_FILES}/${QL_APP_ID}.desktop DESTINATION share/applications)
# The icons are drawn once and take the application id of the build.
file(GLOB QL_ICONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/hicolor/*/apps/*.png)
foreach(icon IN LISTS QL_ICONS)
  get_filename_component(apps ${icon} DIRECTORY)
  get_filename_component(size ${apps} DIRECTORY)
  get_filename_component(size ${size} NAME)
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}/apps RENAME ${QL_APP_ID}.png)
endforeach()

# Manual page and changelog go compressed, as Debian wants them; gzip -n keeps the package the
# same from build to build.
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.6.in ${QL_PACKAGE_FILES}/${QL_PACKAGE_NAME}.6 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${QL_PACKAGE_FILES}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${QL_PACKAGE_FILES}/copyright @ONLY)
foreach(file ${QL_PACKAGE_NAME}.6 changelog)
  execute_process(COMMAND gzip -9 -n -f -k ${QL_PACKAGE_FILES}/${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${QL_PACKAGE_FILES}/${QL_PACKAGE_NAME}.6.gz DESTINATION share/man/man6)
install(FILES ${QL_PACKAGE_FILES}/changelog.gz ${QL_PACKAGE_FILES}/copyright DESTINATION ${QL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${QL_BRAND})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Launcher for the ${QL_BRAND} Minecraft servers")
set(CPACK_PACKAGE_DESCRIPTION "\
The ${QL_PRODUCT_NAME} plays Minecraft (Java edition) on the servers of the
${QL_BRAND} network. A player logs in with an account of ${QL_DOMAIN}, picks a
server and presses Play: the launcher installs a Java runtime, the game, the
NeoForge mod loader and the server's own files, checks each of them against
its digest, wakes the server when it sleeps and starts the game joined to it.
It reports crashes to the network and updates itself from the network's feed.")
set(CPACK_PACKAGE_CONTACT "${QL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening a downloaded update package needs the desktop's opener.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# The page's fonts (Noto Sans and Noto Sans Display), and a Secret Service to keep the login in
# from one run to the next.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, gnome-keyring | libkf5wallet-bin | keepassxc")
include(CPack)
