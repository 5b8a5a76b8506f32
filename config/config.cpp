// SPDX-License-Identifier: MIT
// config/config.cpp - the exported configuration file interface: open a file
// into a document, look up, update, add, delete and walk entries, and close,
// which writes the file back when an update changed it.
//
// Write-back goes into the file at the directory entry where open found the
// file (the directory's identity and the entry's name are kept; a name that
// leads elsewhere by close gets nothing), whether or not that file was
// replaced since: the document closed last wins.  Where a new file
// can take the old one's place unnoticed (one name, same owner, group and
// mode, no extended attributes or inode flags on either, a writable
// directory), the text goes to a temporary file, created 0600 and given the
// original's owner and mode before a byte is written, synced and renamed
// over the original, so a crash leaves the old or the new text.  Anywhere
// else (hard links, bind mounts, an unwritable directory, a writer in the
// file's group, ACLs, labels or flags, also those a new file would take from
// its directory) the file is rewritten in place, once room for the new
// length is reserved, so that a full disk leaves it as it was.  A document
// that was not read whole is never written back.

// The build gives every file 64-bit file offsets and inode numbers, also on
// 32-bit targets: otherwise stat() of a file with a large inode number fails
// with EOVERFLOW and the write-back could lose the file's mode or replace a
// symbolic link.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "config/config_internal.h"
#include "core/alloc.h"
#include "core/dcheck.h"
#include "core/log.h"
#include "qor/config.h"
#include "qor/str.h"

namespace qor {

namespace {

// -- reading ---------------------------------------------------------------

// Appends one piece as a line.  `cut`: the physical line goes on in the next
// piece.  A piece that begins with a NUL has no text and is left out (its
// line simply ends there); any other piece that cannot be kept means memory
// ran out (-ENOMEM in load_error): the document no longer matches the file,
// and the open gives none.
void ConfigAppendPiece(qor_config *config, char *piece, size_t len, bool cut) {
  piece[len] = '\0';
  if (qor_config_add_line(config, piece) == 0) {
    // Only a piece kept whole at the cut may go without its line feed:
    // reading cuts it there again.  One cut short by a NUL stands alone.
    if (cut && strlen(piece) == len) ConfigLineOf(config->lines.prev)->continues = 1;
    return;
  }
  if (piece[0] != '\0' && config->load_error == 0) config->load_error = -ENOMEM;
  // A dropped piece (one that starts with a NUL) that ended its physical
  // line ends it for the piece before it too: that one must be written back
  // with its line feed, not glued to the next line.
  if (!cut && !list_empty(&config->lines)) ConfigLineOf(config->lines.prev)->continues = 0;
}

// Splits the stream into lines as reads of at most 1023 characters that stop
// after a line feed would, without a read per line.
void ConfigReadLines(qor_config *config) {
  char chunk[4096];
  char piece[kConfigPieceMax + 1];
  size_t plen = 0;
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), config->file)) > 0) {
    size_t i = 0;
    while (i < n) {
      size_t take = static_cast<size_t>(kConfigPieceMax) - plen;
      if (take > n - i) take = n - i;
      const char *nl = static_cast<const char *>(memchr(chunk + i, '\n', take));
      if (nl != nullptr) take = static_cast<size_t>(nl - (chunk + i)) + 1;
      memcpy(piece + plen, chunk + i, take);
      plen += take;
      i += take;
      if (nl != nullptr || plen == static_cast<size_t>(kConfigPieceMax)) {
        ConfigAppendPiece(config, piece, plen, nl == nullptr);
        plen = 0;
      }
    }
  }
  if (ferror(config->file) && config->load_error == 0) config->load_error = errno != 0 ? -errno : -EIO;
  if (plen > 0) ConfigAppendPiece(config, piece, plen, false);
  // A piece that ended exactly at the end of the file continues nothing.
  if (!list_empty(&config->lines)) ConfigLineOf(config->lines.prev)->continues = 0;
}

// -- write-back --------------------------------------------------------------
//
// ConfigWriteBack, at the end of this part, in steps: find the directory
// entry of the file again (ConfigFindPlace) and check that it is open's,
// open the file in it (ConfigWriteBackAt), decide between rename and in place
// (ConfigMayReplace), remove what killed writers of this file left
// (ConfigRemoveLeftovers), then replace (ConfigReplace: a temporary file
// created, given the original's identity, written and renamed over it) or
// write in place (ConfigWriteInPlace).  Each step has one way out on
// failure and releases what it took; results are 0 or a negative errno,
// besides the positive hand-offs kWriteInPlace, kTryNamed and kStartAgain
// between steps.

// A temporary file is named after the inode of the file it will replace, so
// that a later write-back of that file can find one left by a killed writer.
constexpr char kTempPrefix[] = ".qor-config-";
constexpr size_t kTempRandom = 12;
constexpr size_t kTempNameMax = sizeof(kTempPrefix) - 1 + 16 + 1 + kTempRandom;

// Fills `out` with `n` characters from [0-9A-Za-z], unpredictable where the
// kernel provides random bytes.  Exclusive creation is what makes the name
// safe; unpredictability only keeps others from squatting on it.
void ConfigRandomName(char *out, size_t n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[kTempRandom];
  if (n > sizeof(bytes)) n = sizeof(bytes);
  if (getrandom(bytes, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 17) ^ reinterpret_cast<uintptr_t>(out);
    for (size_t i = 0; i < n; i++) {
      x ^= x << 13;  // xorshift64
      x ^= x >> 7;
      x ^= x << 17;
      bytes[i] = static_cast<unsigned char>(x >> 24);
    }
  }
  for (size_t i = 0; i < n; i++) out[i] = kAlphabet[bytes[i] % (sizeof(kAlphabet) - 1)];
  out[n] = '\0';
}

// Always negative, so that a descriptor-or-error result is never mistaken
// for a descriptor (and the status it comes with for one filled in).
inline int32_t NegErrno() { return errno > 0 ? -errno : -EIO; }

int ConfigSync(int fd, int is_dir) {
#if QOR_TEST_HOOKS_ON
  if (gConfigHooks.sync != nullptr) return gConfigHooks.sync(fd, is_dir);
#else
  static_cast<void>(is_dir);
#endif
  return fsync(fd);
}

// The name prefix of the temporary files of the file with inode `ino`
// (".qor-config-" and 16 hex digits and '-'); `out` holds kTempNameMax + 1.
size_t ConfigTempPrefix(char *out, uint64_t ino) {
  int n = snprintf(out, kTempNameMax + 1, "%s%016llx-", kTempPrefix, static_cast<unsigned long long>(ino));
  return static_cast<size_t>(n);
}

// Removes the temporary files of this file that killed writers left in the
// directory.  A live writer holds a lock on its temporary file, so only a
// file whose lock can be taken is removed.
void ConfigRemoveLeftovers(int dfd, uint64_t ino) {
  char prefix[kTempNameMax + 1];
  size_t plen = ConfigTempPrefix(prefix, ino);
  int scan = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR *d = fdopendir(scan);
  if (d == nullptr) {
    close(scan);
    return;
  }
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix, plen) != 0) continue;
    int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      unlinkat(dfd, e->d_name, 0);
    }
    close(fd);
  }
  closedir(d);
}

// Writes every line in document order to `f`, adding a line feed after a
// line that lacks one, except inside a physical line cut into pieces.
int32_t ConfigWriteLines(qor_config *config, FILE *f) {
  for (list_head *p = config->lines.next; p != &config->lines; p = p->next) {
    const qor_config_line *line = ConfigLineOf(p);
    size_t len = static_cast<size_t>(line->text_len);
    if (fwrite(line->text, 1, len, f) != len) return NegErrno();
    if (line->continues == 0 && line->text[len - 1] != '\n' && fputc('\n', f) == EOF) return NegErrno();
  }
  return 0;
}

// Results of the replacement steps that are not failures: the file is to
// be written in place instead (replacing it would change its identity, or
// its name cannot be replaced), an anonymous temporary file cannot be made
// or named here and a named one is to be tried, or the write-back is to
// start again.  All are positive, so that 0 and the negative errnos keep
// their meaning; none ever leaves ConfigWriteBack.
constexpr int32_t kWriteInPlace = 1;
constexpr int32_t kTryNamed = 2;
// The name came to lead to another file while the write-back ran: start it
// again from the name (a bounded number of times).
constexpr int32_t kStartAgain = 3;

// Errors of creating or renaming the temporary file that only say that this
// file cannot be replaced by a new one: a bind mount (EBUSY, EXDEV), a
// directory the writer may not change (EACCES, EPERM, EROFS).
inline bool ReplaceRefused(int err) {
  return err == EBUSY || err == EXDEV || err == EACCES || err == EPERM || err == EROFS;
}

// Errors of creating an anonymous temporary file that a named one would meet
// too: no right to create a file here, no room.  Any other error only says
// that the kernel or the file system has no anonymous temporary files.
inline bool NamedTempFailsToo(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT;
}

// Writes the document through a stream on a duplicate of `fd` (the caller
// keeps `fd`), from the descriptor's offset: every line, flushed; with `cut`
// the file then ends where the new text does; then synced.  config->file is
// the stream while it lives.  The duplicate is close-on-exec like every
// descriptor of ours: a program that another thread starts meanwhile must
// not keep the file open, writable, nor the temporary file's lock.
int32_t ConfigWriteStream(qor_config *config, int fd, const char *mode, bool cut) {
  int wfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE *f = wfd >= 0 ? fdopen(wfd, mode) : nullptr;
  if (f == nullptr) {
    if (wfd >= 0) close(wfd);
    return -ENOMEM;
  }
  config->file = f;
  int32_t rc = ConfigWriteLines(config, f);
  if (rc == 0 && fflush(f) != 0) rc = NegErrno();
  if (rc == 0 && cut) {
    off_t end = ftello(f);
    if (end < 0 || ftruncate(fileno(f), end) != 0) rc = NegErrno();
  }
  if (rc == 0 && ConfigSync(fileno(f), 0) != 0) rc = NegErrno();
  if (fclose(f) != 0 && rc == 0) rc = NegErrno();
  config->file = nullptr;
  return rc;
}

// Creates the temporary file in `dfd`: anonymous where the file system can
// (a killed writer then leaves nothing), else under a name built from
// `prefix`, written into `name`.  0600 from the start; locked, so a cleaner
// leaves it alone while this writer lives.
int ConfigCreateTemp(int dfd, const char *prefix, size_t plen, char *name, bool anonymous) {
  int fd = -1;
  if (anonymous) {
    name[0] = '\0';
    fd = openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } else {
    memcpy(name, prefix, plen);
    for (int attempt = 0; attempt < 64; attempt++) {
      ConfigRandomName(name + plen, kTempRandom);
      fd = openat(dfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  if (fd >= 0) flock(fd, LOCK_EX);
  return fd;
}

// Gives a name to an anonymous temporary file; false when that is not
// possible here (no /proc, and no privilege to link a descriptor).
bool ConfigLinkTemp(int fd, int dfd, const char *prefix, size_t plen, char *name) {
  char proc[32];
  snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
  memcpy(name, prefix, plen);
  for (int attempt = 0; attempt < 64; attempt++) {
    ConfigRandomName(name + plen, kTempRandom);
    if (linkat(AT_FDCWD, proc, dfd, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) continue;
    if (linkat(fd, "", dfd, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != EEXIST) break;
  }
  name[0] = '\0';
  return false;
}

// Inode flags that a user sets on a file (chattr) and that a new file would
// not carry over, or would bring from its directory instead.
constexpr int kUserInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL |
                                FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL |
                                FS_NOTAIL_FL | FS_DIRSYNC_FL | FS_TOPDIR_FL | FS_NOCOW_FL | FS_DAX_FL |
                                FS_PROJINHERIT_FL;

// The user-set inode flags of `fd`; 0 where the file system keeps none.
int ConfigInodeFlags(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags & kUserInodeFlags : 0;
}

// Gives the temporary file `fd` the original's owner, group and mode, and
// checks that they took and that the directory gave it nothing of its own
// (a default access list, a label, inode flags): false when the new file
// would not be the same file to everyone else.  Done before a byte is
// written, so the new text is never readable under other rights.
bool ConfigGiveIdentity(int fd, const struct stat &orig) {
  // Owner first: a change of owner clears the set-id bits that fchmod sets.
  if ((orig.st_uid != geteuid() || orig.st_gid != getegid()) && fchown(fd, orig.st_uid, orig.st_gid) != 0) {
    return false;
  }
  struct stat now;
  return fchmod(fd, orig.st_mode & 07777) == 0 && fstat(fd, &now) == 0 && now.st_uid == orig.st_uid &&
         now.st_gid == orig.st_gid && (now.st_mode & 07777) == (orig.st_mode & 07777) &&
         flistxattr(fd, nullptr, 0) <= 0 && ConfigInodeFlags(fd) == 0;
}

// Renames the written temporary file `name` over `leaf`, provided that the
// name still leads to the file `orig` that the temporary file was made for
// (kStartAgain otherwise: another file took the name meanwhile, and the
// choice between rename and in place, and the identity given, were made
// for another file), then syncs the directory.  0 exactly when the rename
// happened.
int32_t ConfigRenameOver(int dfd, const char *name, const char *leaf, const struct stat &orig) {
  struct stat named;
  if (fstatat(dfd, leaf, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kStartAgain : NegErrno();
  if (named.st_dev != orig.st_dev || named.st_ino != orig.st_ino) return kStartAgain;
  if (renameat(dfd, name, dfd, leaf) != 0) return ReplaceRefused(errno) ? kWriteInPlace : NegErrno();
  // Make the rename itself durable.  The new text is already in place, so a
  // directory that cannot be synced is not a lost update.
  ConfigSync(dfd, 1);
  return 0;
}

// One attempt at replacing the file `orig` (named `leaf` in directory `dfd`)
// by a new one holding the document, through an anonymous or a named
// temporary file: created, given the original's identity, written, synced,
// named (the anonymous one) and renamed over the original.  0 when done;
// kWriteInPlace when the replacement would change the file's identity or is
// refused; kTryNamed (only when `anonymous`) when the anonymous file cannot
// be made or named here; kStartAgain when another file took the name; else
// a negative errno, the original untouched.
// Invariant: no temporary file of the attempt outlives it.
int32_t ConfigReplaceVia(qor_config *config, int dfd, const char *leaf, const struct stat &orig, bool anonymous) {
  char prefix[kTempNameMax + 1];
  size_t plen = ConfigTempPrefix(prefix, static_cast<uint64_t>(orig.st_ino));
  char name[kTempNameMax + 1];  // the temporary file's name, "" while it has none
  int fd = ConfigCreateTemp(dfd, prefix, plen, name, anonymous);
  if (fd < 0) {
    if (anonymous && !NamedTempFailsToo(errno)) return kTryNamed;  // no O_TMPFILE here
    return ReplaceRefused(errno) ? kWriteInPlace : NegErrno();
  }
  QOR_TEST_POINT(if (gConfigHooks.temp_created != nullptr) gConfigHooks.temp_created(fd));
  int32_t rc = ConfigGiveIdentity(fd, orig) ? ConfigWriteStream(config, fd, "w", false) : kWriteInPlace;
  if (rc == 0 && anonymous && !ConfigLinkTemp(fd, dfd, prefix, plen, name)) rc = kTryNamed;
  if (rc == 0) rc = ConfigRenameOver(dfd, name, leaf, orig);
  if (rc == 0) name[0] = '\0';  // the name is the file's own now
  if (name[0] != '\0') unlinkat(dfd, name, 0);
  close(fd);
  return rc;
}

// Replaces the file by rename, through an anonymous temporary file unless
// the file system has none (or a test hook says so), else a named one.
// Results as ConfigReplaceVia's, never kTryNamed.
int32_t ConfigReplace(qor_config *config, int dfd, const char *leaf, const struct stat &orig) {
  int32_t rc = ConfigReplaceVia(config, dfd, leaf, orig, !ConfigForcesNamedTemp());
  if (rc == kTryNamed) rc = ConfigReplaceVia(config, dfd, leaf, orig, false);
  QOR_DCHECK(rc != kTryNamed);  // a named temporary never asks for another try
  return rc;
}

// The length of the text that ConfigWriteLines writes.
off_t ConfigTextLength(qor_config *config) {
  off_t n = 0;
  for (list_head *p = config->lines.next; p != &config->lines; p = p->next) {
    const qor_config_line *line = ConfigLineOf(p);
    n += line->text_len;
    if (line->continues == 0 && line->text[line->text_len - 1] != '\n') n++;
  }
  return n;
}

// Writes zeros into `fd` from `from` up to `to`; 0 or a negative errno.
int32_t ConfigWriteZeros(int fd, off_t from, off_t to) {
  static const char kZeros[4096] = {};
  while (from < to) {
    size_t n = to - from < static_cast<off_t>(sizeof(kZeros)) ? static_cast<size_t>(to - from) : sizeof(kZeros);
    ssize_t done = pwrite(fd, kZeros, n, from);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return done < 0 ? NegErrno() : -ENOSPC;
    from += done;
  }
  return 0;
}

// Makes room for `length` bytes in the file `fd` (`size` bytes now) before
// a byte of it is overwritten, so that a full disk or quota fails the
// write-back with the file as it was instead of cutting it.  The room is
// reserved without changing the file's size; where the file system cannot
// reserve (no fallocate), the file is written out with zeros past its end up
// to the new length and synced, and cut back to its size when that fails
// (zeros past the old text read back as no lines).  0 or a negative errno,
// the file's bytes unchanged.
int32_t ConfigReserve(int fd, off_t size, off_t length) {
  if (length <= 0) return 0;
  if (!ConfigForbidsReserve()) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return NegErrno();
  }
  if (length <= size) return 0;  // the old bytes' room is enough
  int32_t rc = ConfigWriteZeros(fd, size, length);
  if (rc == 0 && fdatasync(fd) != 0) rc = NegErrno();
  if (rc != 0 && ftruncate(fd, size) != 0) rc = NegErrno();
  return rc;
}

// Writes the document over the file's own bytes through `fd` (of `size`
// bytes), once room for the new length is reserved, then cuts the file to
// the new length and syncs it.  Not crash-safe: a crash midway leaves new
// text followed by the rest of the old.
int32_t ConfigWriteInPlace(qor_config *config, int fd, off_t size) {
  int32_t rc = ConfigReserve(fd, size, ConfigTextLength(config));
  return rc != 0 ? rc : ConfigWriteStream(config, fd, "r+", true);
}

// The directory entry that a document belongs to: `leaf` in the directory
// open as `dfd`.  Through a symbolic link at the name, the entry is that of
// the link's target (the link stays and its target is written, as an
// in-place write would have done).  Open finds it and keeps its directory's
// identity and leaf; close finds it again from the name and writes only
// when it is the same entry: the file in it may have been replaced (by
// another document's close, by another program), but a name that now
// leads elsewhere, through a changed link or from another working
// directory, is not written.  Release it with ConfigReleasePlace whatever
// ConfigFindPlace returned.
struct ConfigPlace {
  char *resolved;  // the link's target (realpath), owned; null when no link
  const char *leaf;
  int dfd;
  bool listable;  // dfd is open for reading; else only for lookups (O_PATH)
  uint64_t dir_dev;
  uint64_t dir_ino;
};

// Opens the directory `dir`: for reading where the caller may list it,
// else for lookups only.  -1 with errno when neither is possible.
int ConfigOpenDir(const char *dir, bool *listable) {
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *listable = dfd >= 0;
  if (dfd < 0 && errno == EACCES) dfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return dfd;
}

// 0; -ENOMEM when the directory's name cannot be held; else the negative
// errno of resolving the link or opening the directory.
int32_t ConfigFindPlace(const char *file_name, ConfigPlace *place) {
  *place = ConfigPlace{nullptr, "", -1, false, 0, 0};  // whole, whatever the result
  const char *target = file_name;
  struct stat lst;
  if (lstat(target, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    place->resolved = realpath(target, nullptr);
    if (place->resolved == nullptr) return NegErrno();  // e.g. -ENOENT: the target is gone
    target = place->resolved;
  }
  const char *slash = strrchr(target, '/');
  place->leaf = slash != nullptr ? slash + 1 : target;
  if (strlen(place->leaf) > NAME_MAX) return -ENAMETOOLONG;
  if (slash == nullptr) {
    place->dfd = ConfigOpenDir(".", &place->listable);
  } else if (slash == target) {
    place->dfd = ConfigOpenDir("/", &place->listable);
  } else {
    size_t dir_len = static_cast<size_t>(slash - target);
    char *dir = static_cast<char *>(qor::Calloc(dir_len + 1, 1));
    if (dir == nullptr) return -ENOMEM;
    memcpy(dir, target, dir_len);
    place->dfd = ConfigOpenDir(dir, &place->listable);
    free(dir);
  }
  struct stat dst;
  if (place->dfd < 0 || fstat(place->dfd, &dst) != 0) return NegErrno();
  place->dir_dev = static_cast<uint64_t>(dst.st_dev);
  place->dir_ino = static_cast<uint64_t>(dst.st_ino);
  return 0;
}

void ConfigReleasePlace(ConfigPlace *place) {
  if (place->dfd >= 0) close(place->dfd);
  free(place->resolved);
}

// Opens the file at the place with `flags` (O_RDWR, O_RDONLY), never
// blocking (a FIFO or a device could hold the open for ever) and never
// through a symbolic link (one put at the leaf since it was found).
int ConfigOpenAt(const ConfigPlace &place, int flags) {
  return openat(place.dfd, place.leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Replace by rename only where the new file is the same file to everyone
// else: a directory to rename in, one name, no extended attributes (ACLs,
// security labels) and no inode flags to lose.  Owner, group and mode are
// given to the new file and checked there (ConfigGiveIdentity).
bool ConfigMayReplace(int fd, const struct stat &st, const ConfigPlace &place) {
  return place.listable && st.st_nlink == 1 && flistxattr(fd, nullptr, 0) <= 0 && ConfigInodeFlags(fd) == 0;
}

// One write-back into the file at `place`, which the name leads to now.
// -ESTALE when that is another directory entry than open's, or the file
// there is not a regular file.
int32_t ConfigWriteBackAt(qor_config *config, const ConfigPlace &place) {
  if (place.dir_dev != config->dir_dev || place.dir_ino != config->dir_ino ||
      strcmp(place.leaf, config->file_leaf) != 0) {
    return -ESTALE;
  }
  int fd = ConfigOpenAt(place, O_RDWR);
  if (fd < 0) return errno == ELOOP ? -ESTALE : NegErrno();
  // The status is read only once the descriptor is known good, and used
  // only once it was read.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int32_t rc = NegErrno();
    close(fd);
    return rc;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return -ESTALE;
  }
  bool replace = ConfigMayReplace(fd, st, place);
  if (place.listable) ConfigRemoveLeftovers(place.dfd, static_cast<uint64_t>(st.st_ino));
  int32_t rc = replace ? ConfigReplace(config, place.dfd, place.leaf, st) : kWriteInPlace;
  if (rc == kWriteInPlace) rc = ConfigWriteInPlace(config, fd, st.st_size);
  close(fd);
  return rc;
}

// Writes the document back into the file at the name's place: replaced by
// rename where that keeps its identity, in place otherwise.  0 or a
// negative errno; a document that was not read whole is never written.
int32_t ConfigWriteBack(qor_config *config) {
  if (config->load_error != 0) return config->load_error;
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    ConfigPlace place;
    int32_t rc = ConfigFindPlace(config->file_name, &place);
    if (rc == 0) rc = ConfigWriteBackAt(config, place);
    ConfigReleasePlace(&place);
    if (rc != kStartAgain) return rc;
  }
  return -EAGAIN;  // the name was taken by another file at every attempt
}

// -- buffers -----------------------------------------------------------------

// True when `s` is terminated within `size` bytes.
inline bool TerminatedWithin(const char *s, uint32_t size) { return strnlen(s, size) < size; }

// Copies at most size - 1 of the `len` characters at `src` into `dst`, which
// the caller zero-filled; a null or empty buffer is left alone.
inline size_t CopyOut(char *dst, uint32_t size, const char *src, int32_t len) {
  if (dst == nullptr || size == 0 || src == nullptr || len <= 0) return 0;
  size_t n = static_cast<size_t>(len) < size - 1 ? static_cast<size_t>(len) : size - 1;
  memcpy(dst, src, n);
  return n;
}

inline void ZeroFill(char *buf, uint32_t size) {
  if (buf != nullptr && size > 0) memset(buf, 0, size);
}

// True when the line "key=value" made of these reads back as one line with
// this key.  Reading ends a line after each line feed, so one inside the
// text would start a line of its own, with a key of the caller's input's
// choosing: the key holds none, and the value at most one, as its last
// character (the line's own end, as iteration gives the value out).  The key
// holds no '=' either: reading splits at the first one.  Nor does it open,
// after blanks, with '#': the line would read back as a comment that no
// lookup finds, and every update would add one more.  A carriage return
// ends no line and is allowed.
bool KeyValueTextOk(const char *key, const char *value) {
  const char *nl = strchr(value, '\n');
  return strpbrk(key, "\n=") == nullptr && key[strspn(key, " \t")] != '#' && (nl == nullptr || nl[1] == '\0');
}

bool KeyValueArgsOk(const char *key, uint32_t key_size, const char *value, uint32_t value_size) {
  return key != nullptr && value != nullptr && key_size != 0 && value_size != 0 && TerminatedWithin(key, key_size) &&
         TerminatedWithin(value, value_size) && KeyValueTextOk(key, value);
}

}  // namespace

#if QOR_TEST_HOOKS_ON
ConfigHooks gConfigHooks;
#endif

// -- document ----------------------------------------------------------------

qor_config *qor_config_alloc_and_init(int32_t reserved) {
  (void)reserved;
  qor_config *config = static_cast<qor_config *>(qor::Calloc(1, sizeof(qor_config)));
  if (config == nullptr) {
    QOR_LOG_ERROR("%s config alloc failed \n\n", __func__);
    return nullptr;
  }
  INIT_LIST_HEAD(&config->lines);
  return config;
}

int32_t qor_config_free(qor_config **ref) {
  if (ref == nullptr || *ref == nullptr) {
    QOR_LOG_ERROR("%s free failed!\n", __func__);
    return -EINVAL;
  }
  qor_config *config = *ref;
  *ref = nullptr;
  for (list_head *p = config->lines.next; p != &config->lines;) {
    list_head *next = p->next;  // read before the line is freed
    qor_config_line *line = ConfigLineOf(p);
    qor_config_del_line(config, &line);
    p = next;
  }
  free(config);
  return 0;
}

int32_t qor_config_update_line(qor_config *config, const char *key, const char *value) {
  if (config == nullptr || key == nullptr || value == nullptr || !KeyValueTextOk(key, value)) {
    QOR_LOG_ERROR("%s config line\n", __func__);
    return -EINVAL;
  }
  char text[kConfigPieceMax + 1];
  memset(text, 0, sizeof(text));
  snprintf(text, sizeof(text), "%s=%s", key, value);
  qor_config_line *line = qor_config_search_line(config, key);
  // Re-parsing in place keeps the line's position in the document.
  int32_t rc = line != nullptr ? qor_config_line_init(line, text) : qor_config_add_line(config, text);
  if (rc < 0) {
    QOR_LOG_ERROR("%s update no target\n\n", __func__);
    return rc;
  }
  // A replaced piece of a long line stands on its own line from now on.
  if (line != nullptr && line->link.prev != &config->lines) ConfigLineOf(line->link.prev)->continues = 0;
  config->modified = 1;
  return 0;
}

qor_config_line *qor_config_iterator(qor_config *config, char *key, uint32_t key_size, char *value,
                                     uint32_t value_size) {
  if (config == nullptr) {
    QOR_LOG_ERROR("%s show config failed!\n", __func__);
    return nullptr;
  }
  if (list_empty(&config->lines)) return nullptr;
  bool cleared = false;
  for (;;) {
    // From null or from the end marker (the head) the next line is the first.
    config->cursor = config->cursor == nullptr ? config->lines.next : config->cursor->next;
    if (config->cursor == &config->lines) return nullptr;
    if (!cleared) {  // every line visited clears the buffers; once is enough
      ZeroFill(key, key_size);
      ZeroFill(value, value_size);
      cleared = true;
    }
    qor_config_line *line = ConfigLineOf(config->cursor);
    if (qor_config_key_is_valid(line->text) == 0) continue;
    CopyOut(key, key_size, line->key, line->key_len);
    CopyOut(value, value_size, line->value, line->value_len);
    return line;
  }
}

void qor_config_show(qor_config *config) {
  if (config == nullptr) {
    QOR_LOG_ERROR("%s show config failed!\n", __func__);
    return;
  }
  for (list_head *p = config->lines.next; p != &config->lines; p = p->next) {
    const qor_config_line *line = ConfigLineOf(p);
    QOR_LOG_RAW("key:");
    printStrN(line->key, line->key_len);
    QOR_LOG_RAW("\n");
    QOR_LOG_RAW("value:");
    printStrN(line->value, line->value_len);
    QOR_LOG_RAW("\n");
  }
}

}  // namespace qor

using namespace qor;

extern "C" {

qor_config *qor_config_open(const char *file_name, int32_t reserved) {
  // A name that the document cannot hold whole is refused, so close can only
  // ever write to the file that open read.
  if (file_name == nullptr || file_name[0] == '\0' ||
      strnlen(file_name, kConfigNameMax + 1) > static_cast<size_t>(kConfigNameMax)) {
    QOR_LOG_ERROR("%s open failed!\n", __func__);
    return nullptr;
  }
  qor_config *config = qor_config_alloc_and_init(reserved);
  if (config == nullptr) {
    QOR_LOG_ERROR("%s config failed!\n", __func__);
    return nullptr;
  }
  // Opened for writing too, as the file may be written back.  A file that
  // can only be read (a read-only file system, no write permission) is read
  // all the same; its document cannot be saved (read_only).  Only a regular
  // file: anything else could never end or be written back.
  ConfigPlace place;
  config->load_error = ConfigFindPlace(file_name, &place);
  int32_t read_only = 0;
  int fd = -1;
  if (config->load_error == 0) {
    fd = ConfigOpenAt(place, O_RDWR);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
      read_only = -errno;
      fd = ConfigOpenAt(place, O_RDONLY);
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      config->load_error = NegErrno();
    } else if (!S_ISREG(st.st_mode)) {
      config->load_error = -EINVAL;
    } else if ((config->file = fdopen(fd, "r")) == nullptr) {
      config->load_error = -ENOMEM;
    }
  }
  if (config->file != nullptr) {
    memcpy(config->file_name, file_name, strlen(file_name));
    memcpy(config->file_leaf, place.leaf, strlen(place.leaf));
    config->dir_dev = place.dir_dev;
    config->dir_ino = place.dir_ino;
    ConfigReadLines(config);
    fclose(config->file);
    config->file = nullptr;
  } else if (fd >= 0) {
    close(fd);
  }
  ConfigReleasePlace(&place);
  // A document that lacks lines for want of memory is no document: its
  // caller would take the missing keys for absent ones.
  if (config->load_error == -ENOMEM) {
    qor_config_free(&config);
    QOR_LOG_ERROR("%s config failed!\n", __func__);
    return nullptr;
  }
  if (config->load_error == 0) config->load_error = read_only;
  return config;  // when the file could not be read: empty, silently, and close will not write
}

int32_t qor_config_close(qor_config **ref) {
  if (ref == nullptr || *ref == nullptr) {
    QOR_LOG_ERROR("%s clsoe failed!\n", __func__);
    return -EINVAL;
  }
  qor_config *config = *ref;
  *ref = nullptr;
  int32_t rc = config->modified == 1 ? ConfigWriteBack(config) : 0;
  qor_config_free(&config);
  return rc;
}

int32_t qor_config_search_str(qor_config *config, const char *key, uint32_t key_length, char *value,
                              uint32_t value_size) {
  // The result is value_size itself, so it must fit the signed result.
  if (key == nullptr || value == nullptr || key_length == 0 || value_size == 0 || value_size > INT32_MAX ||
      !TerminatedWithin(value, value_size)) {
    return -EINVAL;
  }
  qor_config_line *line = qor_config_search_line(config, key);
  if (line == nullptr || static_cast<uint32_t>(line->key_len) != key_length) return -EINVAL;
  memset(value, 0, value_size);
  size_t n = CopyOut(value, value_size, line->value, line->value_len);
  while (n > 0 && (value[n - 1] == '\n' || value[n - 1] == '\r')) value[--n] = '\0';
  return static_cast<int32_t>(value_size);
}

int32_t qor_config_update_str(qor_config *config, const char *key, uint32_t key_size, const char *value,
                              uint32_t value_size) {
  if (!KeyValueArgsOk(key, key_size, value, value_size)) return -EINVAL;
  return qor_config_update_line(config, key, value);
}

int32_t qor_config_add_str(qor_config *config, const char *key, uint32_t key_size, const char *value,
                           uint32_t value_size) {
  if (!KeyValueArgsOk(key, key_size, value, value_size)) return -EINVAL;
  char text[4096];
  memset(text, 0, sizeof(text));
  snprintf(text, sizeof(text), "%s=%s", key, value);
  return qor_config_add_line(config, text);
}

int32_t qor_config_del_str(qor_config *config, const char *key, uint32_t key_size) {
  if (key == nullptr || key_size == 0 || !TerminatedWithin(key, key_size)) return -EINVAL;
  qor_config_line *line = qor_config_search_line(config, key);
  if (line == nullptr) return -EINVAL;
  return qor_config_del_line(config, &line);
}

int32_t qor_config_iterator_str(qor_config *config, char *key, uint32_t key_size, char *value,
                                uint32_t value_size) {
  return qor_config_iterator(config, key, key_size, value, value_size) != nullptr ? 1 : 0;
}

}  // extern "C"
