# The bot shield's widget for the sample form, taken from the npm package
# that widget/package-lock.json pins: npm ci checks the tarball against the
# lock's integrity hash and runs none of its scripts. Installed with its
# licence where the package keeps data files; the administrator copies it
# beside the form.
option(TOVANEL_WIDGET "Install the bot shield's widget from widget/package-lock.json (needs npm)" ON)
if(NOT TOVANEL_WIDGET)
  return()
endif()
find_program(TOVANEL_NPM npm)
if(NOT TOVANEL_NPM)
  message(FATAL_ERROR "npm is needed for the bot shield's widget; -DTOVANEL_WIDGET=OFF builds without it")
endif()
set(tovanel_widget_dir "${CMAKE_CURRENT_BINARY_DIR}/widget")
set(tovanel_widget_package "${tovanel_widget_dir}/node_modules/altcha")
# npm dates what it unpacks to 1985, so a stamp, not the file, tells the
# build that the install is current.
add_custom_command(OUTPUT "${tovanel_widget_dir}/installed.stamp"
                   BYPRODUCTS "${tovanel_widget_package}/dist/main/altcha.min.js" "${tovanel_widget_package}/LICENSE.txt"
                   COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/widget/package.json"
                           "${CMAKE_CURRENT_SOURCE_DIR}/widget/package-lock.json" "${tovanel_widget_dir}"
                   COMMAND "${TOVANEL_NPM}" ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error
                   COMMAND "${CMAKE_COMMAND}" -E touch "${tovanel_widget_dir}/installed.stamp"
                   WORKING_DIRECTORY "${tovanel_widget_dir}"
                   DEPENDS widget/package.json widget/package-lock.json
                   COMMENT "npm ci: the bot shield's widget")
file(MAKE_DIRECTORY "${tovanel_widget_dir}")
add_custom_target(tovanel_widget ALL DEPENDS "${tovanel_widget_dir}/installed.stamp")
install(FILES "${tovanel_widget_package}/dist/main/altcha.min.js" "${tovanel_widget_package}/LICENSE.txt"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tovanel/altcha)
