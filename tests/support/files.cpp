// readdir() and stat() on 32-bit targets need 64-bit offsets on ext4.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "support/files.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace qortest {

void WriteFile(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
  EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size()) << path;
  EXPECT_EQ(fclose(f), 0) << path;
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return {"<cannot open " + dir + ">"};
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
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string &name : names) MakeRemovable(path + "/" + name);
}

}  // namespace qortest
