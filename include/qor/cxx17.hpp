// SPDX-License-Identifier: MIT
/**
 * @file qor/cxx17.hpp
 * @brief the C++ layer's standard guard: every C++ header includes it first,
 *        so an older standard stops at one clear message.
 */
#ifndef QOR_CXX17_HPP
#define QOR_CXX17_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "the qor C++ headers (.hpp) need C++17 or later (-std=c++17); C and older C++ include qor/qor.h"
#endif

#endif  // QOR_CXX17_HPP
