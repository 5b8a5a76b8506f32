// SPDX-License-Identifier: MIT
// fuzz/config_fuzz.cpp - the configuration reader and writer on arbitrary
// file contents, keys and values, checked against a model of the document.
//
// Input: FILE, then optionally a line "---ops---" and a script.  FILE (up
// to and including the line feed before the marker; all of the input when
// there is no marker) is written to a scratch file and opened.  The script
// starts with an options byte (bits 0-1: the file's mode, 0600 0640 0644
// 0666; bit 2: open it through a symbolic link; bit 3: the file does not
// exist; bit 6: name it with exactly 1023 characters; bit 7: first try a
// name of 1024 characters, which open must refuse), then operations, each
// a letter and its arguments (any other byte picks an operation by its
// value).  Strings end at a NUL byte; Z is a size mode (Z % 8: 0 = strlen
// + 1, 1 = + 2, 2 = + 17, 3 = + 1 + Z / 8; refused: 4 = strlen, the buffer
// unterminated; 5 = 0; 6 = strlen / 2; 7 = NULL pointer).
//   u KEY VAL Z Z   update           a KEY VAL Z Z   add
//   d KEY Z         delete           s KEY L N V     search (L: key_length
//                   mode, N: value_size, V: value buffer contents)
//   i K V B         one iteration step into buffers of K and V bytes (B bit
//                   0/1: NULL key/value buffer)
//   w K V           iterate until the walk ends
//   c               close (write-back) and open again
//   o N             close, then open with allocation N % 8 + 1 failing
//   f N             fail allocation N % 8 + 1 of the next operation
//   n               the calls on a NULL document (and NULL or empty names)
//
// The model keeps the document's lines (text, and whether the next line
// continues the same physical line), the iteration cursor and the modified
// flag, and re-derives each line's key/value split itself.  After every
// operation the library's document must equal it.  At every close: no
// update means the file's bytes are unchanged; an update means the file
// holds exactly the model's lines (mode and symbolic link kept, no
// temporary file left) with no glued lines (no line written without its line
// feed except a continuing 1023-character piece, so no line of the file is
// the join of two lines of the document), and re-opening it must give the
// lines the format defines for those bytes; the last plain key updated is
// found again.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "core/alloc.h"
#include "fuzz/fuzz_util.h"
#include "qor/config.h"

namespace {

using qor::qor_config_line;
using qorfuzz::Reader;

constexpr size_t kPiece = 1023;       // longest piece one read takes
constexpr size_t kUpdateText = 1023;  // "%s=%s" cut of an update
constexpr size_t kAddText = 4095;     // "%s=%s" cut of an add
const char kMarker[] = "---ops---\n";

// White space as isspace() in the C locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A key's length with trailing white space cut; a key of white space only
// is compared whole.
size_t TrimLen(const char *s, size_t n) {
  size_t e = n;
  while (e > 0 && IsSpace(s[e - 1])) e--;
  return e == 0 ? n : e;
}

// The split of one line's text by the format's rules.
struct Split {
  size_t key_len;
  bool has_value;
  size_t value_len;
};

Split SplitOf(const std::string &t) {
  Split s{t.size(), false, 0};
  if (t[0] == '#') return s;
  const size_t eq = t.find('=');
  if (eq == std::string::npos) return s;
  s.key_len = eq;
  if (t.size() - eq - 1 > 0) {
    s.has_value = true;
    s.value_len = t.size() - eq - 1;
  }
  return s;
}

// An entry for iteration: not empty, not a comment, not white space only.
bool IsEntry(const std::string &t) {
  if (t.empty() || t[0] == '#') return false;
  for (char c : t) {
    if (!IsSpace(c)) return true;
  }
  return false;
}

bool KeyMatches(const std::string &text, const std::string &key) {
  if (key.empty()) return false;
  const Split s = SplitOf(text);
  if (s.key_len == 0) return false;
  const size_t la = TrimLen(text.data(), s.key_len);
  const size_t lb = TrimLen(key.data(), key.size());
  return la == lb && memcmp(text.data(), key.data(), la) == 0;
}

// Whether update and add take this key and value: "key=value" must read
// back as one line with this key, so the key holds no line feed and no '='
// and does not open with '#' after blanks, and the value holds a line feed
// only as its last character.
bool KeyValueStorable(const std::string &k, const std::string &v) {
  const size_t nl = v.find('\n');
  const size_t first = k.find_first_not_of(" \t");
  return k.find_first_of("\n=") == std::string::npos && (first == std::string::npos || k[first] != '#') &&
         (nl == std::string::npos || nl + 1 == v.size());
}

std::string StripLineEnds(std::string v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

struct ModelLine {
  std::string text;
  bool continues;  // the next line is the next piece of this physical line
  uint64_t id;
};

enum class Cursor { kNull, kEnd, kLine };

struct Model {
  std::vector<ModelLine> lines;
  bool modified = false;
  int32_t load_error = 0;
  bool named = false;  // file_name holds the path
  Cursor cursor = Cursor::kNull;
  uint64_t cursor_id = 0;
  uint64_t next_id = 1;

  int Find(const std::string &key) const {
    for (size_t i = 0; i < lines.size(); i++) {
      if (KeyMatches(lines[i].text, key)) return static_cast<int>(i);
    }
    return -1;
  }
  int IndexOf(uint64_t id) const {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }
  void Append(const std::string &text) { lines.push_back({text, false, next_id++}); }
};

// The document the format defines for a file's bytes: pieces of at most
// 1023 characters, each ending after a line feed; a NUL ends a piece's
// text; a piece left empty by that is not kept.  A piece cut at 1023
// characters continues into the next one, so the physical line is written
// back whole; a physical line ends at its last kept piece.
std::vector<ModelLine> ParseFile(const std::string &bytes, uint64_t &next_id) {
  std::vector<ModelLine> lines;
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    size_t take = n - i < kPiece ? n - i : kPiece;
    const void *nl = memchr(bytes.data() + i, '\n', take);
    if (nl != nullptr) take = static_cast<size_t>(static_cast<const char *>(nl) - (bytes.data() + i)) + 1;
    std::string piece = bytes.substr(i, take);
    i += take;
    const bool cut = nl == nullptr && take == kPiece && i < n;
    const size_t nul = piece.find('\0');
    if (nul != std::string::npos) piece.resize(nul);
    if (!piece.empty()) {
      // Only a piece kept whole at the cut continues (one cut short by a
      // NUL stands alone).
      lines.push_back({piece, cut && piece.size() == kPiece, next_id++});
    } else if (!cut && !lines.empty() && lines.back().continues) {
      lines.back().continues = false;  // the physical line ended with this piece
    }
  }
  return lines;
}

// No glued lines: `bytes` holds the model's lines in order, and each one
// without its own line feed is followed by one, unless it is a piece of
// 1023 characters that continues (reading cuts it at the same place again).
// Any other line written without its line feed would be read back joined to
// the next one.
bool NoGluedLines(const std::string &bytes, const std::vector<ModelLine> &lines) {
  size_t pos = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &t = lines[i].text;
    if (bytes.compare(pos, t.size(), t) != 0) return false;
    pos += t.size();
    if (t.back() == '\n' || (lines[i].continues && t.size() == kPiece)) continue;
    if (pos < bytes.size() && bytes[pos] == '\n') {
      pos++;
    } else if (i + 1 < lines.size()) {
      FUZZ_TRACE("line %zu (%zu characters) glued to the next\n", i, t.size());
      return false;
    }
  }
  return pos == bytes.size();
}

std::string Serialize(const std::vector<ModelLine> &lines) {
  std::string out;
  for (const ModelLine &l : lines) {
    out += l.text;
    if (!l.continues && l.text.back() != '\n') out += '\n';
  }
  return out;
}

// An input string in a buffer of the size a Z byte chooses.
struct InBuf {
  std::unique_ptr<char[]> buf;
  const char *ptr = nullptr;
  uint32_t size = 0;
  bool valid = false;

  InBuf(const std::string &s, uint8_t z) {
    const size_t len = s.size();
    size_t alloc = len + 1;
    switch (z % 8) {
      case 0: size = static_cast<uint32_t>(len + 1); break;
      case 1: size = static_cast<uint32_t>(len + 2); break;
      case 2: size = static_cast<uint32_t>(len + 17); break;
      case 3: size = static_cast<uint32_t>(len + 1 + z / 8); break;
      case 4:  // as long as the string: no terminator inside
        size = static_cast<uint32_t>(len);
        alloc = len;
        break;
      case 5:
        size = 0;
        alloc = 0;
        break;
      case 6:  // the string cut in half, unterminated
        size = static_cast<uint32_t>(len / 2);
        alloc = len / 2;
        break;
      case 7: size = static_cast<uint32_t>(len + 1); break;  // passed as a NULL pointer
    }
    valid = z % 8 <= 3;
    if (valid && size > alloc) alloc = size;
    buf.reset(new char[alloc]);  // exactly `alloc` bytes: ASan sees any over-read
    memset(buf.get(), 0, alloc);
    memcpy(buf.get(), s.data(), len < alloc ? len : alloc);
    ptr = z % 8 == 7 ? nullptr : buf.get();
  }
};

struct Fault {
  long at = 0;
  void Arm() const { qor::FaultInjectFailAt(at); }
  bool Fired() const {
    const bool fired = at > 0 && qor::AllocCount() >= at;
    qor::FaultInjectFailAt(0);
    return fired;
  }
};

// -- files --------------------------------------------------------------------

std::string gDir;  // this process's scratch directory

struct Files {
  std::string path;    // what open and close are given
  std::string target;  // where the bytes are (path itself, or the link's target)
  bool link = false;
  mode_t mode = 0600;
};

bool ReadFile(const std::string &path, std::string &out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  FUZZ_CHECK(n == 0);
  return true;
}

void WriteFile(const std::string &path, const std::string &bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(fchmod(fd, mode) == 0);
  close(fd);
}

std::set<std::string> DirEntries() {
  std::set<std::string> names;
  DIR *d = opendir(gDir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

void RemoveAll() {
  for (const std::string &n : DirEntries()) unlink((gDir + "/" + n).c_str());
}

// -- the session ----------------------------------------------------------------

struct State {
  Files files;
  qor_config *doc = nullptr;
  Model m;
  // The last update with a plain key and value: after write-back and
  // re-open, a search must find that value again.
  bool plain = false;
  std::string plain_key, plain_value;
};

// The library's document must be the model's, line by line.
void CheckDoc(const State &st) {
  qor_config *d = st.doc;
  FUZZ_CHECK(d != nullptr);
  const Model &m = st.m;
  FUZZ_CHECK_EQ(d->line_count, m.lines.size());
  FUZZ_CHECK_EQ(d->modified, m.modified ? 1 : 0);
  FUZZ_CHECK_EQ(d->load_error, m.load_error);
  FUZZ_CHECK(d->file == nullptr);
  if (m.named) {
    FUZZ_CHECK(strcmp(d->file_name, st.files.path.c_str()) == 0);
  } else {
    FUZZ_CHECK(d->file_name[0] == '\0');
  }
  const qor::list_head *cursor_link = nullptr;
  size_t i = 0;
  for (qor::list_head *p = d->lines.next; p != &d->lines; p = p->next, i++) {
    FUZZ_CHECK(i < m.lines.size());
    FUZZ_CHECK(p->next->prev == p && p->prev->next == p);
    const qor_config_line *l = qor::ConfigLineOf(p);
    const ModelLine &ml = m.lines[i];
    FUZZ_CHECK(l->text != nullptr);
    FUZZ_CHECK_EQ(l->text_len, ml.text.size());
    FUZZ_CHECK(memcmp(l->text, ml.text.data(), ml.text.size()) == 0 && l->text[l->text_len] == '\0');
    const Split s = SplitOf(ml.text);
    FUZZ_CHECK(l->key == l->text);
    FUZZ_CHECK_EQ(l->key_len, s.key_len);
    if (s.has_value) {
      FUZZ_CHECK(l->value == l->text + s.key_len + 1);
    } else {
      FUZZ_CHECK(l->value == nullptr);
    }
    FUZZ_CHECK_EQ(l->value_len, s.value_len);
    FUZZ_CHECK_EQ(l->continues, ml.continues ? 1 : 0);
    if (m.cursor == Cursor::kLine && ml.id == m.cursor_id) cursor_link = p;
  }
  FUZZ_CHECK_EQ(i, m.lines.size());
  switch (m.cursor) {
    case Cursor::kNull: FUZZ_CHECK(d->cursor == nullptr); break;
    case Cursor::kEnd: FUZZ_CHECK(d->cursor == &d->lines); break;
    case Cursor::kLine: FUZZ_CHECK(cursor_link != nullptr && d->cursor == cursor_link); break;
  }
}

void Open(State &st, long fault_at) {
  Fault fault{fault_at};
  fault.Arm();
  st.doc = qor_config_open(st.files.path.c_str(), 0);
  // An allocation failing gives no document, never one that lacks lines
  // (CheckDoc below holds a document to the whole file).  One spent on a
  // piece the document leaves out anyway (text that starts with a NUL
  // byte) may fail without a loss: the document is then whole.
  FUZZ_CHECK(st.doc != nullptr || fault.Fired());
  if (st.doc == nullptr) {
    st.doc = qor_config_open(st.files.path.c_str(), 0);
    FUZZ_CHECK(st.doc != nullptr);
  }
  Model m;
  std::string bytes;
  if (ReadFile(st.files.target, bytes)) {
    m.lines = ParseFile(bytes, m.next_id);
    m.named = true;
  } else {
    m.load_error = -ENOENT;  // an empty document, and close will not write
  }
  st.m = std::move(m);
  FUZZ_TRACE("open: %zu lines, load_error %d\n", st.m.lines.size(), st.m.load_error);
  if (qorfuzz::TraceOn()) {
    for (const ModelLine &l : st.m.lines)
      FUZZ_TRACE("  %s%s\n", qorfuzz::Show(l.text, 60).c_str(), l.continues ? " (continues)" : "");
  }
  CheckDoc(st);
}

// Closes the document and checks what reached the file.
void Close(State &st, const Fault &fault) {
  std::string before;
  const bool existed = ReadFile(st.files.target, before);
  struct stat lst;
  const bool link_before = lstat(st.files.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  const std::set<std::string> entries = DirEntries();
  const bool write_back = st.m.modified && st.m.load_error == 0;
  const std::string want = write_back ? Serialize(st.m.lines) : before;

  fault.Arm();
  const int32_t rc = qor_config_close(&st.doc);
  const bool fired = fault.Fired();
  FUZZ_TRACE("close (modified %d) -> %d%s\n", st.m.modified ? 1 : 0, rc, fired ? " (allocation failed)" : "");
  FUZZ_CHECK(st.doc == nullptr);

  std::string after;
  const bool exists = ReadFile(st.files.target, after);
  if (!st.m.modified) {
    FUZZ_CHECK_EQ(rc, 0);
  } else if (st.m.load_error != 0) {
    FUZZ_CHECK_EQ(rc, st.m.load_error);  // not read whole: never written
  } else if (fired) {
    FUZZ_CHECK_EQ(rc, -ENOMEM);
  } else {
    FUZZ_CHECK_EQ(rc, 0);
  }
  FUZZ_CHECK(exists == existed);
  if (write_back && rc == 0) {
    FUZZ_CHECK(NoGluedLines(after, st.m.lines));
    FUZZ_CHECK(after == want);
    struct stat s;
    FUZZ_CHECK(stat(st.files.target.c_str(), &s) == 0);
    FUZZ_CHECK_EQ(s.st_mode & 07777, st.files.mode);
  } else if (exists) {
    FUZZ_CHECK(after == before);  // no update, or not saved: bytes unchanged
  }
  const bool link_after = lstat(st.files.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  FUZZ_CHECK(link_after == link_before);
  FUZZ_CHECK(DirEntries() == entries);  // no temporary file left behind
  if (!(write_back && rc == 0)) st.plain = false;
}

// After a write-back and re-open, the last plain update is found again.
void CheckPlainSurvived(State &st) {
  if (!st.plain) return;
  st.plain = false;
  const std::string &k = st.plain_key;
  const std::string want = StripLineEnds(st.plain_value);
  std::vector<char> v(st.plain_value.size() + 1, 0);
  FUZZ_CHECK_EQ(qor_config_search_str(st.doc, k.c_str(), static_cast<uint32_t>(k.size()), v.data(),
                                      static_cast<uint32_t>(v.size())),
                v.size());
  FUZZ_CHECK(want == v.data());
}

// True when a write-back and re-read keeps every line as it is, so that an
// earlier line cannot come to match a key: no line with a line feed inside,
// none longer than one piece, no pieces of a long line.
bool LinesSurviveRoundTrip(const Model &m) {
  for (const ModelLine &l : m.lines) {
    if (l.continues || l.text.size() >= kPiece) return false;
    const size_t nl = l.text.find('\n');
    if (nl != std::string::npos && nl + 1 != l.text.size()) return false;
  }
  return true;
}

void CloseAndReopen(State &st, const Fault &fault, long open_fault) {
  const bool check_plain = st.plain && st.m.modified && LinesSurviveRoundTrip(st.m);
  const bool written = st.m.modified && st.m.load_error == 0;
  Close(st, fault);
  Open(st, open_fault);
  // (Unless the re-open under a failing allocation dropped a line.)
  if (check_plain && written && st.plain && st.m.load_error == 0) CheckPlainSurvived(st);
  st.plain = false;
}

void Update(State &st, Reader &in, const Fault &fault) {
  const std::string k = in.Str();
  const std::string v = in.Str();
  const uint8_t kz = in.U8();
  const uint8_t vz = in.U8();
  InBuf kb(k, kz), vb(v, vz);
  fault.Arm();
  const int32_t rc = qor_config_update_str(st.doc, kb.ptr, kb.size, vb.ptr, vb.size);
  const bool fired = fault.Fired();
  FUZZ_TRACE("update %s (size %u) = %s (size %u) -> %d%s\n", qorfuzz::Show(k).c_str(), kb.size,
             qorfuzz::Show(v).c_str(), vb.size, rc, fired ? " (allocation failed)" : "");
  if (!kb.valid || !vb.valid || fired || !KeyValueStorable(k, v)) {
    FUZZ_CHECK_EQ(rc, -EINVAL);  // and the document is as it was
    return;
  }
  FUZZ_CHECK_EQ(rc, 0);
  Model &m = st.m;
  const std::string text = (k + "=" + v).substr(0, kUpdateText);
  const int at = m.Find(k);
  if (at >= 0) {
    m.lines[static_cast<size_t>(at)].text = text;  // in place: the cursor stays on it
    m.lines[static_cast<size_t>(at)].continues = false;
    if (at > 0) m.lines[static_cast<size_t>(at) - 1].continues = false;  // it stands alone now
  } else {
    m.Append(text);
  }
  m.modified = true;
  // The updated key is found at once with its value.
  const bool plain = !k.empty() && k.find('=') == std::string::npos && k.find('\n') == std::string::npos &&
                     k[0] != '#' && v.find('\n') == std::string::npos && k.size() + 1 + v.size() < kPiece;
  st.plain = plain;
  if (plain) {
    st.plain_key = k;
    st.plain_value = v;
    std::vector<char> out(v.size() + 1, 0);
    FUZZ_CHECK_EQ(qor_config_search_str(st.doc, k.c_str(), static_cast<uint32_t>(k.size()), out.data(),
                                        static_cast<uint32_t>(out.size())),
                  out.size());
    FUZZ_CHECK(StripLineEnds(v) == out.data());
  }
}

void Add(State &st, Reader &in, const Fault &fault) {
  const std::string k = in.Str();
  const std::string v = in.Str();
  const uint8_t kz = in.U8();
  const uint8_t vz = in.U8();
  InBuf kb(k, kz), vb(v, vz);
  fault.Arm();
  const int32_t rc = qor_config_add_str(st.doc, kb.ptr, kb.size, vb.ptr, vb.size);
  const bool fired = fault.Fired();
  FUZZ_TRACE("add %s (size %u) = %s (size %u) -> %d%s\n", qorfuzz::Show(k).c_str(), kb.size, qorfuzz::Show(v).c_str(),
             vb.size, rc, fired ? " (allocation failed)" : "");
  if (!kb.valid || !vb.valid || fired || !KeyValueStorable(k, v)) {
    FUZZ_CHECK_EQ(rc, -EINVAL);
    return;
  }
  FUZZ_CHECK_EQ(rc, 0);
  st.m.Append((k + "=" + v).substr(0, kAddText));  // modified stays as it was
  st.plain = false;
}

void Delete(State &st, Reader &in) {
  const std::string k = in.Str();
  InBuf kb(k, in.U8());
  const int32_t rc = qor_config_del_str(st.doc, kb.ptr, kb.size);
  FUZZ_TRACE("del %s (size %u) -> %d\n", qorfuzz::Show(k).c_str(), kb.size, rc);
  Model &m = st.m;
  const int at = kb.valid ? m.Find(k) : -1;
  if (at < 0) {
    FUZZ_CHECK_EQ(rc, -EINVAL);
    return;
  }
  FUZZ_CHECK_EQ(rc, 0);
  const size_t i = static_cast<size_t>(at);
  // A cursor on the removed line steps back one, so the next step yields
  // the line that followed it.
  if (m.cursor == Cursor::kLine && m.cursor_id == m.lines[i].id) {
    if (i == 0) {
      m.cursor = Cursor::kEnd;
    } else {
      m.cursor_id = m.lines[i - 1].id;
    }
  }
  // The piece before ends where this one did, if it continued into it; a
  // line that did not continue never takes the mark.
  if (i > 0 && m.lines[i - 1].continues) m.lines[i - 1].continues = m.lines[i].continues;
  m.lines.erase(m.lines.begin() + at);
  st.plain = false;
}

void Search(State &st, Reader &in) {
  const std::string k = in.Str();
  const uint8_t lmode = in.U8();
  const uint8_t nbyte = in.U8();
  const uint8_t vmode = in.U8();
  const Model &m = st.m;
  const int at = m.Find(k);
  const size_t match_len = at >= 0 ? SplitOf(m.lines[static_cast<size_t>(at)].text).key_len : k.size();
  uint32_t key_length = 0;
  switch (lmode % 4) {
    case 0: key_length = static_cast<uint32_t>(match_len); break;
    case 1: key_length = static_cast<uint32_t>(k.size()); break;
    case 2: key_length = static_cast<uint32_t>(match_len + 1); break;
    case 3: key_length = 0; break;
  }
  const bool null_key = (lmode & 4) != 0;
  uint32_t value_size = nbyte;
  if (nbyte == 0xFF) value_size = 0x80000000u;  // beyond the signed result
  if (nbyte == 0xFE) value_size = 0xFFFFFFFFu;
  const size_t alloc = value_size > 0xFF ? 1 : value_size;  // a huge size lies about a 1-byte buffer
  std::unique_ptr<char[]> buf(new char[alloc]);
  bool terminated = true;
  switch (vmode % 4) {
    case 0: memset(buf.get(), 0, alloc); break;
    case 1:  // a terminated string that is not empty
      memset(buf.get(), 'Z', alloc);
      if (alloc > 0) buf[(alloc - 1) / 2] = '\0';
      terminated = alloc > 0;
      break;
    default:
      memset(buf.get(), 'Z', alloc);
      terminated = false;
      break;
  }
  if (alloc == 1 && value_size > 1) buf[0] = '\0', terminated = true;
  char *value = vmode % 4 == 3 ? nullptr : buf.get();
  std::string before(buf.get(), alloc);

  const int32_t rc = qor_config_search_str(st.doc, null_key ? nullptr : k.c_str(), key_length, value, value_size);
  FUZZ_TRACE("search %s key_length %u value_size %u -> %d %s\n", null_key ? "NULL" : qorfuzz::Show(k).c_str(),
             key_length, value_size, rc, rc > 0 ? qorfuzz::Show(value).c_str() : "");

  const bool args_ok =
      !null_key && value != nullptr && key_length != 0 && value_size != 0 && value_size <= 0x7FFFFFFFu && terminated;
  if (!args_ok || at < 0 || match_len != key_length) {
    FUZZ_CHECK_EQ(rc, -EINVAL);
    FUZZ_CHECK(std::string(buf.get(), alloc) == before);  // untouched
    return;
  }
  FUZZ_CHECK_EQ(rc, static_cast<int32_t>(value_size));
  const std::string &t = m.lines[static_cast<size_t>(at)].text;
  const Split s = SplitOf(t);
  std::string want(alloc, '\0');
  std::string val = s.has_value ? t.substr(s.key_len + 1) : std::string();
  if (val.size() > alloc - 1) val.resize(alloc - 1);
  val = StripLineEnds(val);
  memcpy(&want[0], val.data(), val.size());
  FUZZ_CHECK(std::string(buf.get(), alloc) == want);
}

// One iteration step with output buffers of `ks` and `vs` bytes.
int IterateOnce(State &st, uint8_t ks, uint8_t vs, uint8_t nulls) {
  std::unique_ptr<char[]> kbuf(new char[ks]), vbuf(new char[vs]);
  memset(kbuf.get(), 0xA5, ks);
  memset(vbuf.get(), 0xA5, vs);
  const bool null_key = (nulls & 1) != 0, null_value = (nulls & 2) != 0;
  const int32_t rc =
      qor_config_iterator_str(st.doc, null_key ? nullptr : kbuf.get(), ks, null_value ? nullptr : vbuf.get(), vs);
  FUZZ_TRACE("iterate key[%u]%s value[%u]%s -> %d\n", ks, null_key ? " NULL" : "", vs, null_value ? " NULL" : "", rc);
  Model &m = st.m;
  std::string wk(ks, '\xA5'), wv(vs, '\xA5');
  int want = 0;
  if (!m.lines.empty()) {
    size_t next = m.cursor == Cursor::kLine ? static_cast<size_t>(m.IndexOf(m.cursor_id)) + 1 : 0;
    bool visited = false;
    for (;; next++) {
      if (next == m.lines.size()) {
        m.cursor = Cursor::kEnd;
        break;
      }
      visited = true;
      m.cursor = Cursor::kLine;
      m.cursor_id = m.lines[next].id;
      if (IsEntry(m.lines[next].text)) {
        want = 1;
        break;
      }
    }
    if (visited) {
      wk.assign(ks, '\0');
      wv.assign(vs, '\0');
    }
    if (want == 1) {
      const std::string &t = m.lines[next].text;
      const Split s = SplitOf(t);
      if (ks > 0) memcpy(&wk[0], t.data(), s.key_len < ks - 1u ? s.key_len : ks - 1u);
      if (vs > 0 && s.has_value)
        memcpy(&wv[0], t.data() + s.key_len + 1, s.value_len < vs - 1u ? s.value_len : vs - 1u);
    }
  }
  FUZZ_CHECK_EQ(rc, want);
  if (!null_key) FUZZ_CHECK(std::string(kbuf.get(), ks) == wk);
  if (!null_value) FUZZ_CHECK(std::string(vbuf.get(), vs) == wv);
  if (null_key) FUZZ_CHECK(std::string(kbuf.get(), ks) == std::string(ks, '\xA5'));
  if (null_value) FUZZ_CHECK(std::string(vbuf.get(), vs) == std::string(vs, '\xA5'));
  return rc;
}

// The calls that take no document, or a NULL one.
void NullDocument() {
  FUZZ_CHECK(qor_config_open(nullptr, 0) == nullptr);
  FUZZ_CHECK(qor_config_open("", 0) == nullptr);
  FUZZ_CHECK_EQ(qor_config_close(nullptr), -EINVAL);
  qor_config *none = nullptr;
  FUZZ_CHECK_EQ(qor_config_close(&none), -EINVAL);
  FUZZ_CHECK(none == nullptr);
  char k[4] = "abc", v[4] = {0, 'x', 'y', 'z'};
  FUZZ_CHECK_EQ(qor_config_search_str(nullptr, "k", 1, v, 4), -EINVAL);
  FUZZ_CHECK_EQ(qor_config_update_str(nullptr, "k", 2, "v", 2), -EINVAL);
  FUZZ_CHECK_EQ(qor_config_add_str(nullptr, "k", 2, "v", 2), -EINVAL);
  FUZZ_CHECK_EQ(qor_config_del_str(nullptr, "k", 2), -EINVAL);
  FUZZ_CHECK_EQ(qor_config_iterator_str(nullptr, k, 4, v, 4), 0);
  FUZZ_CHECK(memcmp(k, "abc", 4) == 0 && memcmp(v, "\0xyz", 4) == 0);
}

// The scratch file's name padded with "./" (and one extra '/') to exactly
// `len` characters; every such name is the same file.
std::string PaddedName(size_t len) {
  const std::string dir = gDir + "/";
  const std::string leaf = "cfg";
  FUZZ_CHECK(dir.size() + leaf.size() + 1 <= len);
  size_t pad = len - dir.size() - leaf.size();
  std::string name = dir;
  if (pad % 2 != 0) {
    name += '/';
    pad--;
  }
  for (size_t i = 0; i < pad / 2; i++) name += "./";
  name += leaf;
  FUZZ_CHECK(name.size() == len);
  return name;
}

void Setup(State &st, const std::string &bytes, uint8_t options) {
  static const mode_t kModes[] = {0600, 0640, 0644, 0666};
  Files &f = st.files;
  f.path = (options & 0x40) != 0 ? PaddedName(QOR_CONFIG_NAME_MAX) : gDir + "/cfg";
  f.link = (options & 4) != 0;
  f.target = f.link ? gDir + "/cfg.target" : gDir + "/cfg";
  f.mode = kModes[options & 3];
  if ((options & 8) == 0) WriteFile(f.target, bytes, f.mode);
  if (f.link) FUZZ_CHECK(symlink("cfg.target", f.path.c_str()) == 0);
  if ((options & 0x80) != 0) {
    // A name the document could not hold whole is refused outright, so that
    // close can only ever write to the file that open read.
    FUZZ_CHECK(qor_config_open(PaddedName(QOR_CONFIG_NAME_MAX + 1).c_str(), 0) == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qorfuzz::SilenceStdout();
  qorfuzz::InitTrace();
  gDir = qorfuzz::MakeScratchDir("config");
  atexit([] {
    RemoveAll();
    rmdir(gDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  std::string file = input, script;
  const size_t mlen = sizeof(kMarker) - 1;
  if (input.compare(0, mlen, kMarker) == 0) {
    file.clear();
    script = input.substr(mlen);
  } else {
    const size_t at = input.find(std::string("\n") + kMarker);
    if (at != std::string::npos) {
      file = input.substr(0, at + 1);
      script = input.substr(at + 1 + mlen);
    }
  }
  Reader in(reinterpret_cast<const uint8_t *>(script.data()), script.size());
  State st;
  RemoveAll();
  Setup(st, file, in.U8());
  Open(st, 0);

  Fault fault;
  while (!in.Empty()) {
    uint8_t op = in.U8();
    static const char kOps[] = "uadsiwcofn";
    if (strchr(kOps, op) == nullptr || op == 0) op = static_cast<uint8_t>(kOps[op % (sizeof(kOps) - 1)]);
    const Fault now = fault;
    fault.at = 0;
    switch (op) {
      case 'u': Update(st, in, now); break;
      case 'a': Add(st, in, now); break;
      case 'd': Delete(st, in); break;
      case 's': Search(st, in); break;
      case 'i': {
        const uint8_t ks = in.U8(), vs = in.U8();
        IterateOnce(st, ks, vs, in.U8());
        break;
      }
      case 'w': {
        const uint8_t ks = in.U8(), vs = in.U8();
        for (size_t n = 0; n <= st.m.lines.size() + 1 && IterateOnce(st, ks, vs, 0) == 1; n++) {
        }
        break;
      }
      case 'c': CloseAndReopen(st, now, 0); break;
      case 'o': CloseAndReopen(st, now, in.U8() % 8 + 1); break;
      case 'f':
        fault.at = in.U8() % 8 + 1;
        FUZZ_TRACE("fail allocation %ld of the next operation\n", fault.at);
        break;
      case 'n': NullDocument(); break;
    }
    CheckDoc(st);
  }
  // The last write-back, then a round that only reads: the bytes must stay.
  CloseAndReopen(st, Fault{}, 0);
  std::string before, after;
  const bool existed = ReadFile(st.files.target, before);
  FUZZ_CHECK_EQ(qor_config_close(&st.doc), 0);
  FUZZ_CHECK(ReadFile(st.files.target, after) == existed);
  FUZZ_CHECK(after == before);
  RemoveAll();
  return 0;
}
