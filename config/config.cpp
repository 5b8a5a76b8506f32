// config/config.cpp - the exported configuration file interface: open a file
// into a document, look up, update, add, delete and walk entries, and close,
// which writes the file back when an update changed it.
//
// Write-back never empties the file in place: the new text goes to a fresh
// temporary file in the same directory, is flushed and fsync'ed, takes the
// original's permission bits and is renamed over the original; so a crash at
// any moment leaves either the old or the new file, never a truncated one.
// A document that was not read whole is never written back.

// 64-bit file offsets and inode numbers also on 32-bit targets: otherwise
// stat() of a file with a large inode number fails with EOVERFLOW and the
// write-back could lose the file's mode or replace a symbolic link.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config/config_internal.h"
#include "core/alloc.h"
#include "core/log.h"
#include "qor/config.h"
#include "qor/str.h"

namespace qor {

namespace {

// -- reading ---------------------------------------------------------------

// Appends one piece as a line.  `cut`: the physical line goes on in the next
// piece.  A piece that begins with a NUL has no text and is left out (its
// line simply ends there); any other piece that cannot be kept means memory
// ran out, and the document no longer matches the file.
void ConfigAppendPiece(qor_config *config, char *piece, size_t len, bool cut) {
  piece[len] = '\0';
  if (qor_config_add_line(config, piece) == 0) {
    if (cut) ConfigLineOf(config->lines.prev)->continues = 1;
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

constexpr char kTempPrefix[] = ".qor-config-";
constexpr size_t kTempRandom = 12;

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

inline int32_t NegErrno() { return errno != 0 ? -errno : -EIO; }

// Gives the temporary file the original's permission bits (and, as far as
// we may, its owner and group).  If the bits cannot be set, going on is only
// allowed when the new file is no more open than the old one.
int32_t ConfigCopyMode(int fd, const struct stat &orig) {
  if (fchmod(fd, orig.st_mode & 07777) != 0) {
    int32_t rc = NegErrno();
    struct stat now;
    if (fstat(fd, &now) != 0 || (now.st_mode & ~orig.st_mode & 0777) != 0) return rc;
  }
  if (orig.st_uid != geteuid() || orig.st_gid != getegid()) {
    if (fchown(fd, orig.st_uid, orig.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), orig.st_gid) != 0) {
      // Not ours to give away: the file keeps our owner; the bits stay.
    }
  }
  return 0;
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

// Replaces the file that open read with the document's lines.
int32_t ConfigWriteBack(qor_config *config) {
  if (config->load_error != 0) return config->load_error;
  // Through a symbolic link the link stays and its target is replaced, as an
  // in-place rewrite would have done.
  char *resolved = nullptr;
  const char *target = config->file_name;
  struct stat st;
  if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
    resolved = realpath(target, nullptr);
    if (resolved == nullptr) return NegErrno();
    target = resolved;
  }
  const char *slash = strrchr(target, '/');
  size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;  // keeps the '/'
  char *tmp = static_cast<char *>(qor::Calloc(dir_len + sizeof(kTempPrefix) + kTempRandom + 1, 1));
  if (tmp == nullptr) {
    free(resolved);
    return -ENOMEM;
  }
  memcpy(tmp, target, dir_len);
  memcpy(tmp + dir_len, kTempPrefix, sizeof(kTempPrefix) - 1);
  char *random_part = tmp + dir_len + sizeof(kTempPrefix) - 1;

  int32_t rc = 0;
  int fd = -1;
  for (int attempt = 0; attempt < 64; attempt++) {
    ConfigRandomName(random_part, kTempRandom);
    // 0666 under the umask, as a newly created file would get, for the case
    // where the original vanished since open; otherwise its bits are copied.
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    rc = NegErrno();
  } else {
    if (stat(target, &st) == 0) rc = ConfigCopyMode(fd, st);
    FILE *f = rc == 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
      if (rc == 0) rc = NegErrno();
      close(fd);
    } else {
      config->file = f;
      rc = ConfigWriteLines(config, f);
      if (rc == 0 && fflush(f) != 0) rc = NegErrno();
      if (rc == 0 && fsync(fileno(f)) != 0) rc = NegErrno();
      if (fclose(f) != 0 && rc == 0) rc = NegErrno();
      config->file = nullptr;
    }
    if (rc == 0 && rename(tmp, target) != 0) rc = NegErrno();
    if (rc != 0) {
      unlink(tmp);
    } else {
      // Make the rename itself durable.  The new text is already in place, so
      // a directory that cannot be synced is not reported as a lost update.
      if (dir_len > 0) tmp[dir_len] = '\0';
      int dfd = open(dir_len > 0 ? tmp : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
      }
    }
  }
  free(tmp);
  free(resolved);
  return rc;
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

bool KeyValueArgsOk(const char *key, uint32_t key_size, const char *value, uint32_t value_size) {
  return key != nullptr && value != nullptr && key_size != 0 && value_size != 0 && TerminatedWithin(key, key_size) &&
         TerminatedWithin(value, value_size);
}

}  // namespace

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
  if (config == nullptr || key == nullptr || value == nullptr) {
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
  // Read and write access are both required: the file may be written back.
  config->file = fopen(file_name, "r+e");
  if (config->file == nullptr) {
    config->load_error = NegErrno();
    return config;  // an empty document, silently; close will not write
  }
  memcpy(config->file_name, file_name, strlen(file_name));
  ConfigReadLines(config);
  fclose(config->file);
  config->file = nullptr;
  return config;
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
