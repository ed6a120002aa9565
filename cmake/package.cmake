# Where a Debian system keeps each part: the gateway with the other CGI
# programs, blat on PATH, the settings file where the gateway looks for it
# (outside the prefix: the path is built into the gateway), and the notes.
# `cpack -G DEB` in the build folder makes the Debian package of the same.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

install(TARGETS tovanel RUNTIME DESTINATION lib/cgi-bin)
install(TARGETS blat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# For root and the administrator, beside the other daemons' tools.
install(TARGETS tovanel-admin RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
get_filename_component(tovanel_settings_dir "${TOVANEL_SETTINGS_PATH}" DIRECTORY)
get_filename_component(tovanel_settings_name "${TOVANEL_SETTINGS_PATH}" NAME)
# It names who may receive mail and how mail leaves: not for other users.
install(FILES examples/settings.reg DESTINATION "${tovanel_settings_dir}" RENAME "${tovanel_settings_name}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES packaging/tovanel.tmpfiles DESTINATION lib/tmpfiles.d RENAME tovanel.conf)
# The daily purge: one script that a systemd timer runs, or cron where
# systemd does not run. Units go where Debian 12's packages put them.
install(PROGRAMS packaging/daily DESTINATION lib/tovanel)
install(FILES packaging/tovanel-daily.service packaging/tovanel-daily.timer DESTINATION /lib/systemd/system)
install(PROGRAMS packaging/cron-daily DESTINATION /etc/cron.daily RENAME tovanel)
# The README links the notes as docs/NAME.md; installed, they sit beside it
# (where the manual pages name them), so its copy links them by NAME.md.
file(READ README.md tovanel_readme)
string(REPLACE "](docs/" "](" tovanel_readme "${tovanel_readme}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/packaging/README.md" "${tovanel_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/README.md" docs/deployment.md docs/mailer.md docs/performance.md
              docs/reliability.md docs/windows.md docs/bot-shield.md docs/tovanel-sample.reg DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/contact.html examples/contact-fetch.html examples/contact-redirect.html examples/contact-shield.html
              examples/thank-you.html examples/thanks.htm DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
include(cmake/widget.cmake)
# What is linked in statically brings its licence into the package, and the
# package names the Debian source it was built from (Static-Built-Using).
file(READ packaging/copyright tovanel_copyright)
set(tovanel_static_built_using)
if(TOVANEL_CURL_MINIMAL)
  file(READ "${TOVANEL_CURL_Source_Dir}/COPYING" curl_copying)
  string(REGEX MATCH "Copyright \\(c\\)[^\n]*(\n[^\n]+)*" curl_holders "${curl_copying}")
  string(REPLACE "Copyright (c) " "" curl_holders "${curl_holders}")
  string(REGEX REPLACE "\n *" " " curl_holders "${curl_holders}")
  string(STRIP "${curl_copying}" curl_licence)
  string(REGEX REPLACE "\n\n" "\n.\n" curl_licence "${curl_licence}")
  string(REGEX REPLACE "\n" "\n " curl_licence "${curl_licence}")
  string(APPEND tovanel_copyright "
Files: curl/*
Copyright: ${curl_holders}
License: curl
 ${curl_licence}
Comment: libcurl, linked into /usr/bin/blat statically, built from Debian's
 curl source package ${TOVANEL_CURL_Version} (${TOVANEL_CURL_Dsc}, SHA-256
 ${TOVANEL_CURL_Dsc_SHA256}); apt-get source curl=${TOVANEL_CURL_Version}
 fetches it.
")
  list(APPEND tovanel_static_built_using "curl (= ${TOVANEL_CURL_Version})")
endif()
if(TOVANEL_STATIC)
  # nettle's LGPL asks that the gateway can be linked again with another
  # nettle: its own objects come with the package, with the command.
  find_program(TOVANEL_DPKG_QUERY dpkg-query REQUIRED)
  execute_process(COMMAND "${TOVANEL_DPKG_QUERY}" -S "${NETTLE_LIBRARY}" OUTPUT_VARIABLE nettle_owner
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ":.*" "" nettle_owner "${nettle_owner}")
  execute_process(COMMAND "${TOVANEL_DPKG_QUERY}" -W "-f=\${source:Package} (= \${source:Version})" "${nettle_owner}"
                  OUTPUT_VARIABLE nettle_source COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND tovanel_copyright "
Files: nettle/*
Copyright: 2001-2020 Niels Möller and others (Debian's nettle copyright file)
License: LGPL-3+ or GPL-2+
Comment: nettle, linked into /usr/lib/cgi-bin/tovanel statically, from
 Debian's ${nettle_source}. /usr/lib/tovanel/relink holds the
 gateway's own objects and relink.sh, which links them again with the
 nettle that is installed (nettle-dev).

License: LGPL-3+
 On Debian systems, the complete text of the GNU Lesser General Public
 License version 3 is in /usr/share/common-licenses/LGPL-3.

License: GPL-2+
 On Debian systems, the complete text of the GNU General Public License
 version 2 is in /usr/share/common-licenses/GPL-2.
")
  list(APPEND tovanel_static_built_using "${nettle_source}")
  install(FILES $<TARGET_OBJECTS:tovanel_main> $<TARGET_FILE:tovanel_core> $<TARGET_FILE:tovanel_common>
          DESTINATION lib/tovanel/relink)
  install(PROGRAMS packaging/relink.sh DESTINATION lib/tovanel/relink)
endif()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright" "${tovanel_copyright}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(tovanel_static_built_using)
  list(JOIN tovanel_static_built_using ", " CPACK_TOVANEL_STATIC_BUILT_USING)
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb_static_built_using.cmake")
endif()

# Debian keeps manual pages and changelogs gzipped; -n leaves the name and
# time out, so that the same sources give the same package.
find_program(TOVANEL_GZIP gzip)
if(NOT TOVANEL_GZIP)
  message(FATAL_ERROR "gzip is needed for the manual pages and the changelog")
endif()
set(tovanel_gzipped_dir "${CMAKE_CURRENT_BINARY_DIR}/packaging")
set(tovanel_gzipped)
foreach(source docs/man/tovanel.8 docs/man/tovanel-admin.8 docs/man/blat.1 packaging/changelog)
  get_filename_component(name "${source}" NAME)
  add_custom_command(OUTPUT "${tovanel_gzipped_dir}/${name}.gz"
                     COMMAND "${TOVANEL_GZIP}" -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/${source}" > "${tovanel_gzipped_dir}/${name}.gz"
                     DEPENDS "${source}")
  list(APPEND tovanel_gzipped "${tovanel_gzipped_dir}/${name}.gz")
endforeach()
add_custom_target(tovanel_gzipped_docs ALL DEPENDS ${tovanel_gzipped})
install(FILES "${tovanel_gzipped_dir}/tovanel.8.gz" "${tovanel_gzipped_dir}/tovanel-admin.8.gz"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES "${tovanel_gzipped_dir}/blat.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${tovanel_gzipped_dir}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovanel)
set(CPACK_PACKAGE_VENDOR "Tovanel")
set(CPACK_PACKAGE_CONTACT "Tovanel maintainers <maintainers@tovanel.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "form-to-mail CGI gateway, with blat, its SMTP mailer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The gateway runs under a web server's CGI, records each form submission
in a message file, answers the browser and mails the submission through
blat, a command-line SMTP mailer. Both read ${TOVANEL_SETTINGS_PATH}.")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOVANEL_HOME_PAGE}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "httpd-cgi")
# A local relay queues and retries what blat hands it. Not default-mta,
# which brings exim4 while the deployment notes show Postfix.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postfix | mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles" "${TOVANEL_SETTINGS_PATH}\n/etc/cron.daily/tovanel\n")
configure_file(packaging/postinst.in packaging/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles;${CMAKE_CURRENT_BINARY_DIR}/packaging/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
