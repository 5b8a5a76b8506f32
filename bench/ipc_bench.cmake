# SPDX-License-Identifier: MIT
# POSIX message queues (the peer of the queue benchmark) live in librt on
# older C libraries; newer ones keep a stub librt, so linking it is harmless.
target_link_libraries(${name} PRIVATE rt)
