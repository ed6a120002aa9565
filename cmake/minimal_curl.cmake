# blat's libcurl, the target tovanel_curl. By default a static libcurl built
# in this build directory from Debian's curl source package (fetched once by
# scripts/fetch-debian-source.sh) with SMTP and SMTPS over OpenSSL and nothing
# else: Debian's shared libcurl brings some thirty shared libraries that blat
# never uses, and binding them is most of what starting blat costs
# (docs/performance.md). OpenSSL stays Debian's shared library, so that its
# security updates reach blat without a rebuild; a curl update needs one
# (docs/mailer.md).
#
# -DTOVANEL_SYSTEM_CURL=ON links Debian's shared libcurl instead, and so does
# the build, with a warning, when the source package cannot be had.
option(TOVANEL_SYSTEM_CURL "Link blat with the system's shared libcurl instead of a minimal static one" OFF)

set(tovanel_curl_dir "${CMAKE_BINARY_DIR}/curl")
set(tovanel_curl_facts "${tovanel_curl_dir}/curl-source.txt")
set(TOVANEL_CURL_MINIMAL OFF)
if(NOT TOVANEL_SYSTEM_CURL)
  if(NOT EXISTS "${tovanel_curl_facts}")
    message(STATUS "blat: fetching Debian's curl source package")
    execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh" curl newest "${tovanel_curl_dir}"
                    RESULT_VARIABLE fetched OUTPUT_VARIABLE fetch_output ERROR_VARIABLE fetch_error
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(fetched EQUAL 0)
      message(STATUS "${fetch_output}")
    else()
      file(REMOVE "${tovanel_curl_facts}")
      message(WARNING "blat: Debian's curl source package cannot be had, so blat links the system's "
                      "libcurl, as with -DTOVANEL_SYSTEM_CURL=ON: ${fetch_error}")
    endif()
  endif()
  if(EXISTS "${tovanel_curl_facts}")
    set(TOVANEL_CURL_MINIMAL ON)
  endif()
endif()

# With libcurl inside, the C++ runtime is the rest of what the loader would
# bind for blat; it gets no security updates of its own to wait for. The
# sanitizers bring their own runtime, which wants the shared one.
if(TOVANEL_CURL_MINIMAL AND NOT TOVANEL_SANITIZE AND NOT TOVANEL_FUZZ)
  set(TOVANEL_BLAT_STATIC_RUNTIME ON)
else()
  set(TOVANEL_BLAT_STATIC_RUNTIME OFF)
endif()

if(NOT TOVANEL_CURL_MINIMAL)
  find_package(CURL 7.85 REQUIRED)
  add_library(tovanel_curl INTERFACE)
  target_link_libraries(tovanel_curl INTERFACE CURL::libcurl)
  return()
endif()

file(STRINGS "${tovanel_curl_facts}" facts)
foreach(line IN LISTS facts)
  if(line MATCHES "^([A-Za-z0-9-]+): (.*)$")
    string(REPLACE "-" "_" key "${CMAKE_MATCH_1}")
    set(TOVANEL_CURL_${key} "${CMAKE_MATCH_2}")
  endif()
endforeach()
message(STATUS "blat: static libcurl from Debian's curl ${TOVANEL_CURL_Version} "
               "(${TOVANEL_CURL_Dsc}, SHA-256 ${TOVANEL_CURL_Dsc_SHA256})")

find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
include(ExternalProject)
set(tovanel_curl_library "${tovanel_curl_dir}/build/lib/libcurl.a")
# Every protocol but SMTP and SMTPS off, and every library that is not
# OpenSSL: HTTP/2, IDN, PSL, SSH, LDAP, compression, Kerberos. HTTP alone is
# compiled in: Debian's fix for CVE-2023-38039 has the reply reader that SMTP
# shares call a function of http.c, so libcurl does not link without it.
# blat allows only smtp and smtps (CURLOPT_PROTOCOLS_STR), which keeps it out
# of use. Cookies,
# proxies and DNS-over-HTTPS go too, and what only HTTP, FTP or the curl tool
# use. The SASL mechanisms that a login and a password serve stay: PLAIN,
# LOGIN, CRAM-MD5, DIGEST-MD5 and NTLM (EXTERNAL and XOAUTH2 are in the SMTP
# code whatever is set; blat gives them nothing to use). The threaded resolver
# stays, so that the connect timeout bounds a slow name lookup too. The roots
# are those Debian's libcurl uses.
set(tovanel_curl_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF
  -DCURL_USE_OPENSSL=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  -DCURL_CA_PATH=/etc/ssl/certs
  -DCURL_DISABLE_HTTP_AUTH=ON
  -DCURL_DISABLE_FTP=ON
  -DCURL_DISABLE_FILE=ON
  -DCURL_DISABLE_DICT=ON
  -DCURL_DISABLE_GOPHER=ON
  -DCURL_DISABLE_IMAP=ON
  -DCURL_DISABLE_POP3=ON
  -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON
  -DCURL_DISABLE_MQTT=ON
  -DCURL_DISABLE_RTSP=ON
  -DCURL_DISABLE_SMB=ON
  -DCURL_DISABLE_TELNET=ON
  -DCURL_DISABLE_TFTP=ON
  -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_PROXY=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_PARSEDATE=ON
  -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_DISABLE_PROGRESS_METER=ON
  -DCURL_DISABLE_LIBCURL_OPTION=ON
  -DENABLE_UNIX_SOCKETS=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DCURL_ZLIB=OFF
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DENABLE_ARES=OFF
  -DENABLE_THREADED_RESOLVER=ON
)
ExternalProject_Add(minimal_curl
  SOURCE_DIR "${TOVANEL_CURL_Source_Dir}"
  BINARY_DIR "${tovanel_curl_dir}/build"
  PREFIX "${tovanel_curl_dir}"
  CMAKE_GENERATOR "${CMAKE_GENERATOR}"
  CMAKE_ARGS ${tovanel_curl_options}
  BUILD_BYPRODUCTS "${tovanel_curl_library}"
  UPDATE_COMMAND ""
  # blat links the library where it was built, with the headers of the source.
  INSTALL_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON
)

add_library(tovanel_curl INTERFACE)
add_dependencies(tovanel_curl minimal_curl)
target_include_directories(tovanel_curl SYSTEM INTERFACE "${TOVANEL_CURL_Source_Dir}/include")
target_compile_definitions(tovanel_curl INTERFACE CURL_STATICLIB)
target_link_libraries(tovanel_curl INTERFACE "${tovanel_curl_library}" OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
