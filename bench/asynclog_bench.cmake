# SPDX-License-Identifier: MIT
# The asynchronous log is measured beside spdlog's asynchronous logger.
find_package(spdlog REQUIRED)
target_link_libraries(${name} PRIVATE spdlog::spdlog)
