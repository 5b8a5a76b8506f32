/* SPDX-License-Identifier: MIT */
// Test helpers: files and directories that a test sets up and looks at.
// Pair them with TempDir and ReadFile (support/capture.h).
#ifndef QOR_TESTS_SUPPORT_FILES_H
#define QOR_TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

namespace qortest {

// Creates or truncates `path` and writes `content` to it, bytes as they are
// (NUL bytes too).  Fails the calling test when any step fails.
void WriteFile(const std::string &path, const std::string &content);

// The same without a word to the test: true when every step succeeded.  For
// code that reports on its own terms (a child process, a walk over failure
// points); the file is made with mode 0644 less the umask.
bool PutFile(const std::string &path, const std::string &content);

// True when anything is at `path`, a dangling symbolic link included.
bool Exists(const std::string &path);

// The names in directory `dir` without "." and "..", sorted.  A directory
// that cannot be read shows as one entry "<cannot open DIR>", a failed
// read as a last entry "<readdir failed: ...>", so a comparison fails
// saying why.
std::vector<std::string> ListDir(const std::string &dir);

// Gives the owner read, write and search rights on `path` and on every
// directory below it (symbolic links are not followed), so that a tree in
// which a test took rights away can still be removed (TempDir's end).
void MakeRemovable(const std::string &path);

}  // namespace qortest

#endif
