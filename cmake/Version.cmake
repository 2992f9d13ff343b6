# SPDX-License-Identifier: MIT
# The version comes from project() and the names from VELMORA_APP_ID / VELMORA_PRODUCT_NAME; this
# writes them once into the build tree for every part that shows or uses them:
#   version/version.hpp      the velmora_version target: the window, velmoractl, common code
#   page/assets/version.js   the page (embedded into the window; served to the page tests);
#                            tools/pagegen writes the page's settings table beside it
# Packaging reads PROJECT_VERSION directly.
set(VELMORA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
# The window's embedded files live under the application identifier as a resource path.
string(REPLACE "." "/" VELMORA_RESOURCE_PREFIX "/${VELMORA_APP_ID}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
               ${VELMORA_GENERATED_DIR}/include/version/version.hpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.js.in
               ${VELMORA_GENERATED_DIR}/page/assets/version.js @ONLY)

add_library(velmora_version INTERFACE)
target_include_directories(velmora_version INTERFACE ${VELMORA_GENERATED_DIR}/include)
