# Run by CPack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS):
# CPack writes no field of its own choosing, so the package is unpacked, its
# control file gains "Static-Built-Using: curl (= VERSION), ...", naming the
# Debian source packages that what is linked in statically was built from, and it
# is packed again.
find_program(tovanel_dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/static-built-using")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${tovanel_dpkg_deb}" -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REPLACE "\nDescription:" "\nStatic-Built-Using: ${CPACK_TOVANEL_STATIC_BUILT_USING}\nDescription:" control
                 "${control}")
  if(NOT control MATCHES "\nStatic-Built-Using: ")
    message(FATAL_ERROR "${deb}: its control file has no Description field to put Static-Built-Using before")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND "${tovanel_dpkg_deb}" --root-owner-group -Zxz -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
