# The names the brand and the network's domain give the program on a desktop, derived here once:
# the window's title and the menu entry's name, the package's and the installed program's name,
# and the reverse-domain application id that names the window's class, the desktop entry and the
# icons. The page's background colour comes from the page's own brand record, so that the window
# can wear it before the page has painted.
set(QL_PRODUCT_NAME "${QL_BRAND} Launcher")
string(TOLOWER "${QL_BRAND}-launcher" QL_PACKAGE_NAME)
string(REPLACE "." ";" QL_DOMAIN_PARTS "${QL_DOMAIN}")
list(REVERSE QL_DOMAIN_PARTS)
list(JOIN QL_DOMAIN_PARTS "." QL_APP_ID)
string(APPEND QL_APP_ID ".launcher")

set(QL_BRAND_RECORD ${CMAKE_SOURCE_DIR}/ui/brand.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QL_BRAND_RECORD})
file(STRINGS ${QL_BRAND_RECORD} QL_BACKGROUND REGEX "^ *bg: '#[0-9a-fA-F]+',")
string(REGEX REPLACE "^ *bg: '(#[0-9a-fA-F]+)',.*" "\\1" QL_BACKGROUND "${QL_BACKGROUND}")
if(NOT QL_BACKGROUND MATCHES "^#[0-9a-fA-F]+$")
  message(FATAL_ERROR "${QL_BRAND_RECORD} names no background colour (a line \"bg: '#rrggbb',\")")
endif()
