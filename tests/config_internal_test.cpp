// SPDX-License-Identifier: MIT
// The configuration line model from the inside: how a line splits, the key
// tests, the search, line removal, the reading of long lines and the dump.
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "support/capture.h"
#include "support/files.h"

using namespace qor;
using qortest::CaptureStdout;
using qortest::ErrorLine;
using qortest::MaskSourceLines;
using qortest::ReadFile;
using qortest::TempDir;
using qortest::WriteFile;

namespace {

// A document holding `lines`, built with the module's own append.
struct Doc {
  // This member initializer runs before the constructor body, so the document already exists,
  // still empty, when the first line is appended.
  qor_config *c = qor_config_alloc_and_init(0);
  explicit Doc(const std::vector<std::string> &lines) {
    // gtest's fatal assertions return from the function and can't be used in a constructor, so a
    // refused line is only recorded, with its text as the message, and the rest are still
    // appended.
    for (const std::string &l : lines) EXPECT_EQ(qor_config_add_line(c, l.c_str()), 0) << l;
  }
  ~Doc() {
    // The null test matters because qor_config_free refuses a null handle with -EINVAL and prints
    // a message, which would turn up in the test's output.
    if (c != nullptr) qor_config_free(&c);
  }
  std::vector<qor_config_line *> Walk() const {
    std::vector<qor_config_line *> out;
    // The list is circular and c->lines is its bare head, not a record, so the walk starts at its
    // next node and ends on coming back to it. An empty document gives an empty vector. The
    // pointers are borrowed: they hold only until the line is deleted or the Doc goes.
    for (list_head *p = c->lines.next; p != &c->lines; p = p->next) out.push_back(ConfigLineOf(p));
    return out;
  }
};

}  // namespace

TEST(ConfigLine, SplitTable) {
  struct Case {
    const char *text;
    int32_t key_len;
    const char *value;  // null: the line has no value
    int entry;          // qor_config_key_is_valid
    bool finds_name;    // a search for "name" matches this line
  } cases[] = {
      {"name=value\n", 4, "value\n", 1, true},
      {"name = value\n", 5, " value\n", 1, true},   // blanks belong to key and value
      {"  name=value\n", 6, "value\n", 1, false},   // leading blanks count
      {"#name=value\n", 12, nullptr, 0, false},     // comment: no split
      {"  #name=value\n", 7, "value\n", 1, false},  // not a comment: an entry
      {"name\n", 5, nullptr, 1, true},               // bare line: all key
      {"name=\n", 4, "\n", 1, true},
      {"name=", 4, nullptr, 1, true},                // '=' last: no value
      {"=value\n", 0, "value\n", 1, false},          // empty key never matches
      {"a=b=c\n", 1, "b=c\n", 1, false},             // split at the first '='
      {"name=v\r\n", 4, "v\r\n", 1, true},
      {"\n", 1, nullptr, 0, false},
      {" \t \n", 4, nullptr, 0, false},
      {"Name=x\n", 4, "x\n", 1, false},              // case matters
  };
  // Each case gets a document of its own, so a search can only return this line or null.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Doc d({c.text});
    ASSERT_EQ(d.c->line_count, 1);
    qor_config_line *l = d.Walk()[0];
    EXPECT_STREQ(l->text, c.text);
    EXPECT_EQ(l->text_len, static_cast<int32_t>(strlen(c.text)));
    // The key is a pointer into the line's own text, not a copy, so only key_len marks its end.
    EXPECT_EQ(l->key, l->text);
    EXPECT_EQ(l->key_len, c.key_len);
    if (c.value == nullptr) {
      // The sum of lengths is checked only in the other branch: "name=" has 5 characters but a key
      // of 4 and no value, so its '=' is counted by neither side.
      EXPECT_EQ(l->value, nullptr);
      EXPECT_EQ(l->value_len, 0);
    } else {
      // The value starts just past the '='. For "name = value\n" the key takes 5 characters, the
      // '=' one and the value 7, which makes up the text's 13.
      EXPECT_EQ(l->value, l->text + l->key_len + 1);
      EXPECT_EQ(std::string(l->value, static_cast<size_t>(l->value_len)), c.value);
      EXPECT_EQ(l->key_len + 1 + l->value_len, l->text_len);
    }
    EXPECT_EQ(qor_config_key_is_valid(l->text), c.entry);
    // Being an entry and being found are separate questions: "  name=value\n" is an entry, yet its
    // leading blanks keep a search for "name" from matching it.
    EXPECT_EQ(qor_config_search_line(d.c, "name") == l, c.finds_name);
  }
}

TEST(ConfigLine, KeyEqualsIgnoresTrailingWhiteSpaceOnly) {
  struct Case {
    const char *a;
    const char *b;
    bool match;
  } cases[] = {
      {"name", "name", true},     {"name ", "name", true},   {"name", "name\t\r\n", true},
      {" name", "name", false},   {"Name", "name", false},   {"nam", "name", false},
      {"   ", "   ", true},       {"   ", "  ", false},      {"  ", "", false},
      {"", "", false},            {"a b ", "a b", true},     {"a  b", "a b", false},
  };
  for (const Case &c : cases) {
    // Zero means equal, as with strcmp. A key of nothing but blanks is not trimmed away: three
    // blanks equal three blanks but not two, and an empty key does not even equal itself.
    EXPECT_EQ(qor_config_key_equals(c.a, strlen(c.a), c.b, strlen(c.b)) == 0, c.match)
        << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  EXPECT_NE(qor_config_key_equals(nullptr, 3, "abc", 3), 0);
  EXPECT_NE(qor_config_key_equals("abc", 3, nullptr, 3), 0);
  // Only the given lengths count: the rest of the buffers is not looked at.
  EXPECT_EQ(qor_config_key_equals("abcX", 3, "abcY", 3), 0);
}

TEST(ConfigLine, LongKeysCompareWhole) {
  std::string k(2000, 'k');
  std::string other = k;
  // The difference sits at index 1500, past the first 1023 characters, so a comparison that
  // stopped there would wrongly call the two keys equal.
  other[1500] = 'x';
  std::string prefix = k.substr(0, 1023);
  EXPECT_EQ(qor_config_key_equals(k.data(), k.size(), k.data(), k.size()), 0);
  // The three trailing characters are trimmed off, 2003 back to 2000. The temporary string lives
  // until the end of the full expression, so the pointer from data() stays good during the call.
  EXPECT_EQ(qor_config_key_equals((k + "  \n").data(), k.size() + 3, k.data(), k.size()), 0);
  EXPECT_NE(qor_config_key_equals(k.data(), k.size(), other.data(), other.size()), 0);
  // Both orders are tried, since a comparison over the shorter length alone would accept a prefix
  // from one side or the other.
  EXPECT_NE(qor_config_key_equals(k.data(), k.size(), prefix.data(), prefix.size()), 0);
  EXPECT_NE(qor_config_key_equals(prefix.data(), prefix.size(), k.data(), k.size()), 0);

  // The shortest key comes first on purpose: a search that cut its key to 1023 characters would
  // stop at w[0] for all three. Appending does not cut the text, so the 2000-character keys are
  // stored whole.
  Doc d({prefix + "=short\n", k + "=long\n", other + "=other\n"});
  std::vector<qor_config_line *> w = d.Walk();
  EXPECT_EQ(qor_config_search_line(d.c, k.c_str()), w[1]);
  EXPECT_EQ(qor_config_search_line(d.c, other.c_str()), w[2]);
  EXPECT_EQ(qor_config_search_line(d.c, prefix.c_str()), w[0]);
}

TEST(ConfigLine, SearchTakesTheFirstMatchOverEveryLine) {
  Doc d({"#x\n", "name\n", "port=1\n", "port = 2\n", "\n"});
  std::vector<qor_config_line *> w = d.Walk();
  EXPECT_EQ(qor_config_search_line(d.c, "#x"), w[0]);   // comments take part, whole
  EXPECT_EQ(qor_config_search_line(d.c, "name"), w[1]); // bare line, its line feed ignored
  EXPECT_EQ(qor_config_search_line(d.c, "port"), w[2]);
  EXPECT_EQ(qor_config_search_line(d.c, "missing"), nullptr);
  EXPECT_EQ(qor_config_search_line(d.c, " "), nullptr);  // blank key vs blank line: lengths differ
}

TEST(ConfigLine, DeleteUnlinksCountsAndClearsThePointer) {
  Doc d({"a=1\n", "b=2\n", "c=3\n"});
  // The deletion gets the address of this local variable and nulls just that. Other copies of the
  // pointer would be left dangling, which is why the list is walked afresh below.
  qor_config_line *b = d.Walk()[1];
  EXPECT_EQ(qor_config_del_line(d.c, &b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(d.c->line_count, 2);
  std::vector<qor_config_line *> w = d.Walk();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_STREQ(w[0]->text, "a=1\n");
  EXPECT_STREQ(w[1]->text, "c=3\n");
  // A deletion alone does not mark the document as modified, and close writes back only a modified
  // one.
  EXPECT_EQ(d.c->modified, 0);
}

TEST(ConfigLine, ReparseReplacesTheTextInPlace) {
  Doc d({"a=1\n", "#c\n", "b=2\n"});
  qor_config_line *first = d.Walk()[0];
  // The mark is set by hand because appended lines do not carry it. Parsing a new text must clear
  // it, or the line would still count as a piece that runs on into the next.
  first->continues = 1;
  ASSERT_EQ(qor_config_line_init(first, "#now a comment"), 0);
  // The record keeps its address and its place in the list, so pointers held elsewhere stay good.
  // Nothing is linked in, hence the unchanged count of 3 below.
  EXPECT_EQ(d.Walk()[0], first);
  EXPECT_EQ(first->key_len, 14);
  EXPECT_EQ(first->value, nullptr);
  EXPECT_EQ(first->continues, 0);
  EXPECT_EQ(d.c->line_count, 3);
}

TEST(ConfigLine, FailureMessagesCascade) {
  Doc d({});
  int32_t rc = 0;
  std::string out = MaskSourceLines(CaptureStdout([&] { rc = qor_config_add_line(d.c, ""); }));
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_EQ(d.c->line_count, 0);
  // Each layer reports the failure as it passes, innermost first: the parser refuses the empty
  // text, then the allocator and the append add their own lines. Nothing was linked, so the count
  // stays 0.
  EXPECT_EQ(out, ErrorLine("qor_config_line_init", " INVALID Parameters.\n") +
                     ErrorLine("qor_config_line_alloc_and_init", " line can't init!\n") +
                     ErrorLine("qor_config_add_line", " line \n"));

  struct Case {
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {[] { EXPECT_EQ(qor_config_add_line(nullptr, "a=1"), -EINVAL); }, ErrorLine("qor_config_add_line", " config \n")},
      {[] { EXPECT_EQ(qor_config_del_line(nullptr, nullptr), -EINVAL); },
       ErrorLine("qor_config_del_line", " config \n")},
      {[&] { EXPECT_EQ(qor_config_del_line(d.c, nullptr), -EINVAL); },
       ErrorLine("qor_config_line_free", " INVALID Parameters.\n")},
      {[] { EXPECT_EQ(qor_config_line_free(nullptr), -EINVAL); },
       ErrorLine("qor_config_line_free", " INVALID Parameters.\n")},
      {[] { EXPECT_EQ(qor_config_line_alloc_and_init(nullptr), nullptr); },
       ErrorLine("qor_config_line_init", " INVALID Parameters.\n") +
           ErrorLine("qor_config_line_alloc_and_init", " line can't init!\n")},
      {[] { EXPECT_EQ(qor_config_search_line(nullptr, "a"), nullptr); }, ErrorLine("qor_config_search_line", " config line!\n")},
      {[&] { EXPECT_EQ(qor_config_search_line(d.c, ""), nullptr); }, ErrorLine("qor_config_search_line", " config line!\n")},
      {[&] { EXPECT_EQ(qor_config_search_line(d.c, nullptr), nullptr); },
       ErrorLine("qor_config_search_line", " config line!\n")},
      {[] { EXPECT_EQ(qor_config_free(nullptr), -EINVAL); }, ErrorLine("qor_config_free", " free failed!\n")},
      {[] {
         // A valid address holding a null handle is a different case from a null address, but
         // gives the same code and message.
         qor_config *none = nullptr;
         EXPECT_EQ(qor_config_free(&none), -EINVAL);
       },
       ErrorLine("qor_config_free", " free failed!\n")},
      {[] { EXPECT_EQ(qor_config_update_line(nullptr, "a", "b"), -EINVAL); },
       ErrorLine("qor_config_update_line", " config line\n")},
      {[&] { EXPECT_EQ(qor_config_update_line(d.c, nullptr, "b"), -EINVAL); },
       ErrorLine("qor_config_update_line", " config line\n")},
      {[] { EXPECT_EQ(qor_config_iterator(nullptr, nullptr, 0, nullptr, 0), nullptr); },
       ErrorLine("qor_config_iterator", " show config failed!\n")},
      {[] { qor_config_show(nullptr); }, ErrorLine("qor_config_show", " show config failed!\n")},
  };
  // The whole output is compared, so a missing message fails as well as an extra one. The return
  // values are checked inside the calls.
  for (const Case &c : cases) EXPECT_EQ(MaskSourceLines(CaptureStdout(c.call)), c.expected);
  EXPECT_EQ(d.c->line_count, 0);
}

TEST(ConfigLine, UpdateLineReplacesTheFirstMatchOrAppends) {
  Doc d({"a=1\n", "b=2\n", "a=3\n"});
  std::vector<qor_config_line *> before = d.Walk();
  EXPECT_EQ(qor_config_update_line(d.c, "a", "9"), 0);
  EXPECT_EQ(d.c->modified, 1);
  std::vector<qor_config_line *> w = d.Walk();
  // Comparing the pointers shows that the update reused the record; a delete followed by an append
  // would have moved it to the end.
  EXPECT_EQ(w, before);  // the same record, in its place
  // The new text is just key, '=' and value: the old line feed is not carried over, and write-back
  // supplies one.
  EXPECT_STREQ(w[0]->text, "a=9");
  EXPECT_STREQ(w[2]->text, "a=3\n");
  EXPECT_EQ(qor_config_update_line(d.c, "c", "x"), 0);
  EXPECT_EQ(d.c->line_count, 4);
  EXPECT_STREQ(d.Walk()[3]->text, "c=x");
  // The new text is cut to 1023 characters.
  std::string big(2000, 'v');
  // "b=" and 2000 characters would make 2002; the cut leaves 1021 of the value, and the call still
  // returns 0.
  EXPECT_EQ(qor_config_update_line(d.c, "b", big.c_str()), 0);
  EXPECT_EQ(d.Walk()[1]->text_len, 1023);
}

TEST(ConfigLine, ShowDumpsKeysAndValuesBare) {
  Doc d({"a=1\n", "#c\n", "name= v \n", "=x"});
  std::string out = CaptureStdout([&] { qor_config_show(d.c); });
  // The dump adds one line feed after the key and one after the value, on top of those in the
  // text. So "a=1\n" ends in a blank line, "#c\n" has its blank line after the key, and "=x" has
  // none.
  EXPECT_EQ(out,
            "key:a\nvalue:1\n\n"
            "key:#c\n\nvalue:\n"
            "key:name\nvalue: v \n\n"
            "key:\nvalue:x\n");
}

TEST(ConfigRead, LongPhysicalLinesAreCutIntoPiecesThatContinue) {
  std::string l1500(1500, 'x');
  std::string l1023(1023, 'y');
  std::string l2500 = "k=" + std::string(2498, 'z');
  std::string content = "a=1\n" + l1500 + "\n" + l1023 + "\n" + l2500 + "\nlast";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.File("long.conf");
  WriteFile(path, content);
  qor_config *c = qor_config_open(path.c_str(), 0);
  ASSERT_NE(c, nullptr);
  // The lengths count the line feed: 1501 is 1023 + 478, 1024 is 1023 + 1, and 2501 is 1023 + 1023
  // + 455. Every piece but the last of its physical line carries the mark.
  struct Piece {
    int32_t len;
    int32_t continues;
  } expected[] = {{4, 0}, {1023, 1}, {478, 0}, {1023, 1}, {1, 0}, {1023, 1}, {1023, 1}, {455, 0}, {4, 0}};
  std::vector<qor_config_line *> w;
  for (list_head *p = c->lines.next; p != &c->lines; p = p->next) w.push_back(ConfigLineOf(p));
  // This must be fatal, because the loop below indexes both sequences by the same counter.
  ASSERT_EQ(w.size(), sizeof(expected) / sizeof(expected[0]));
  EXPECT_EQ(c->line_count, static_cast<int32_t>(w.size()));
  for (size_t i = 0; i < w.size(); i++) {
    EXPECT_EQ(w[i]->text_len, expected[i].len) << i;
    EXPECT_EQ(w[i]->continues, expected[i].continues) << i;
  }
  EXPECT_STREQ(w[4]->text, "\n");  // a 1023-character line leaves its line feed alone
  EXPECT_EQ(c->load_error, 0);
  qor_config_free(&c);

  // A file that ends exactly at a cut continues nothing.
  std::string exact = dir.File("exact.conf");
  WriteFile(exact, l1023);
  c = qor_config_open(exact.c_str(), 0);
  ASSERT_EQ(c->line_count, 1);
  EXPECT_EQ(ConfigLineOf(c->lines.next)->continues, 0);
  qor_config_free(&c);
}

TEST(ConfigRead, NulEndsALineAndAPieceStartingWithNulIsDropped) {
  static const char raw[] = "a=1\0junk\n\0dropped\nb=2\n";
  // The length is passed explicitly because the bytes contain NULs, at which a plain C string
  // would end; the 1 taken off is the literal's own terminator.
  std::string content(raw, sizeof(raw) - 1);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.File("nul.conf");
  WriteFile(path, content);
  qor_config *c = nullptr;
  std::string out = MaskSourceLines(CaptureStdout([&] { c = qor_config_open(path.c_str(), 0); }));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->line_count, 2);
  // The text stops at the NUL, so "junk" and the line feed after it are lost. With two records,
  // next is the first and prev the last.
  EXPECT_STREQ(ConfigLineOf(c->lines.next)->text, "a=1");
  EXPECT_STREQ(ConfigLineOf(c->lines.prev)->text, "b=2\n");
  // An empty text is refused (and says so), which is how such a line ends;
  // it does not make the document incomplete.
  EXPECT_EQ(qortest::Count(out, "INVALID Parameters."), 1);
  EXPECT_EQ(c->load_error, 0);
  qor_config_free(&c);
}

TEST(ConfigRead, RemovingOrReplacingAPieceNeverGluesLinesTogether) {
  // Pieces of one physical line: P0 P1 P2, then an ordinary line.
  std::string content = std::string(1023, 'a') + std::string(1023, 'b') + "tail\nb=2\n";
  // A piece is written without a line feed while its mark says that more follows. When P2 is
  // deleted or replaced, P1 must lose its mark or the next line would join it. When P1 is deleted,
  // P0 stays marked, since "tail" still belongs to the same physical line.
  struct Case {
    const char *what;
    // The vector is passed by reference because a deletion nulls the pointer it is given, here the
    // vector's own element.
    std::function<void(qor_config *, std::vector<qor_config_line *> &)> change;
    std::string written;
  } cases[] = {
      {"delete the last piece",
       [](qor_config *c, std::vector<qor_config_line *> &w) { qor_config_del_line(c, &w[2]); },
       std::string(1023, 'a') + std::string(1023, 'b') + "\nb=2\n"},
      {"delete a middle piece",
       [](qor_config *c, std::vector<qor_config_line *> &w) { qor_config_del_line(c, &w[1]); },
       std::string(1023, 'a') + "tail\nb=2\n"},
      {"update the last piece",
       [](qor_config *c, std::vector<qor_config_line *> &w) {
         ASSERT_EQ(qor_config_search_line(c, "tail"), w[2]);
         qor_config_update_line(c, "tail", "x");
       },
       std::string(1023, 'a') + std::string(1023, 'b') + "\ntail=x\nb=2\n"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.File("pieces.conf");
    WriteFile(path, content);
    qor_config *c = qor_config_open(path.c_str(), 0);
    ASSERT_EQ(c->line_count, 4);
    std::vector<qor_config_line *> w;
    for (list_head *p = c->lines.next; p != &c->lines; p = p->next) w.push_back(ConfigLineOf(p));
    cs.change(c, w);
    // Needed for the two deletions, which do not mark the document themselves; without it close
    // would leave the file as it was.
    c->modified = 1;
    ASSERT_EQ(qor_config_close(&c), 0);
    EXPECT_EQ(ReadFile(path), cs.written);
  }
}

// --- write-back: durability and the temporary file ---------------------------

namespace {

int gSyncs[2];  // fsync calls of the write-back: [0] the file, [1] its directory
int CountingSync(int fd, int is_dir) {
  // The real fsync still runs and its result is passed on, so counting does not change how the
  // write-back behaves.
  gSyncs[is_dir != 0 ? 1 : 0]++;
  return fsync(fd);
}

struct stat gCreated;  // the temporary file as it was created
void SeeCreated(int fd) { ASSERT_EQ(fstat(fd, &gCreated), 0); }

// Opens `path`, sets a=9 and closes, with the hooks installed.
int32_t UpdateWithHooks(const std::string &path, bool named_temp = false) {
  gSyncs[0] = gSyncs[1] = 0;
  // A zeroed mode is not that of a regular file, which lets a test tell that the creation hook
  // never ran.
  memset(&gCreated, 0, sizeof(gCreated));
  gConfigHooks.sync = CountingSync;
  gConfigHooks.temp_created = SeeCreated;
  gConfigHooks.named_temp = named_temp ? 1 : 0;
  qor_config *c = qor_config_open(path.c_str(), 0);
  // A failed open needs no check of its own: update and close both refuse a null document with
  // -EINVAL.
  EXPECT_EQ(qor_config_update_line(c, "a", "9"), 0);
  int32_t rc = qor_config_close(&c);
  // The hooks are global, so they are put back before returning or later tests would run with
  // them. Keep early returns out of the lines between.
  gConfigHooks = ConfigHooks{};
  return rc;
}

}  // namespace

TEST(ConfigWriteBack, SyncsTheFileAndAfterARenameItsDirectory) {
  struct Case {
    const char *what;
    bool hard_link;  // a second name: written in place, no rename to sync
    int file_syncs, dir_syncs;
  } cases[] = {{"replaced by rename", false, 1, 1}, {"written in place", true, 1, 0}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.File("app.conf");
    WriteFile(path, "a=1000\nb=2\n");  // the update shortens it
    std::string other = path + ".link";
    if (cs.hard_link) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    }
    EXPECT_EQ(UpdateWithHooks(path), 0);
    EXPECT_EQ(ReadFile(path), "a=9\nb=2\n");
    EXPECT_EQ(gSyncs[0], cs.file_syncs);
    EXPECT_EQ(gSyncs[1], cs.dir_syncs);
  }
}

// Under umask 0 a file created 0666 would be open to everyone until its
// bits were set: the temporary file is private from its first moment, the
// anonymous one and the named one (file systems without O_TMPFILE), and
// neither is left behind.
TEST(ConfigWriteBack, TemporaryFileIsPrivateFromItsCreation) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "anonymous temporary file");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.File("app.conf");
    WriteFile(path, "a=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    mode_t saved = umask(0);
    int32_t rc = UpdateWithHooks(path, named);
    // The umask belongs to the whole process, so it is restored before the first assertion that
    // could leave the test early.
    umask(saved);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(S_ISREG(gCreated.st_mode)) << "no temporary file was made";
    EXPECT_EQ(gCreated.st_mode & 0777, 0600u);
    // An anonymous file has no directory entry and so a link count of 0 at creation; a named one
    // starts with 1.
    EXPECT_EQ(gCreated.st_nlink, named ? 1u : 0u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The old file still exists while the new one is being made, so their inode numbers can't
    // coincide.
    EXPECT_NE(st.st_ino, before.st_ino);  // replaced by rename
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(path), "a=9\n");
    // With the configuration itself removed, whatever the listing still shows was left by the
    // write-back.
    EXPECT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(qortest::ListDir(dir.path()), std::vector<std::string>()) << "something was left in the directory";
  }
}

namespace {

constexpr int kSkip = 77;  // a child's exit code: the set-up is not permitted here

// Runs `fn` in a forked child; its exit code, or -1 when it died.
int InChild(const std::function<int()> &fn) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills the file system of `path` by writing to it until no byte fits.
bool FillUp(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char kBlock[4096] = {};
  while (write(fd, kBlock, sizeof(kBlock)) > 0) {
  }
  const bool full = errno == ENOSPC;
  while (write(fd, kBlock, 1) > 0) {
  }
  close(fd);
  return full;
}

// Grows the document of `path` by about 32 KiB and closes it.
int32_t GrowAndClose(const std::string &path) {
  qor_config *c = qor_config_open(path.c_str(), 0);
  const std::string value(4000, 'v');
  for (int i = 0; i < 8; i++) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(qor_config_add_str(c, key.c_str(), 3, value.c_str(), 4001), 0);
  }
  EXPECT_EQ(qor_config_update_line(c, "a", "9"), 0);
  return qor_config_close(&c);
}

// In a child, in a 64 KiB tmpfs of its own: a document that grows by 32 KiB
// on a full file system cannot be saved.  The close reports it and the file
// keeps its old bytes under every name; once there is room the same close
// saves it.  The exit code names the first check that failed.
int GrowOnAFullFileSystem(const std::string &dir, bool hard_link) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return kSkip;
  }
  static const char kOld[] = "a=1\nb=2\n";
  const std::string path = dir + "/app.conf", other = dir + "/other.conf", fill = dir + "/fill";
  if (!qortest::PutFile(path, kOld) || (hard_link && link(path.c_str(), other.c_str()) != 0)) return 1;
  if (!FillUp(fill)) return 2;
  if (GrowAndClose(path) != -ENOSPC) return 3;
  struct stat st;
  if (ReadFile(path) != kOld || stat(path.c_str(), &st) != 0 || st.st_size != 8) return 4;
  if (hard_link && ReadFile(other) != kOld) return 5;
  const std::vector<std::string> names = qortest::ListDir(dir);
  if (names.size() != (hard_link ? 3u : 2u)) return 6;  // no temporary file left
  if (unlink(fill.c_str()) != 0 || GrowAndClose(path) != 0) return 7;
  std::string grown = "a=9\nb=2\n";
  for (int i = 0; i < 8; i++) grown += "k" + std::to_string(i) + "=" + std::string(4000, 'v') + "\n";
  if (ReadFile(path) != grown) return 8;
  if (hard_link && ReadFile(other) != grown) return 9;
  return 0;
}

}  // namespace

// A full disk never leaves a configuration file cut: a file replaced by
// rename keeps the old one until the new one is whole, and a file written
// in place (here for a second hard link) gets the room for its new length
// before a byte of it is overwritten, also where the file system cannot
// reserve room (written out past the end instead).
TEST(ConfigWriteBack, GrowingOnAFullFileSystemFailsWithTheFileUntouched) {
  struct Case {
    const char *what;
    bool hard_link;
    int no_reserve;
  } cases[] = {{"replaced by rename", false, 0},
               {"written in place", true, 0},
               {"written in place, no reservation by the file system", true, 1}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    gConfigHooks.no_reserve = cs.no_reserve;
    const int rc = InChild([&] { return GrowOnAFullFileSystem(dir.path(), cs.hard_link); });
    gConfigHooks = ConfigHooks{};
    if (rc == kSkip) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(rc, 0) << "check " << rc << " failed";
  }
}

// Where the file system cannot reserve room, the in-place write-back grows
// the file with zeros first.  When that fails part way (here the file size
// limit, in a child, stops it), the zeros already written are cut off
// again: the file keeps its old bytes and its old size.  With room, the
// zeros are overwritten and cut, and the file holds the new text alone.
TEST(ConfigWriteBack, ZeroFilledGrowthThatFailsLeavesTheOldSize) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File("app.conf"), other = dir.File("other.conf");
  static const char kOld[] = "a=1\nb=2\n";
  ASSERT_TRUE(qortest::PutFile(path, kOld));
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);  // in place: a second name
  gConfigHooks.no_reserve = 1;
  const int rc = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return kSkip;
    return -GrowAndClose(path);
  });
  EXPECT_EQ(rc, EFBIG);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(ReadFile(other), kOld);
  EXPECT_EQ(GrowAndClose(path), 0);
  gConfigHooks = ConfigHooks{};
  std::string grown = "a=9\nb=2\n";
  for (int i = 0; i < 8; i++) grown += "k" + std::to_string(i) + "=" + std::string(4000, 'v') + "\n";
  EXPECT_EQ(ReadFile(other), grown);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(grown.size()));
}

namespace {

// Swaps, once, a file with a second name in under gSwapPath when the
// write-back has made its temporary file; its inode goes to gSwappedIno.
std::string gSwapPath;
ino_t gSwappedIno;
void SwapInALinkedFile(int) {
  if (gSwapPath.empty()) return;
  const std::string fresh = gSwapPath + ".new";
  WriteFile(fresh, "x=1\n");
  ASSERT_EQ(link(fresh.c_str(), (gSwapPath + ".link").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  gSwappedIno = st.st_ino;
  ASSERT_EQ(rename(fresh.c_str(), gSwapPath.c_str()), 0);
  gSwapPath.clear();
}

}  // namespace

// A file that another program puts at the name while the write-back runs
// (after the temporary file was made, before the rename) is the file at the
// name from then on: the text goes into it, in place as it has a second
// name.  Renaming the temporary file, made for the file it replaced, over
// it would cut its link and give it another's owner and mode.
TEST(ConfigWriteBack, AFileSwappedInDuringTheWriteBackIsWrittenNotReplaced) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File("app.conf");
  WriteFile(path, "a=1\n");
  qor_config *c = qor_config_open(path.c_str(), 0);
  EXPECT_EQ(qor_config_update_line(c, "a", "9"), 0);
  gSwapPath = path;
  gConfigHooks.temp_created = SwapInALinkedFile;
  EXPECT_EQ(qor_config_close(&c), 0);
  gConfigHooks = ConfigHooks{};
  EXPECT_TRUE(gSwapPath.empty()) << "no temporary file was made";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, gSwappedIno);
  EXPECT_EQ(ReadFile(path), "a=9\n");
  EXPECT_EQ(ReadFile(path + ".link"), "a=9\n");
  EXPECT_EQ(qortest::ListDir(dir.path()), std::vector<std::string>({"app.conf", "app.conf.link"}));
}

namespace {

// What a helper that another thread starts (fork and exec) while the
// write-back syncs the file finds open of its parent's files: the targets
// of its descriptors, one a line.
std::string gHelperSaw;
int SyncWhileAHelperStarts(int fd, int is_dir) {
  if (is_dir == 0) {
    gHelperSaw.clear();
    if (FILE *p = popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) gHelperSaw.append(buf, n);
      pclose(p);
    }
  }
  return fsync(fd);
}

}  // namespace

// A program started meanwhile (fork and exec, as another thread of the
// application may do at any time) inherits no descriptor of the file
// being written, neither of the temporary file nor of the file itself.
TEST(ConfigWriteBack, AProgramStartedDuringTheWriteBackGetsNoDescriptorOfIt) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "written in place" : "replaced by rename");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.File("app.conf");
    WriteFile(path, "a=1\n");
    if (hard_link) {
      ASSERT_EQ(link(path.c_str(), (path + ".link").c_str()), 0);
    }
    gConfigHooks.sync = SyncWhileAHelperStarts;
    qor_config *c = qor_config_open(path.c_str(), 0);
    EXPECT_EQ(qor_config_update_line(c, "a", "9"), 0);
    EXPECT_EQ(qor_config_close(&c), 0);
    gConfigHooks = ConfigHooks{};
    EXPECT_NE(gHelperSaw.find("pipe:"), std::string::npos) << "the helper did not list its descriptors: " << gHelperSaw;
    EXPECT_EQ(gHelperSaw.find(dir.path()), std::string::npos) << gHelperSaw;
    EXPECT_EQ(ReadFile(path), "a=9\n");
  }
}

namespace {

// The entries of `c` as copied out, key and value untrimmed.
std::vector<std::pair<std::string, std::string>> Entries(qor_config *c) {
  std::vector<std::pair<std::string, std::string>> out;
  char k[4096], v[4096];
  while (qor_config_iterator(c, k, sizeof(k), v, sizeof(v)) != nullptr) out.emplace_back(k, v);
  return out;
}

}  // namespace

// The calls that make a line "key=value" out of a caller's key and value
// (outside input, such as a name from a form) must not let it add or split
// lines: a line feed inside the text would start a line of its own when the
// file is read again, a key holding '=' is read back as another key, and a
// key opening with '#' (after blanks) as a comment.
// They are refused, the document left as it was.  A line feed that ends the
// value is the line's own end (iteration gives values out with it) and a
// carriage return on its own ends no line: both stay accepted.  The _str
// calls print nothing on bad arguments; the update of a line prints its
// argument message.
TEST(ConfigWrite, KeysAndValuesThatWouldAddOrSplitLinesAreRefused) {
  static const char kFile[] = "a=1\nb=2\n";
  const std::vector<std::pair<std::string, std::string>> old_entries = {{"a", "1\n"}, {"b", "2\n"}};
  struct Row {
    const char *what;
    const char *key;
    const char *value;
    bool accepted;
    // For an accepted row: the file after an update, after an add, and what
    // a lookup of "a" gives after the update.
    const char *updated, *added, *found;
  } rows[] = {
      {"line feed in the value", "a", "1\nadmin=1", false, "", "", ""},
      {"line feed in the key", "x\nadmin", "1", false, "", "", ""},
      {"line feed closing the key", "b\n", "3", false, "", "", ""},
      {"'=' in the key", "admin=1", "", false, "", "", ""},
      // Read back as a comment: no lookup finds it, every update adds one.
      {"'#' opening the key", "#admin", "1", false, "", "", ""},
      {"blanks, then '#' opening the key", " \t#admin", "1", false, "", "", ""},
      {"carriage return alone in the value", "a", "1\r2", true, "a=1\r2\nb=2\n", "a=1\nb=2\na=1\r2\n", "1\r2"},
      {"line feed ending the value", "a", "1\r\n", true, "a=1\r\nb=2\n", "a=1\nb=2\na=1\r\n", "1"},
  };
  struct Call {
    const char *name;
    std::function<int32_t(qor_config *, const char *, const char *)> fn;
    std::string refusal_output;
    bool adds;
  } calls[] = {
      {"qor_config_update_str",
       [](qor_config *c, const char *k, const char *v) {
         return qor_config_update_str(c, k, static_cast<uint32_t>(strlen(k) + 1), v,
                                      static_cast<uint32_t>(strlen(v) + 1));
       },
       "", false},
      {"qor_config_update_line", qor_config_update_line, ErrorLine("qor_config_update_line", " config line\n"), false},
      {"qor_config_add_str",
       [](qor_config *c, const char *k, const char *v) {
         return qor_config_add_str(c, k, static_cast<uint32_t>(strlen(k) + 1), v, static_cast<uint32_t>(strlen(v) + 1));
       },
       "", true},
  };
  for (const Call &call : calls) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(call.name) + ": " + row.what);
      TempDir dir;
      ASSERT_FALSE(dir.path().empty());
      const std::string path = dir.File("app.conf");
      WriteFile(path, kFile);
      qor_config *c = qor_config_open(path.c_str(), 0);
      ASSERT_NE(c, nullptr);
      int32_t rc = 1;
      std::string out = MaskSourceLines(CaptureStdout([&] { rc = call.fn(c, row.key, row.value); }));
      if (!row.accepted) {
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_EQ(out, call.refusal_output);
        EXPECT_EQ(c->line_count, 2);
        EXPECT_EQ(c->modified, 0);
        EXPECT_EQ(Entries(c), old_entries);
        EXPECT_EQ(qor_config_search_line(c, "admin"), nullptr);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
      }
      // Marked changed without another call, so that close writes back
      // exactly what this call left in the document.
      c->modified = 1;
      EXPECT_EQ(qor_config_close(&c), 0);
      EXPECT_EQ(ReadFile(path), !row.accepted ? kFile : call.adds ? row.added : row.updated);
      c = qor_config_open(path.c_str(), 0);
      ASSERT_NE(c, nullptr);
      if (!row.accepted) {
        EXPECT_EQ(Entries(c), old_entries);
        EXPECT_EQ(qor_config_search_line(c, "admin"), nullptr);
      } else {
        // The new text came back as one line.
        EXPECT_EQ(c->line_count, call.adds ? 3 : 2);
        char v[16] = {};
        EXPECT_EQ(qor_config_search_str(c, "a", 1, v, sizeof(v)), 16);
        EXPECT_STREQ(v, call.adds ? "1" : row.found);
      }
      EXPECT_EQ(qor_config_close(&c), 0);
    }
  }
}
