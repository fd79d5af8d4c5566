# The Debian package: `cpack -G DEB` in a build folder gives
# brimwell_VERSION_ARCH.deb with what `cmake --install` puts under /usr (the
# command and its manual page), its library dependencies worked out by
# dpkg-shlibdeps from the binary.

set(BRIMWELL_PACKAGE_MAINTAINER "brimwell maintainers <brimwell@example.test>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME brimwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepares an administrator account for k6 load tests against Varden")
set(CPACK_PACKAGE_DESCRIPTION
    "brimwell registers a new administrator through the Varden service's public self-registration API, \
reads the one-time code from a MailHog test mailbox, confirms the registration and, unless asked for a dry \
run, seeds the tenant's permission catalog and system roles in MongoDB and grants the new user the \
tenant_admin role. It prints the account's credentials as shell export lines, dotenv lines or JSON.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRIMWELL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
