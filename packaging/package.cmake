# The Debian package the launcher ships as: the executable, its desktop entry and its icons in
# the hicolor theme, with the library packages it links computed by dpkg-shlibdeps.
string(TOLOWER "${QL_BRAND}-launcher" QL_PACKAGE_NAME)
# Reverse domain name of the network: the desktop entry's and the icons' name.
string(REPLACE "." ";" QL_DOMAIN_PARTS "${QL_DOMAIN}")
list(REVERSE QL_DOMAIN_PARTS)
list(JOIN QL_DOMAIN_PARTS "." QL_APP_ID)
string(APPEND QL_APP_ID ".launcher")

include(GNUInstallDirs)
install(PROGRAMS $<TARGET_FILE:quellan_launcher> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${QL_PACKAGE_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.desktop.in ${CMAKE_BINARY_DIR}/${QL_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${QL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${QL_BRAND})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Launcher for the ${QL_BRAND} Minecraft servers")
set(CPACK_PACKAGE_CONTACT "${QL_BRAND} <support@${QL_DOMAIN}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening a downloaded update package needs the desktop's opener.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
include(CPack)
