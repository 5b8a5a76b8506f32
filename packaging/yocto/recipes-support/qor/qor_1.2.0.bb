# SPDX-License-Identifier: MIT
SUMMARY = "Utility library for embedded Linux behind a plain C API"
DESCRIPTION = "Handles, threads, queues, buffers, asynchronous files, a TCP \
server, configuration files and a hash map in one shared library that needs \
the C library alone at run time."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=862beb537150a83a857ba36ee0eb07f9"

# The release tarball (bash scripts/release_tarball.sh writes it into
# build/release/ of the source tree); set QOR_RELEASE_SITE to where releases
# are published.  To build a working tree instead: INHERIT += "externalsrc"
# and EXTERNALSRC:pn-qor = "<tree>" in local.conf.
QOR_RELEASE_SITE ?= "file://${THISDIR}/../../../../build/release"
SRC_URI = "${QOR_RELEASE_SITE}/qor-${PV}.tar.gz"
SRC_URI[sha256sum] = "f2123e171a2544ec25528aea433c21a016d43426d1cf36fed69fa6ab371f627a"

# The CMake class's toolchain file plus -DBUILD_TESTING=OFF, nothing else:
# the same line CI builds with (scripts/packages.sh); no GoogleTest needed.
inherit cmake
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF"

# ${PN}: libqor.so.1; ${PN}-dev: headers, the .so link, the CMake package
# and qor.pc; ${PN}-doc: the installed licence copy (and the API reference
# when Doxygen ran); ${PN}-lic: the licence, as the image's licence manifest
# wants it.
FILES:${PN}-dev += "${libdir}/cmake/qor"
LICENSE_CREATE_PACKAGE = "1"
