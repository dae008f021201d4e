# The Debian package of the command: what the install rules put under a prefix, here /usr.
#
#   cmake --preset release && cmake --build --preset release --target vellumir
#   cpack --preset release    # cpack --config build/release/CPackConfig.cmake -G DEB -B build/release/package
#
# makes vellumir_<version>_<architecture>.deb: /usr/bin/vellumir, the engine's libraries in
# /usr/lib/vellumir, vellumir(1), the pages and the example unit and timer in
# /usr/share/doc/vellumir. Its dependencies are the Debian packages of the libraries the command
# and its libraries link, as dpkg-shlibdeps (dpkg-dev) finds them. Nothing of the tests, the
# benchmarks or the sample portal is installed, so none of it is packaged.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vellumir <support@vellumir.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backs up an ArcGIS Online organization or a Portal for ArcGIS portal")
set(CPACK_PACKAGE_DESCRIPTION
  "Vellumir discovers every item the signed-in account can see, exports each in the richest form the portal produces, keeps thumbnails, descriptions, metadata and service definitions beside it, and writes an inventory and a report of the run. It runs from a systemd timer or cron with a stored OAuth refresh token; /usr/share/doc/vellumir holds its pages and an example unit and timer.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VELLUMIR_PACKAGE_PREFIX})
# An unstripped build is nearly all debugging information (about 250 MB against under 10 MB).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# dpkg-shlibdeps finds the engine's own libraries in the package being made through their
# RUNPATH, and the package of every other library they link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
