# SPDX-License-Identifier: MIT
################################################################################
#
# qor
#
################################################################################
#
# Built from this source tree (a BR2_EXTERNAL tree: make BR2_EXTERNAL=<this
# directory> ...).  The configure line is Buildroot's own toolchain file plus
# -DBUILD_TESTING=OFF, the same line CI builds with (scripts/packages.sh), so
# GoogleTest is not needed.

QOR_VERSION = 1.1.0
QOR_SITE = $(BR2_EXTERNAL_QOR_PATH)/../..
QOR_SITE_METHOD = local
QOR_LICENSE = MIT
QOR_LICENSE_FILES = LICENSE
QOR_INSTALL_STAGING = YES
QOR_CONF_OPTS = -DBUILD_TESTING=OFF

$(eval $(cmake-package))
