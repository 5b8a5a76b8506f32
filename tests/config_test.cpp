// SPDX-License-Identifier: MIT
// The configuration file interface as an application uses it: reading,
// lookup, update and write-back, add and delete, iteration, the argument
// rules, the messages, and what write-back guarantees when it fails or when
// the process dies in the middle of it.

// stat() on 32-bit targets needs 64-bit offsets on ext4: the build's flags
// give them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sched.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "qor/config.h"
#include "support/capture.h"
#include "support/files.h"

using qortest::CaptureStdout;
using qortest::ErrorLine;
using qortest::Exists;
using qortest::ListDir;
using qortest::MaskSourceLines;
using qortest::MaskTime;
using qortest::ReadFile;
using qortest::WriteFile;

namespace {

// One entry of a walk: the key and value exactly as copied out.
using Entry = std::pair<std::string, std::string>;
std::vector<Entry> WalkAll(qor_config *c) {
  std::vector<Entry> out;
  char k[4096], v[4096];
  while (qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)) == 1) out.emplace_back(k, v);
  return out;
}

// Sizes as the interface takes them: the buffer holding a literal.
inline uint32_t Sz(const char *s) { return static_cast<uint32_t>(strlen(s) + 1); }

int32_t Update(qor_config *c, const char *k, const char *v) { return qor_config_update_str(c, k, Sz(k), v, Sz(v)); }
int32_t Add(qor_config *c, const char *k, const char *v) { return qor_config_add_str(c, k, Sz(k), v, Sz(v)); }
int32_t Del(qor_config *c, const char *k) { return qor_config_del_str(c, k, Sz(k)); }
std::string Search(qor_config *c, const char *k, uint32_t key_length, int32_t *rc = nullptr) {
  char v[256] = {};
  int32_t r = qor_config_search_str(c, k, key_length, v, sizeof(v));
  if (rc != nullptr) *rc = r;
  if (r == -EINVAL) return "<-EINVAL>";
  return r < 0 ? "<" + std::to_string(r) + ">" : std::string(v);
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << "no temporary directory";
    dir_ = tmp_.path();
    path_ = tmp_.File("app.conf");
  }
  // Some tests take rights away from their directories.
  void TearDown() override { qortest::MakeRemovable(dir_); }
  qor_config *OpenWith(const std::string &content) {
    WriteFile(path_, content);
    qor_config *c = qor_config_open(path_.c_str(), 0);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // Files left in the directory other than the configuration itself.
  std::vector<std::string> Strays() {
    std::vector<std::string> all = ListDir(dir_);
    all.erase(std::remove(all.begin(), all.end(), "app.conf"), all.end());
    return all;
  }

  qortest::TempDir tmp_;
  std::string dir_;
  std::string path_;
};

const char kSample[] = "a=1\n#note\n\nb=2\n";
const char kSampleUpdated[] = "a=9\n#note\n\nb=2\n";
// For the files written in place: the update (a=9) shortens the text, so
// a write that leaves the old length shows the old tail.
const char kSampleLong[] = "a=1000\n#note\n\nb=2\n";

constexpr int kSkip = 77;  // a child's exit code: the set-up is not permitted here

// Runs `fn` in a forked child and returns its exit code; -1 when the child
// died or ran past `timeout_s` seconds (it is killed then).
int InChild(const std::function<int()> &fn, int timeout_s = 30) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  for (int waited_ms = 0; waited_ms < timeout_s * 1000; waited_ms += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    timespec ms = {0, 10 * 1000 * 1000};
    nanosleep(&ms, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// In a child: opens `path`, sets a=9 and closes; the exit code is the
// negated result of the close.
int UpdateAndClose(const std::string &path) {
  qor_config *c = qor_config_open(path.c_str(), 0);
  if (c == nullptr || qor_config_update_str(c, "a", 2, "9", 2) != 0) return 126;
  return -qor_config_close(&c);
}

// Becomes the unprivileged user (and `gid` as its only group) when running
// as root; false when that is refused.
bool DropToNobody(gid_t gid = 65534) {
  if (geteuid() != 0) return true;
  return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(65534) == 0;
}

// Gives directory `dir` a default access list that lets user `uid` read and
// write what is created in it, in the kernel's xattr form (version 2, then
// tag, permissions and id per entry, little-endian like our hosts).  False
// when the file system has no such lists.
bool SetDefaultAcl(const std::string &dir, uint32_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, ~0u}, {0x02, 6, uid}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}};
  std::string blob(4, '\0');
  blob[0] = 2;
  for (const Entry &e : entries) blob.append(reinterpret_cast<const char *>(&e), sizeof(e));
  return setxattr(dir.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0) == 0;
}

// The file's inode flags (chattr), or -1 when they cannot be read.
long InodeFlags(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  int rc = fd >= 0 ? ioctl(fd, FS_IOC_GETFLAGS, &flags) : -1;
  if (fd >= 0) close(fd);
  return rc == 0 ? flags : -1;
}

// Sets (`on`) or clears inode flag `flag` of the file; false when refused.
bool SetInodeFlag(const std::string &path, int flag, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  int rc = fd >= 0 ? ioctl(fd, FS_IOC_GETFLAGS, &flags) : -1;
  flags = on ? flags | flag : flags & ~flag;
  if (rc == 0) rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
  if (fd >= 0) close(fd);
  return rc == 0;
}

}  // namespace

// --- reading and iteration ---------------------------------------------------

TEST_F(ConfigFile, IterationYieldsEntriesInOrderThenEndsThenRestarts) {
  qor_config *c = OpenWith(kSample);
  std::vector<Entry> expected = {{"a", "1\n"}, {"b", "2\n"}};
  EXPECT_EQ(WalkAll(c), expected);
  // The walk that ran to its end was the reset.
  EXPECT_EQ(WalkAll(c), expected);
  char k[8], v[8];
  ASSERT_EQ(qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)), 1);
  EXPECT_STREQ(k, "a");
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(c, nullptr);
}

TEST_F(ConfigFile, IterationCopiesUntrimmedAndCutsToTheBuffer) {
  qor_config *c = OpenWith("abcdef=123456789\n  #entry\nbare line\n \t\n#c=1\nk = v \r\n");
  char k[4], v[6];
  ASSERT_EQ(qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)), 1);
  EXPECT_STREQ(k, "abc");
  EXPECT_STREQ(v, "12345");
  char kb[64], vb[64];
  memset(vb, 'Q', sizeof(vb));
  ASSERT_EQ(qor_config_iterator_str(c, kb, sizeof(kb), vb, sizeof(vb)), 1);
  EXPECT_STREQ(kb, "  #entry\n");  // blanks then '#': an entry, all key
  EXPECT_STREQ(vb, "");             // zero-filled, not left as it was
  ASSERT_EQ(qor_config_iterator_str(c, kb, sizeof(kb), vb, sizeof(vb)), 1);
  EXPECT_STREQ(kb, "bare line\n");
  // A null buffer (or size 0) is simply not written.
  ASSERT_EQ(qor_config_iterator_str(c, nullptr, 0, vb, sizeof(vb)), 1);
  EXPECT_STREQ(vb, " v \r\n");
  EXPECT_EQ(qor_config_iterator_str(c, kb, 0, nullptr, 0), 0);
  qor_config_close(&c);
}

TEST_F(ConfigFile, LinesAppendedDuringAWalkAreReached) {
  qor_config *c = OpenWith("a=1\nb=2\n");
  char k[16], v[16];
  ASSERT_EQ(qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)), 1);
  EXPECT_EQ(Add(c, "c", "3"), 0);
  EXPECT_EQ(Update(c, "a", "9"), 0);  // keeps its place, behind the cursor
  std::vector<Entry> rest = WalkAll(c);
  std::vector<Entry> expected = {{"b", "2\n"}, {"c", "3"}};
  EXPECT_EQ(rest, expected);
  qor_config_close(&c);
}

TEST_F(ConfigFile, DeletingTheLineUnderTheCursorGoesOnWithItsFollower) {
  struct Case {
    int steps;        // entries taken before the delete
    const char *del;  // the key under the cursor
    std::vector<std::string> next_keys;
  } cases[] = {
      {1, "a", {"b", "c"}},       // the first line
      {2, "b", {"c"}},            // a middle line
      {3, "c", {}},               // the last: the walk ends, then restarts
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.del);
    qor_config *c = OpenWith("a=1\n#x\nb=2\nc=3\n");
    char k[16], v[16];
    for (int i = 0; i < cs.steps; i++) ASSERT_EQ(qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)), 1);
    ASSERT_STREQ(k, cs.del);
    ASSERT_EQ(Del(c, cs.del), 0);
    std::vector<std::string> keys;
    for (const Entry &e : WalkAll(c)) keys.push_back(e.first);
    EXPECT_EQ(keys, cs.next_keys);
    EXPECT_EQ(WalkAll(c).size(), 2u);  // and the next walk sees the rest whole
    qor_config_close(&c);
  }
  // Deleting every line under the cursor leaves a walk that is just over.
  qor_config *c = OpenWith("a=1\n");
  char k[16], v[16];
  ASSERT_EQ(qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)), 1);
  ASSERT_EQ(Del(c, "a"), 0);
  EXPECT_EQ(qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)), 0);
  EXPECT_EQ(Add(c, "z", "1"), 0);
  EXPECT_EQ(WalkAll(c), std::vector<Entry>({{"z", "1"}}));
  qor_config_close(&c);
}

// --- lookup ------------------------------------------------------------------

TEST_F(ConfigFile, SearchNeedsTheStoredKeyLengthAndStripsLineEnds) {
  qor_config *c = OpenWith(std::string(kSample) + "name = 1\ncr=v \r\r\n\nmixed=x\n\r\nempty=\nlast=z");
  char v16[16] = {};
  EXPECT_EQ(qor_config_search_str(c, "b", 1, v16, sizeof(v16)), 16);
  EXPECT_STREQ(v16, "2");
  struct Case {
    const char *key;
    uint32_t key_length;
    const char *result;
  } cases[] = {
      {"a", 1, "1"},       {"a", 2, "<-EINVAL>"},       {"name", 5, " 1"},       {"name", 4, "<-EINVAL>"},
      {"name ", 5, " 1"},  {"cr", 2, "v "},             {"mixed", 5, "x"},       {"empty", 5, ""},
      {"last", 4, "z"},    {"missing", 7, "<-EINVAL>"}, {"note", 4, "<-EINVAL>"}, {"#note", 6, ""},
  };
  for (const Case &cs : cases) EXPECT_EQ(Search(c, cs.key, cs.key_length), cs.result) << cs.key;
  // Cut to the buffer, and the line end goes only if it made it in.
  char v3[3] = {};
  qor_config_update_str(c, "long", 5, "abcdef", 7);
  EXPECT_EQ(qor_config_search_str(c, "long", 4, v3, sizeof(v3)), 3);
  EXPECT_STREQ(v3, "ab");
  qor_config_close(&c);
}

TEST_F(ConfigFile, SearchRefusesBadArgumentsSilently) {
  qor_config *c = OpenWith(kSample);
  char ok[8] = {};
  char unterminated[4] = {'x', 'x', 'x', 'x'};
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(qor_config_search_str(c, nullptr, 1, ok, sizeof(ok)), -EINVAL);
    EXPECT_EQ(qor_config_search_str(c, "a", 0, ok, sizeof(ok)), -EINVAL);
    EXPECT_EQ(qor_config_search_str(c, "a", 1, nullptr, sizeof(ok)), -EINVAL);
    EXPECT_EQ(qor_config_search_str(c, "a", 1, ok, 0), -EINVAL);
    EXPECT_EQ(qor_config_search_str(c, "a", 1, unterminated, sizeof(unterminated)), -EINVAL);
    EXPECT_EQ(qor_config_search_str(c, "a", 1, ok, 0x80000000u), -EINVAL);  // would not fit the result
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(std::string(unterminated, 4), "xxxx");
  qor_config_close(&c);
}

// --- update, add, delete and write-back ------------------------------------------

// Each case: the file, one update, and the bytes that close writes back:
// every line in its place and wording, the updated one replaced where it
// stood or appended, a last line without its line feed given one.
TEST_F(ConfigFile, UpdateAndCloseWriteBackTheseBytes) {
  const std::string long_lines = "a=1\n" + std::string(1500, 'x') + "\n" + std::string(1023, 'y') + "\nk=" +
                                 std::string(3000, 'z') + "\n" + std::string(2046, 'w');
  struct Case {
    const char *what;
    std::string content;
    const char *key;
    const char *value;
    std::string written;
  } cases[] = {
      {"a line updated in place", kSample, "a", "9", "a=9\n#note\n\nb=2\n"},
      {"a new key appended after a last line without line feed", "a=1\nb=2", "c", "x y", "a=1\nb=2\nc=x y\n"},
      {"lines longer than a piece come back whole", long_lines, "a", "1\n", long_lines + "\n"},
      // A piece dropped because it starts with a NUL byte still ended its
      // physical line: the piece before it keeps its line feed.
      {"a piece dropped at its NUL still ends its line", std::string(1023, 'a') + std::string("\0\n", 2) + "b=2\n",
       "c", "1", std::string(1023, 'a') + "\nb=2\nc=1\n"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    qor_config *c = OpenWith(cs.content);
    EXPECT_EQ(Update(c, cs.key, cs.value), 0);
    std::string found = cs.value;  // a lookup gives the value without its line end
    while (!found.empty() && found.back() == '\n') found.pop_back();
    EXPECT_EQ(Search(c, cs.key, static_cast<uint32_t>(strlen(cs.key))), found);
    EXPECT_EQ(qor_config_close(&c), 0);
    EXPECT_EQ(ReadFile(path_), cs.written);
    EXPECT_EQ(Strays(), std::vector<std::string>());
  }
}

TEST_F(ConfigFile, AddAndDeleteAloneNeverTouchTheFile) {
  const std::string original = "a=1\nb=2\na=3";
  qor_config *c = OpenWith(original);
  EXPECT_EQ(Add(c, "a", "4"), 0);
  EXPECT_EQ(Search(c, "a", 1), "1");  // the first line still wins
  EXPECT_EQ(Del(c, "a"), 0);
  EXPECT_EQ(Search(c, "a", 1), "3");
  EXPECT_EQ(Del(c, "a"), 0);
  EXPECT_EQ(Search(c, "a", 1), "4");
  EXPECT_EQ(Del(c, "a"), 0);
  int32_t rc = 0;
  Search(c, "a", 1, &rc);
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_EQ(Del(c, "a"), -EINVAL);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(ReadFile(path_), original);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not even replaced

  // Once an update marks the document, adds and deletes are written too.
  c = OpenWith(original);
  EXPECT_EQ(Del(c, "b"), 0);
  EXPECT_EQ(Add(c, "z", "0"), 0);
  EXPECT_EQ(Update(c, "a", "1"), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(ReadFile(path_), "a=1\na=3\nz=0\n");
}

TEST_F(ConfigFile, OddKeys) {
  qor_config *c = OpenWith("k=v\n");
  std::string out = MaskSourceLines(CaptureStdout([&] {
    EXPECT_EQ(Update(c, "", "x"), 0);  // matches nothing: appends "=x"
    EXPECT_EQ(Update(c, "", "x"), 0);  // and again
  }));
  EXPECT_EQ(out, ErrorLine("qor_config_search_line", " config line!\n") + ErrorLine("qor_config_search_line", " config line!\n"));
  // A key holding '=' would be read back split at its first '=', as another
  // key: it is refused, silently, and nothing is stored.
  out = CaptureStdout([&] {
    EXPECT_EQ(Update(c, "p=q", "1"), -EINVAL);
    EXPECT_EQ(Add(c, "p=q", "2"), -EINVAL);
  });
  EXPECT_EQ(out, "");
  int32_t rc = 0;
  Search(c, "p", 1, &rc);
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(ReadFile(path_), "k=v\n=x\n=x\n");
}

TEST_F(ConfigFile, KeysLongerThanAPieceAreMatchedWhole) {
  qor_config *c = OpenWith("x=1\n");
  std::string k(2000, 'k');
  std::string prefix = k.substr(0, 1023);
  ASSERT_EQ(qor_config_add_str(c, k.c_str(), static_cast<uint32_t>(k.size() + 1), "long", 5), 0);
  char v[16] = {};
  EXPECT_EQ(qor_config_search_str(c, k.c_str(), 2000, v, sizeof(v)), 16);
  EXPECT_STREQ(v, "long");
  EXPECT_EQ(qor_config_search_str(c, prefix.c_str(), 1023, v, sizeof(v)), -EINVAL);
  EXPECT_EQ(qor_config_del_str(c, prefix.c_str(), 1024), -EINVAL);
  EXPECT_EQ(qor_config_del_str(c, k.c_str(), 2001), 0);
  qor_config_close(&c);
}

TEST_F(ConfigFile, InputStringsMustEndInsideTheirSize) {
  qor_config *c = OpenWith(kSample);
  std::string out = CaptureStdout([&] {
    struct Case {
      const char *key;
      uint32_t key_size;
      const char *value;
      uint32_t value_size;
    } cases[] = {
        {"a", 1, "v", 2},  {"a", 2, "v", 1},  {"a", 0, "v", 2},      {"a", 2, "v", 0},
        {nullptr, 2, "v", 2}, {"a", 2, nullptr, 2},
    };
    for (const Case &cs : cases) {
      EXPECT_EQ(qor_config_update_str(c, cs.key, cs.key_size, cs.value, cs.value_size), -EINVAL);
      EXPECT_EQ(qor_config_add_str(c, cs.key, cs.key_size, cs.value, cs.value_size), -EINVAL);
    }
    EXPECT_EQ(qor_config_del_str(c, "a", 1), -EINVAL);
    EXPECT_EQ(qor_config_del_str(c, "a", 0), -EINVAL);
    EXPECT_EQ(qor_config_del_str(c, nullptr, 4), -EINVAL);
    // A size larger than the string is fine: only the terminator must fit.
    EXPECT_EQ(qor_config_update_str(c, "a", 100, "v", 100), 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(WalkAll(c), std::vector<Entry>({{"a", "v"}, {"b", "2\n"}}));
  qor_config_close(&c);
}

// --- messages ------------------------------------------------------------------

TEST_F(ConfigFile, MessagesOfTheInterfaceAreExact) {
  std::string too_long(1024, 'n');
  qor_config *none = nullptr;
  struct Case {
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {[] { EXPECT_EQ(qor_config_open(nullptr, 0), nullptr); }, ErrorLine("qor_config_open", " open failed!\n")},
      {[] { EXPECT_EQ(qor_config_open("", 0), nullptr); }, ErrorLine("qor_config_open", " open failed!\n")},
      {[&] { EXPECT_EQ(qor_config_open(too_long.c_str(), 0), nullptr); }, ErrorLine("qor_config_open", " open failed!\n")},
      {[] { EXPECT_EQ(qor_config_close(nullptr), -EINVAL); }, ErrorLine("qor_config_close", " clsoe failed!\n")},
      {[&] { EXPECT_EQ(qor_config_close(&none), -EINVAL); }, ErrorLine("qor_config_close", " clsoe failed!\n")},
      {[] { EXPECT_EQ(qor_config_update_str(nullptr, "a", 2, "b", 2), -EINVAL); },
       ErrorLine("qor_config_update_line", " config line\n")},
      {[] { EXPECT_EQ(qor_config_add_str(nullptr, "a", 2, "b", 2), -EINVAL); },
       ErrorLine("qor_config_add_line", " config \n")},
      {[] {
         char v[4] = {};
         EXPECT_EQ(qor_config_search_str(nullptr, "a", 1, v, sizeof(v)), -EINVAL);
       },
       ErrorLine("qor_config_search_line", " config line!\n")},
      {[] { EXPECT_EQ(qor_config_del_str(nullptr, "a", 2), -EINVAL); },
       ErrorLine("qor_config_search_line", " config line!\n")},
      {[] { EXPECT_EQ(qor_config_iterator_str(nullptr, nullptr, 0, nullptr, 0), 0); },
       ErrorLine("qor_config_iterator", " show config failed!\n")},
  };
  for (const Case &cs : cases) EXPECT_EQ(MaskSourceLines(CaptureStdout(cs.call)), cs.expected);
  // The whole line, unmasked but for the stamp: a name of 15 or more is not padded; 4-digit line.
  std::string raw = MaskTime(CaptureStdout([] { qor_config_close(nullptr); }));
  EXPECT_TRUE(std::regex_match(raw, std::regex("\\[QOR\\]\\[time:S:MMM\\]\033\\[0;31m\\[ERROR\\]\\["
                                               "qor_config_close\\]\\[[0-9]{4}\\]qor_config_close clsoe failed!\n"
                                               "\033\\[0m")))
      << raw;
}

// --- file names and files that cannot be read or written -----------------------------------

TEST_F(ConfigFile, MissingFileGivesAnEmptyDocumentThatCannotBeSaved) {
  std::string missing = dir_ + "/missing.conf";
  qor_config *c = nullptr;
  EXPECT_EQ(CaptureStdout([&] { c = qor_config_open(missing.c_str(), 0); }), "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(WalkAll(c).size(), 0u);
  EXPECT_EQ(Update(c, "a", "1"), 0);
  EXPECT_EQ(Search(c, "a", 1), "1");
  EXPECT_EQ(qor_config_close(&c), -ENOENT);  // the update is reported lost
  EXPECT_EQ(c, nullptr);
  EXPECT_FALSE(Exists(missing));
  // Without an update there is nothing to lose.
  c = qor_config_open(missing.c_str(), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
}

TEST_F(ConfigFile, NameOf1023CharactersIsKeptWholeAndLongerIsRefused) {
  std::string p = dir_;
  while (1023 - p.size() > 256) {
    p += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  }
  p += "/" + std::string(1023 - p.size() - 1, 'f');
  ASSERT_EQ(p.size(), 1023u);
  WriteFile(p, "a=1\n");
  qor_config *c = qor_config_open(p.c_str(), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Update(c, "a", "2"), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(ReadFile(p), "a=2\n");
  std::string longer = p + "x";
  EXPECT_EQ(MaskSourceLines(CaptureStdout([&] { EXPECT_EQ(qor_config_open(longer.c_str(), 0), nullptr); })),
            ErrorLine("qor_config_open", " open failed!\n"));
}

TEST_F(ConfigFile, WriteBackKeepsPermissionBitsOwnerAndSymlinks) {
  for (mode_t mode : {0600, 0640, 0604, 0751}) {
    qor_config *c = OpenWith(kSample);
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    EXPECT_EQ(Update(c, "b", "3"), 0);
    EXPECT_EQ(qor_config_close(&c), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  if (geteuid() == 0) {  // only root may give a file away
    qor_config *c = OpenWith(kSample);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Update(c, "b", "4"), 0);
    EXPECT_EQ(qor_config_close(&c), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // Through a symbolic link: the link stays, its target gets the text.
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  std::string target = dir_ + "/real/target.conf";
  std::string link = dir_ + "/link.conf";
  WriteFile(target, kSample);
  ASSERT_EQ(symlink("real/target.conf", link.c_str()), 0);
  qor_config *c = qor_config_open(link.c_str(), 0);
  EXPECT_EQ(Update(c, "a", "7"), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
  struct stat lst;
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(ReadFile(target), "a=7\n#note\n\nb=2\n");
  EXPECT_EQ(ListDir(dir_ + "/real"), std::vector<std::string>({"target.conf"}));
}

TEST_F(ConfigFile, FailedWriteBackIsReportedAndLeavesNoTrace) {
  // The file's place was taken by a directory: the rename cannot happen.
  {
    qor_config *c = OpenWith(kSample);
    EXPECT_EQ(Update(c, "a", "2"), 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(qor_config_close(&c), -EISDIR);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(Strays(), std::vector<std::string>());
    ASSERT_EQ(rmdir(path_.c_str()), 0);
  }
  // The directory went away.
  {
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string p = sub + "/x.conf";
    WriteFile(p, kSample);
    qor_config *c = qor_config_open(p.c_str(), 0);
    EXPECT_EQ(Update(c, "a", "2"), 0);
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(qor_config_close(&c), -ENOENT);
  }
  // The writing itself fails (file size limit, in a child): the original stays.
  {
    std::string original;
    for (int i = 0; i < 400; i++) original += "key" + std::to_string(i) + "=value\n";
    WriteFile(path_, original);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {1024, 1024};
      setrlimit(RLIMIT_FSIZE, &lim);
      qor_config *c = qor_config_open(path_.c_str(), 0);
      qor_config_update_str(c, "key0", 5, "changed", 8);
      _exit(-qor_config_close(&c));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(ReadFile(path_), original);
    EXPECT_EQ(Strays(), std::vector<std::string>());
  }
}

TEST_F(ConfigFile, DocumentThatWasNotReadWholeIsNeverWrittenBack) {
  // Reading this file fails at once (nothing is mapped at address 0).
  qor_config *c = qor_config_open("/proc/self/mem", 0);
  ASSERT_NE(c, nullptr);
  if (qor_config_iterator_str(c, nullptr, 0, nullptr, 0) == 1) {
    qor_config_close(&c);
    GTEST_SKIP() << "/proc/self/mem was readable here";
  }
  EXPECT_EQ(Update(c, "a", "1"), 0);
  EXPECT_EQ(qor_config_close(&c), -EIO);
}

// A FIFO or a device at the path neither blocks nor spins: it counts as a
// file that cannot be opened (quietly an empty document that close cannot
// save).  Each runs in a child that is killed if it hangs.
TEST_F(ConfigFile, SpecialFilesAreRefusedWithoutBlocking) {
  std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &p : {fifo, std::string("/dev/zero"), dir_}) {
    SCOPED_TRACE(p);
    int rc = InChild(
        [&] {
          qor_config *c = nullptr;
          std::string out = CaptureStdout([&] { c = qor_config_open(p.c_str(), 0); });
          if (c == nullptr || !out.empty() || qor_config_iterator_str(c, nullptr, 0, nullptr, 0) != 0) return 125;
          if (qor_config_update_str(c, "a", 2, "1", 2) != 0) return 126;
          return -qor_config_close(&c);
        },
        5);
    EXPECT_TRUE(rc > 0 && rc < 125) << "child gave " << rc << " (-1: hung and killed)";
  }
}

// In a child: the file at `path` (holding kSample) can be read but not
// written.  Its document is complete; a changed one cannot be saved (the
// close gives `err`, the file stays as it was) and an unchanged one closes
// with 0.  The exit code names the first check that failed, 0 for none.
int ReadWholeButNotSaved(const std::string &path, int32_t err) {
  qor_config *c = qor_config_open(path.c_str(), 0);
  if (c == nullptr) return 1;
  if (WalkAll(c) != std::vector<Entry>({{"a", "1\n"}, {"b", "2\n"}})) return 2;
  if (Search(c, "b", 1) != "2") return 3;
  if (Update(c, "a", "9") != 0) return 4;
  if (qor_config_close(&c) != err) return 5;
  if (ReadFile(path) != kSample) return 6;
  c = qor_config_open(path.c_str(), 0);
  if (c == nullptr || Search(c, "a", 1) != "1") return 7;
  return qor_config_close(&c) == 0 ? 0 : 8;
}

// A device's configuration on a read-only root image, and root's 0644 file
// read by a daemon that dropped to an unprivileged user.
TEST_F(ConfigFile, FileThatCanOnlyBeReadIsReadWhole) {
  const std::string sub = dir_ + "/ro";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string ro_path = sub + "/x.conf";
  int rc = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=64k") != 0 || !qortest::PutFile(ro_path, kSample) ||
        mount(nullptr, sub.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return kSkip;
    }
    return ReadWholeButNotSaved(ro_path, -EROFS);
  });
  if (rc == kSkip) {
    printf("skipped: read-only file system: no private mount namespace here (needs CAP_SYS_ADMIN)\n");
  } else {
    EXPECT_EQ(rc, 0) << "read-only file system: check " << rc << " failed";
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a file the unprivileged user may not write";
  WriteFile(path_, kSample);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  rc = InChild([&] { return DropToNobody() ? ReadWholeButNotSaved(path_, -EACCES) : kSkip; });
  if (rc == kSkip) GTEST_SKIP() << "could not become an unprivileged user";
  EXPECT_EQ(rc, 0) << "file of root's: check " << rc << " failed";
}

// --- write-back keeps the file's identity ------------------------------------------

// The file stays the same file: other names, attributes and the inode keep
// seeing the new text.
TEST_F(ConfigFile, WriteBackKeepsHardLinksAndExtendedAttributes) {
  struct Case {
    const char *what;
    std::function<bool()> setup;  // false: not possible here (skipped)
    std::function<void()> check;
  } cases[] = {
      {"hard link", [&] { return link(path_.c_str(), (dir_ + "/other.conf").c_str()) == 0; },
       [&] {
         EXPECT_EQ(ReadFile(dir_ + "/other.conf"), kSampleUpdated);
         struct stat st;
         ASSERT_EQ(stat(path_.c_str(), &st), 0);
         EXPECT_EQ(st.st_nlink, 2u);
         unlink((dir_ + "/other.conf").c_str());
       }},
      {"extended attribute", [&] { return setxattr(path_.c_str(), "user.qor", "kept", 4, 0) == 0; },
       [&] {
         char v[8] = {};
         EXPECT_EQ(getxattr(path_.c_str(), "user.qor", v, sizeof(v)), 4);
         EXPECT_STREQ(v, "kept");
       }},
      // A file without an access list in a directory with a default one: a
      // new file there would inherit the list and open the text to its users.
      {"default access list of the directory", [&] { return SetDefaultAcl(dir_, 4242); },
       [&] {
         EXPECT_EQ(listxattr(path_.c_str(), nullptr, 0), 0) << "the file gained an access list";
         removexattr(dir_.c_str(), "system.posix_acl_default");
       }},
      {"inode flag", [&] { return SetInodeFlag(path_, FS_NODUMP_FL, true); },
       [&] {
         EXPECT_EQ(InodeFlags(path_) & FS_NODUMP_FL, static_cast<long>(FS_NODUMP_FL));
         SetInodeFlag(path_, FS_NODUMP_FL, false);
       }},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    unlink(path_.c_str());  // each case starts from a new file
    WriteFile(path_, kSampleLong);
    if (!cs.setup()) {
      printf("skipped: %s: %s\n", cs.what, strerror(errno));
      continue;
    }
    struct stat before, after;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    qor_config *c = qor_config_open(path_.c_str(), 0);
    EXPECT_EQ(Update(c, "a", "9"), 0);
    EXPECT_EQ(qor_config_close(&c), 0);
    EXPECT_EQ(ReadFile(path_), kSampleUpdated);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    cs.check();
    EXPECT_EQ(Strays(), std::vector<std::string>({}));
  }
}

// A file of a writable partition bound over one in a read-only image: the
// name cannot be replaced (EBUSY), the file can be written.
TEST_F(ConfigFile, BindMountedFileIsWrittenInPlace) {
  std::string source = dir_ + "/persistent.conf";
  WriteFile(source, kSampleLong);
  WriteFile(path_, "image=1\n");
  int rc = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return kSkip;
    }
    return UpdateAndClose(path_);
  });
  if (rc == kSkip) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(rc, 0) << "close gave -" << rc;
  EXPECT_EQ(ReadFile(source), kSampleUpdated);
  EXPECT_EQ(ReadFile(path_), "image=1\n");  // the bound-over file was never touched
}

// A writer that may write the file but not its directory.
TEST_F(ConfigFile, FileInAnUnwritableDirectoryIsWrittenInPlace) {
  std::string sub = dir_ + "/ro";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string p = sub + "/x.conf";
  WriteFile(p, kSampleLong);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  int rc = InChild([&] { return DropToNobody() ? UpdateAndClose(p) : kSkip; });
  if (rc == kSkip) GTEST_SKIP() << "could not become an unprivileged user";
  EXPECT_EQ(rc, 0) << "close gave -" << rc;
  EXPECT_EQ(ReadFile(p), kSampleUpdated);
  EXPECT_EQ(ListDir(sub), std::vector<std::string>({"x.conf"}));
}

// A member of the file's group writes a group-writable file of another
// owner: the file keeps its owner, group and mode.
TEST_F(ConfigFile, GroupWriterLeavesOwnerGroupAndModeAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a file of another owner";
  const gid_t group = 4242;
  WriteFile(path_, kSampleLong);
  ASSERT_EQ(chown(path_.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0660), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // the directory would allow a rename
  int rc = InChild([&] { return DropToNobody(group) ? UpdateAndClose(path_) : kSkip; });
  if (rc == kSkip) GTEST_SKIP() << "could not become an unprivileged user";
  EXPECT_EQ(rc, 0) << "close gave -" << rc;
  EXPECT_EQ(ReadFile(path_), kSampleUpdated);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(Strays(), std::vector<std::string>({}));
}

// Two documents on one file, or a file that another program replaced under
// the same name in the same directory: the document closed last is the
// file's text, whoever replaced the file before.
TEST_F(ConfigFile, TheDocumentClosedLastIsWrittenOverAFileReplacedAtItsName) {
  struct Case {
    const char *what;
    bool hard_link;  // written in place: the first close keeps the inode
  } cases[] = {{"replaced by rename", false}, {"written in place", true}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    WriteFile(path_, kSample);
    const std::string other = dir_ + "/other.conf";
    if (cs.hard_link) {
      ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
    }
    qor_config *a = qor_config_open(path_.c_str(), 0);
    qor_config *b = qor_config_open(path_.c_str(), 0);
    EXPECT_EQ(Update(a, "a", "7"), 0);
    EXPECT_EQ(Update(b, "b", "8"), 0);
    EXPECT_EQ(qor_config_close(&a), 0);
    EXPECT_EQ(ReadFile(path_), "a=7\n#note\n\nb=2\n");
    EXPECT_EQ(qor_config_close(&b), 0);
    EXPECT_EQ(ReadFile(path_), "a=1\n#note\n\nb=8\n");
    if (cs.hard_link) {
      EXPECT_EQ(ReadFile(other), "a=1\n#note\n\nb=8\n");
      unlink(other.c_str());
    }
    EXPECT_EQ(Strays(), std::vector<std::string>({}));
  }
  // Another program saves its own text by rename between open and close.
  qor_config *c = OpenWith(kSample);
  EXPECT_EQ(Update(c, "a", "9"), 0);
  WriteFile(dir_ + "/new.conf", "new=1\n");
  ASSERT_EQ(chmod((dir_ + "/new.conf").c_str(), 0640), 0);
  ASSERT_EQ(rename((dir_ + "/new.conf").c_str(), path_.c_str()), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(ReadFile(path_), kSampleUpdated);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the file at the name keeps its mode
  EXPECT_EQ(Strays(), std::vector<std::string>({}));
}

// The name is looked up again at close: when it now leads elsewhere, through
// a changed symbolic link or from another directory, nothing is written
// anywhere.
TEST_F(ConfigFile, CloseWritesNothingWhenTheNameLeadsElsewhere) {
  const std::string other = dir_ + "/other.conf", target = dir_ + "/target.conf", link_path = dir_ + "/link.conf";
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  struct Case {
    const char *what;
    std::string name;              // what open and close are given
    std::function<void()> redirect;  // between open and close
  } cases[] = {
      {"a symbolic link put at the name", path_,
       [&] {
         ASSERT_EQ(unlink(path_.c_str()), 0);
         ASSERT_EQ(symlink("other.conf", path_.c_str()), 0);
       }},
      {"the symbolic link swapped to another file", link_path,
       [&] {
         ASSERT_EQ(unlink(link_path.c_str()), 0);
         ASSERT_EQ(symlink("other.conf", link_path.c_str()), 0);
       }},
      {"a relative name after a change of directory", "app.conf",
       [&] { ASSERT_EQ(chdir(sub.c_str()), 0); }},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    WriteFile(other, "other=1\n");
    WriteFile(sub + "/app.conf", "sub=1\n");
    WriteFile(target, kSample);
    unlink(link_path.c_str());
    ASSERT_EQ(symlink("target.conf", link_path.c_str()), 0);
    WriteFile(path_, kSample);
    const int rc = InChild([&] {
      if (chdir(dir_.c_str()) != 0) return 125;
      qor_config *c = qor_config_open(cs.name.c_str(), 0);
      if (c == nullptr || Update(c, "a", "9") != 0) return 126;
      cs.redirect();
      return -qor_config_close(&c);
    });
    EXPECT_EQ(rc, ESTALE);
    EXPECT_EQ(ReadFile(other), "other=1\n");
    EXPECT_EQ(ReadFile(sub + "/app.conf"), "sub=1\n");
    EXPECT_EQ(ReadFile(target), kSample);
    if (cs.name != path_) {
      EXPECT_EQ(ReadFile(path_), kSample);
    }
    EXPECT_EQ(ListDir(sub), std::vector<std::string>({"app.conf"}));
    unlink(path_.c_str());
  }
}

// --- round trips ----------------------------------------------------------------

// A line written without its line feed is joined to the next one: only a
// piece that reading cut at 1023 characters may be (reading cuts it there
// again).  Each case: the file, what is done, the bytes written back.
TEST_F(ConfigFile, NoTwoLinesAreEverGlued) {
  const std::string a1023(1023, 'A'), a477(477, 'A');
  struct Case {
    const char *what;
    std::string content;
    std::function<void(qor_config *)> change;
    std::string written;
  } cases[] = {
      {"an updated line, then the first piece of the long line after it deleted",
       "a=1\n" + a1023 + a477 + "\nb=2\n",
       [&](qor_config *c) {
         EXPECT_EQ(Update(c, "a", "9"), 0);
         EXPECT_EQ(Del(c, a1023.c_str()), 0);
       },
       "a=9\n" + a477 + "\nb=2\n"},
      {"a piece of 1023 characters cut short by a NUL",
       std::string("k=ab\0", 5) + std::string(1018, 'p') + "x=1\nz=2\n",
       [](qor_config *c) { EXPECT_EQ(Update(c, "z", "3"), 0); }, "k=ab\nx=1\nz=3\n"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    qor_config *c = nullptr;
    CaptureStdout([&] { c = OpenWith(cs.content); });
    cs.change(c);
    EXPECT_EQ(qor_config_close(&c), 0);
    EXPECT_EQ(ReadFile(path_), cs.written);
  }
}

namespace {

// A model of the document and its write-back, for the differential test.
struct ModelLine {
  std::string text;
  bool continues;  // written without a line feed: the next piece follows
};

bool ModelIsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }
size_t ModelTrim(const std::string &s, size_t n) {
  size_t e = n;
  while (e > 0 && ModelIsSpace(s[e - 1])) e--;
  return e == 0 ? n : e;
}
size_t ModelKeyLen(const std::string &t) {
  size_t eq = t[0] == '#' ? std::string::npos : t.find('=');
  return eq == std::string::npos ? t.size() : eq;
}
int ModelFind(const std::vector<ModelLine> &lines, const std::string &key) {
  const size_t lb = ModelTrim(key, key.size());
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &t = lines[i].text;
    const size_t kl = ModelKeyLen(t);
    if (kl > 0 && ModelTrim(t, kl) == lb && t.compare(0, lb, key, 0, lb) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Reading: pieces of up to 1023 characters ending after a line feed; a NUL
// ends a piece's text; an empty piece is left out (ending its line).  Only a
// piece kept whole at the 1023-character cut continues.
std::vector<ModelLine> ModelRead(const std::string &bytes) {
  std::vector<ModelLine> lines;
  for (size_t i = 0; i < bytes.size();) {
    size_t take = std::min<size_t>(1023, bytes.size() - i);
    size_t nl = bytes.find('\n', i);
    if (nl != std::string::npos && nl < i + take) take = nl - i + 1;
    std::string piece = bytes.substr(i, take);
    i += take;
    const bool cut = take == 1023 && piece.back() != '\n' && i < bytes.size();
    piece.resize(std::min(piece.size(), piece.find('\0')));
    if (!piece.empty()) {
      lines.push_back({piece, cut && piece.size() == 1023});
    } else if (!cut && !lines.empty()) {
      lines.back().continues = false;
    }
  }
  return lines;
}

std::string ModelWrite(const std::vector<ModelLine> &lines) {
  std::string out;
  for (const ModelLine &l : lines) out += l.text + (l.continues || l.text.back() == '\n' ? "" : "\n");
  return out;
}

// "" when `written` holds the model's lines in order and every one that
// lacks its own line feed is followed by one, except a 1023-character piece
// that continues (reading cuts it there again); else the first join found.
std::string FirstGlue(const std::string &written, const std::vector<ModelLine> &lines) {
  size_t pos = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &t = lines[i].text;
    if (written.compare(pos, t.size(), t) != 0) return "line " + std::to_string(i) + " is not where it belongs";
    pos += t.size();
    if (t.back() == '\n' || (t.size() == 1023 && lines[i].continues)) continue;
    if (pos < written.size() && written[pos] == '\n') {
      pos++;
    } else if (i + 1 < lines.size()) {
      return "line " + std::to_string(i) + " (" + std::to_string(t.size()) + " characters) is glued to the next";
    }
  }
  return "";
}

}  // namespace

// Random files with long lines, NUL bytes, CR and '#', random updates, adds
// and deletes: the written file is the model's, and no line of it is ever
// the join of two lines of the model.
TEST_F(ConfigFile, WriteBackMatchesAModelAndNeverGluesLines) {
  std::mt19937 rng(20261224);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto junk = [&](size_t n) {
    static const char kChars[] = "abc=# \r\t";
    std::string s;
    for (size_t i = 0; i < n; i++) s += kChars[pick(sizeof(kChars) - 1)];
    return s;
  };
  for (int round = 0; round < 300; round++) {
    std::string content;
    for (size_t n = pick(8); n > 0; n--) {
      switch (pick(6)) {
        case 0: content += "#" + junk(pick(20)) + "\n"; break;
        case 1: content += "k" + std::to_string(pick(4)) + "=" + std::string(900 + pick(2300), 'v') + "\n"; break;
        case 2: content += std::string(1023 * (1 + pick(2)) - pick(3), 'L') + (pick(2) ? "\n" : "\r\n"); break;
        case 3: content += "k" + std::to_string(pick(4)) + junk(pick(6)) + "=" + junk(pick(8)) + "\r\n"; break;
        default: content += "k" + std::to_string(pick(4)) + "=" + std::to_string(pick(100)) + "\n"; break;
      }
      if (pick(4) == 0 && !content.empty()) content[pick(content.size())] = '\0';
    }
    if (pick(4) == 0 && !content.empty() && content.back() == '\n') content.pop_back();
    SCOPED_TRACE("round " + std::to_string(round));
    qor_config *c = nullptr;
    CaptureStdout([&] { c = OpenWith(content); });
    std::vector<ModelLine> m = ModelRead(content);
    ASSERT_EQ(FirstGlue(ModelWrite(m), m), "");
    for (size_t n = 1 + pick(6); n > 0; n--) {
      // A key: that of a line (a piece of a long line too), or a new one.
      std::string key = "k" + std::to_string(pick(6));
      if (!m.empty() && pick(2) == 0) {
        const std::string &t = m[pick(m.size())].text;
        key = t.substr(0, ModelKeyLen(t));
      }
      if (key.empty()) continue;
      const int at = ModelFind(m, key);
      // A key taken from a line without '=' ends in its line feed, and one
      // from a comment opens with '#' and may hold '=': a key may hold none
      // of these, so such an update or add is refused and nothing changes.
      auto storable = [](const std::string &k) {
        const size_t first = k.find_first_not_of(" \t");
        return k.find_first_of("\n=") == std::string::npos && (first == std::string::npos || k[first] != '#');
      };
      switch (pick(3)) {
        case 0: {
          const std::string value = pick(3) == 0 ? std::string(1000 + pick(100), 'u') : junk(pick(10));
          const int32_t expect_rc = storable(key) ? 0 : -EINVAL;
          ASSERT_EQ(qor_config_update_str(c, key.c_str(), Sz(key.c_str()), value.c_str(), Sz(value.c_str())),
                    expect_rc);
          if (expect_rc != 0) break;
          const std::string text = (key + "=" + value).substr(0, 1023);
          if (at < 0) {
            m.push_back({text, false});
          } else {
            m[static_cast<size_t>(at)] = {text, false};
            if (at > 0) m[static_cast<size_t>(at) - 1].continues = false;
          }
          break;
        }
        case 1: {
          const std::string value = junk(pick(10));
          const int32_t expect_rc = storable(key) ? 0 : -EINVAL;
          ASSERT_EQ(Add(c, key.c_str(), value.c_str()), expect_rc);
          if (expect_rc != 0) break;
          m.push_back({key + "=" + value, false});
          break;
        }
        default: {
          ASSERT_EQ(Del(c, key.c_str()), at < 0 ? -EINVAL : 0);
          if (at < 0) break;
          const size_t i = static_cast<size_t>(at);
          // The piece before keeps a mark only if it had one.
          if (i > 0 && m[i - 1].continues) m[i - 1].continues = m[i].continues;
          m.erase(m.begin() + at);
          break;
        }
      }
    }
    EXPECT_EQ(Update(c, "last", "1"), 0);
    if (ModelFind(m, "last") < 0) m.push_back({"last=1", false});
    ASSERT_EQ(qor_config_close(&c), 0);
    const std::string written = ReadFile(path_);
    EXPECT_EQ(FirstGlue(written, m), "");
    const std::string want = ModelWrite(m);
    if (written != want) {
      size_t d = 0;
      while (d < written.size() && d < want.size() && written[d] == want[d]) d++;
      FAIL() << "written " << written.size() << " bytes, model " << want.size() << ", first difference at " << d;
    }
  }
}

TEST_F(ConfigFile, RealConfigurationFilesRoundTripByteForByte) {
  std::vector<std::string> sources = {"/etc/os-release", "/usr/lib/os-release", "/etc/adduser.conf",
                                      "/etc/deluser.conf", "/etc/login.defs", "/etc/sysctl.conf",
                                      "/etc/gai.conf", "/etc/mke2fs.conf", "/etc/ld.so.conf"};
  for (const std::string &name : ListDir("/etc/default")) sources.push_back("/etc/default/" + name);
  int tried = 0, updated = 0;
  for (const std::string &src : sources) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(src.c_str(), R_OK) != 0) continue;
    std::string original = ReadFile(src);
    if (original.find('\0') != std::string::npos) continue;  // not a text file
    SCOPED_TRACE(src);
    tried++;
    WriteFile(path_, original);
    // Unchanged: not written at all.
    qor_config *c = qor_config_open(path_.c_str(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qor_config_close(&c), 0);
    EXPECT_EQ(ReadFile(path_), original);
    // Updated to its own value: written, and the same bytes come back (a
    // missing final line feed is added, as for every write-back).
    c = qor_config_open(path_.c_str(), 0);
    char k[4096], v[4096];
    bool done = false;
    while (!done && qor_config_iterator_str(c, k, sizeof(k), v, sizeof(v)) == 1) {
      if (v[0] == '\0' || strchr(k, '\n') != nullptr) continue;
      // Use the entry only if a lookup lands on this very line.
      std::string stripped = v;
      while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.pop_back();
      if (Search(c, k, static_cast<uint32_t>(strlen(k))) != stripped) continue;
      ASSERT_EQ(qor_config_update_str(c, k, sizeof(k), v, sizeof(v)), 0);
      done = true;
    }
    EXPECT_EQ(qor_config_close(&c), 0);
    std::string expected = original;
    if (done && !expected.empty() && expected.back() != '\n') expected += '\n';
    EXPECT_EQ(ReadFile(path_), expected);
    updated += done ? 1 : 0;
  }
  if (tried == 0) GTEST_SKIP() << "no configuration files on this machine";
  RecordProperty("files", tried);
  RecordProperty("updated", updated);
}

// --- a crash during write-back ----------------------------------------------------

// A child opens the file, updates it and is killed at a random moment of its
// close.  Whatever the moment, the file holds either the old or the new text.
TEST_F(ConfigFile, KilledDuringWriteBackLeavesOldOrNewNeverTruncated) {
  std::string old_text;
  for (int i = 0; i < 3000; i++) old_text += "key" + std::to_string(i) + " = some value " + std::to_string(i) + "\n";
  std::string new_text = old_text;
  new_text.replace(0, new_text.find('\n'), "key0=changed");

  // How long one close takes here, so the kills are spread over it.
  WriteFile(path_, old_text);
  long close_us = 0;
  for (int i = 0; i < 3; i++) {
    qor_config *c = qor_config_open(path_.c_str(), 0);
    qor_config_update_str(c, "key0", 5, "changed", 8);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(qor_config_close(&c), 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    close_us = std::max(close_us, (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000);
  }
  ASSERT_EQ(ReadFile(path_), new_text);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> delay(0, close_us * 3 / 2 + 1);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 40; round++) {
    WriteFile(path_, old_text);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      qor_config *c = qor_config_open(path_.c_str(), 0);
      qor_config_update_str(c, "key0", 5, "changed", 8);
      char b = 1;
      if (write(ready[1], &b, 1) != 1) _exit(2);
      qor_config_close(&c);
      _exit(0);
    }
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    timespec pause = {0, delay(rng) * 1000};
    nanosleep(&pause, nullptr);
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    std::string now = ReadFile(path_);
    if (now == old_text) {
      saw_old++;
    } else {
      ASSERT_EQ(now, new_text) << "round " << round << ": " << now.size() << " bytes";
      saw_new++;
    }
    // A kill may leave its own temporary file behind, and nothing else:
    // the next write-back removes it, so they never pile up.
    std::vector<std::string> strays = Strays();
    EXPECT_LE(strays.size(), 1u) << "round " << round;
    for (const std::string &stray : strays) EXPECT_EQ(stray.rfind(".qor-config-", 0), 0u) << stray;
  }
  RecordProperty("old", saw_old);
  RecordProperty("new", saw_new);
  EXPECT_EQ(saw_old + saw_new, 40);
  qor_config *c = qor_config_open(path_.c_str(), 0);
  qor_config_update_str(c, "key0", 5, "changed", 8);
  ASSERT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(Strays(), std::vector<std::string>({}));
}

// Where no anonymous temporary file can be made, a killed writer leaves a
// named one: the next write-back of the same file removes it, unless a
// live writer still holds it; those of other files are not its business.
TEST_F(ConfigFile, LeftoversOfAKilledWriterAreRemovedByTheNextWriteBack) {
  WriteFile(path_, kSample);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  char ours[64], other[64];
  snprintf(ours, sizeof(ours), ".qor-config-%016llx-", static_cast<unsigned long long>(st.st_ino));
  snprintf(other, sizeof(other), ".qor-config-%016llx-", static_cast<unsigned long long>(st.st_ino + 1));
  const std::string dead = std::string(ours) + "deadAAAAAAAA", live = std::string(ours) + "liveAAAAAAAA",
                    foreign = std::string(other) + "deadAAAAAAAA";
  for (const std::string &n : {dead, live, foreign}) WriteFile(dir_ + "/" + n, "a=0\n");
  int held = open((dir_ + "/" + live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  qor_config *c = qor_config_open(path_.c_str(), 0);
  EXPECT_EQ(Update(c, "a", "9"), 0);
  EXPECT_EQ(qor_config_close(&c), 0);
  EXPECT_EQ(ReadFile(path_), kSampleUpdated);
  std::vector<std::string> want = {foreign, live};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Strays(), want);
  close(held);
}
