# SPDX-License-Identifier: MIT
################################################################################
#
# qor
#
################################################################################
#
# The release tarball (bash scripts/release_tarball.sh writes it into
# build/release/ of the source tree, checked against qor.hash); publish it
# and point QOR_SITE there (make QOR_SITE=https://...), or choose
# BR2_PACKAGE_QOR_FROM_SOURCE_TREE to build this source tree (the local
# method, without its build trees).  The configure line is Buildroot's own
# toolchain file plus -DBUILD_TESTING=OFF, the same line CI builds with
# (scripts/packages.sh), so GoogleTest is not needed.

QOR_VERSION = 1.2.0
ifeq ($(BR2_PACKAGE_QOR_FROM_SOURCE_TREE),y)
QOR_SITE = $(BR2_EXTERNAL_QOR_PATH)/../..
QOR_SITE_METHOD = local
QOR_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude /build --exclude '/build-*' --exclude /.git
else
QOR_SITE ?= file://$(realpath $(BR2_EXTERNAL_QOR_PATH)/../..)/build/release
endif
QOR_SOURCE = qor-$(QOR_VERSION).tar.gz
QOR_LICENSE = MIT
QOR_LICENSE_FILES = LICENSE
QOR_INSTALL_STAGING = YES
QOR_CONF_OPTS = -DBUILD_TESTING=OFF

$(eval $(cmake-package))
