// SPDX-License-Identifier: MIT
// readdir() and stat() on 32-bit targets need 64-bit offsets on ext4.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "support/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace qortest {

// Writes, probes, lists and unlocks file trees for tests. Failures surface in different ways:
// WriteFile raises gtest failures, PutFile returns false, and ListDir puts the reason into its
// result. ASSERT_NE returns from WriteFile at once, so a null stream never reaches fwrite.
void WriteFile(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
  EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size()) << path;
  EXPECT_EQ(fclose(f), 0) << path;
}

bool PutFile(const std::string &path, const std::string &content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write() may take fewer bytes than asked, so each pass resumes at `done`: 10 bytes taken as 6
  // and then 4 end at 10.
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close() comes first in the condition, so the descriptor is released after a short write too.
  return close(fd) == 0 && done == content.size();
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return {"<cannot open " + dir + ">"};
  // readdir() returns null both at the end and on failure; errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  }
  if (errno != 0) out.push_back("<readdir failed: " + std::string(strerror(errno)) + ">");
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void MakeRemovable(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The rights first: without them the directory could not be listed.
  chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return;
  // Names are gathered and the stream closed before recursing, so a deep tree does not hold one
  // descriptor per level.
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string &name : names) MakeRemovable(path + "/" + name);
}

}  // namespace qortest
