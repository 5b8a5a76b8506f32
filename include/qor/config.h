/* SPDX-License-Identifier: MIT */
/**
 * @file qor/config.h
 * @brief read, change and write back key=value configuration files.
 *
 * Conventions
 *  - A document (qor_config) holds every line of one file in memory, in file
 *    order, comments and blank lines included, so that the file is written
 *    back in its own order and wording.  It is opaque and a plain pointer:
 *    not a registered handle, never validated beyond a NULL check.  A stale
 *    or foreign pointer is undefined behaviour.
 *  - File format: byte-oriented lines, no sections, quotes or escapes.  A
 *    line whose first character is '#' is a comment.  Any other line that
 *    contains '=' splits at its first '=': the key is everything before it,
 *    the value everything after it, line end included; blanks around the
 *    '=' belong to key and value.  A line without '=' is all key.  The file
 *    is read in pieces of at most 1023 characters, so a longer physical line
 *    is held as several lines (it is written back whole).  A NUL byte ends
 *    its line's text; the rest of that line is dropped.
 *  - Keys match when they are equal after white space at their ends is cut
 *    (leading white space and case count; a key of white space only is
 *    compared whole; an empty key never matches).  Every lookup, update and
 *    deletion acts on the first matching line in file order; comments and
 *    lines without '=' take part with their whole text as key.
 *  - Results are 0 or positive for success and negative errno values for
 *    failure (-EINVAL for bad arguments or no match).  Some failures print an
 *    ERROR line on stdout; the argument checks of the _str functions print
 *    nothing.
 *  - Buffer rules.  Every input string comes with the size in bytes of the
 *    buffer holding it and must be terminated inside it: a string as long as
 *    its size, or longer, is refused with -EINVAL (so a size of 0 always is).
 *    Every output buffer comes with its size: it is zero-filled over that
 *    size and receives at most size - 1 characters, cut when it does not fit,
 *    so it always ends terminated.
 *  - Threads: a document has no lock; one document must not be used by two
 *    threads at the same time.  Different documents are independent, also on
 *    the same file (the one closed last wins).
 */
#ifndef QOR_CONFIG_H
#define QOR_CONFIG_H

#include <stdint.h>

#include "qor/export.h"

QOR_BEGIN_DECLS

/** A configuration document (opaque). */
typedef struct qor_config qor_config;

/** Longest file name that qor_config_open() accepts, in characters. */
#define QOR_CONFIG_NAME_MAX 1023

/**
 * @brief Read a configuration file into a new document.
 *
 * The file must exist, be a regular file and be readable.  When it cannot
 * be opened, the document is returned empty, without a message; updates
 * then succeed in memory, but qor_config_close() cannot save them and says
 * so.  A file that can be read but not written (on a read-only file system,
 * or one the caller has no right to write) is read whole all the same: its
 * document holds every line, and qor_config_close() leaves the file as it
 * was and reports a changed document as not saved (-EROFS, -EACCES).  The
 * open never blocks: a FIFO, a device or a directory at the path counts as
 * a file that cannot be opened.
 *
 * @param[in] file_name Path of the file, at most QOR_CONFIG_NAME_MAX
 *                      characters; close writes back to this same path.
 * @param[in] reserved  No effect; pass 0.
 * @return The document, or NULL (with an ERROR line) when @p file_name is
 *         NULL, empty or longer than QOR_CONFIG_NAME_MAX, or memory ran out
 *         (also while reading the file: a document never lacks lines).
 * @note The caller owns the document and must release it with
 *       qor_config_close(); the file itself is not held open.
 */
QOR_API qor_config *qor_config_open(const char *file_name, int32_t reserved);

/**
 * @brief Write the document back if an update changed it, then free it.
 *
 * Only qor_config_update_str() marks a document changed: a document that was
 * only read, or changed only by qor_config_add_str() and qor_config_del_str(),
 * is freed without touching the file.  Write-back puts every line in document
 * order, adding a line feed after a line that lacks one, into the file that
 * the name leads to in the directory where qor_config_open() found it.  A
 * file put at that name in that directory since open (by the close of
 * another document on the same file, or by another program) is written like
 * the one read: of two documents on one file, the one closed last wins.
 * When the name now leads elsewhere (a symbolic link at the name that was
 * put there or changed since, a relative name after a change of the working
 * directory) or to nothing, nothing is written.
 *
 * Where a new file can take the old one's place without anyone noticing (a
 * regular file with one link, whose owner, group and mode the writer can
 * give a new file, without extended attributes such as ACLs or security
 * labels and without inode flags (chattr), in a directory the writer may
 * change and that gives a new file no access list, label or flags of its
 * own), the write-back is atomic: the text goes to a temporary file in the
 * same directory, private (0600) and given the original's owner, group and
 * mode before a byte is written, is synced and renamed over the original,
 * and the directory is synced; the file holds either its old or its new
 * content at every moment.  Elsewhere (a hard link, a bind mount, an
 * unwritable directory, a writer in the file's group that does not own it,
 * extended attributes, inode flags, a directory with a default access list)
 * and when the rename is refused, the file is rewritten in place (room for
 * its new length reserved first, then written from its start, cut to the new
 * length, synced): it keeps its identity, and a full file system or quota
 * fails the close with the file untouched, but a crash in the middle leaves
 * the new text followed by the rest of the old one.  Where the file system
 * cannot reserve room (no fallocate), the file is first written out with
 * zeros past its end up to its new length, and cut back if that fails; on a
 * compressing file system zeros take less room than text, so there the
 * reservation is only as good as the file system's own accounting.
 * Through a symbolic link the link's target is written.
 *
 * A replacement by rename puts a new file at the name, which other programs
 * can tell: one that holds the old file open keeps reading the old text
 * (reopen the name to see the new one); a lock taken with flock() or
 * fcntl() on the old file does not hold off a write-back and does not
 * cover the new file, so it serializes nothing across one; an inotify watch
 * on the file itself sees it replaced once and nothing after that (watch
 * the directory, for the file's name moved in, to see every write-back).
 *
 * A writer killed during close leaves nothing where the file system has
 * anonymous temporary files (O_TMPFILE); otherwise, and if it dies in the
 * instant between naming and renaming the temporary file, it leaves one
 * file ".qor-config-<inode of the file in hex>-<random>" in the directory.
 * The next write-back of the same file removes such files once no live
 * writer holds them; one left behind for a file that is never written back
 * again, or that was replaced by other means in between, stays until
 * removed by hand.
 *
 * @param[in,out] config The caller's document pointer; set to NULL in every
 *                       case where *@p config was not NULL.
 * @retval 0       Freed; the file was written back or needed no writing.
 * @retval -EINVAL @p config or *@p config is NULL (with an ERROR line).
 * @retval -ESTALE The name leads elsewhere than at open (through a changed
 *                 symbolic link, or from another working directory), or to
 *                 something other than a regular file; no file was
 *                 touched.
 * @retval -EAGAIN Other files took the name at every one of a few attempts
 *                 while the write-back ran; none of them was touched.
 * @retval -errno  The document was updated but could not be saved: the file
 *                 was never opened (e.g. -ENOENT, -EACCES, -EINVAL for a
 *                 file that is not a regular file), could only be opened
 *                 for reading (-EROFS, -EACCES; the file is left as it
 *                 was), was not read whole (e.g. -EIO), is gone (-ENOENT),
 *                 memory ran out (-ENOMEM), or writing or
 *                 syncing failed (e.g. -ENOSPC, -EFBIG).  The document is
 *                 freed all the same.  A failure of the atomic write-back
 *                 leaves the file unchanged, and so does a full file system
 *                 or quota (-ENOSPC, -EDQUOT) when writing in place; another
 *                 failure while writing in place (e.g. -EIO) can leave it
 *                 partly rewritten.
 */
QOR_API int32_t qor_config_close(qor_config **config);

/**
 * @brief Look up the value of the first line whose key matches @p key.
 *
 * Line feeds and carriage returns at the end of the value are removed; other
 * white space is kept.
 *
 * @param[in]  config     The document.
 * @param[in]  key        Key to find; not empty.
 * @param[in]  key_length Length of the key as it stands in the file, before
 *                        the '=' and untrimmed: 5 for "name = 1", 4 for
 *                        "name=1".  A matching line whose stored key has
 *                        another length is not a match.
 * @param[out] value      Buffer for the value; on entry it must already hold
 *                        a string terminated within @p value_size (for
 *                        instance be zero-filled).
 * @param[in]  value_size Size of @p value in bytes, at most INT32_MAX.
 * @return @p value_size on success (not the value's length).
 * @retval -EINVAL A NULL argument, a size or length of 0, @p value not
 *                 terminated within @p value_size, no matching line, or a
 *                 stored key length other than @p key_length.  A NULL
 *                 document or empty key also prints an ERROR line.
 */
QOR_API int32_t qor_config_search_str(qor_config *config, const char *key, uint32_t key_length, char *value,
                                      uint32_t value_size);

/**
 * @brief Set the first line whose key matches @p key to "key=value", or
 *        append that line when no line matches, and mark the document changed.
 *
 * A replaced line keeps its place.  The new line holds no line end of its
 * own (close adds one).  Its text is cut to 1023 characters.
 *
 * @param[in] config     The document.
 * @param[in] key        Key, terminated within @p key_size.
 * @param[in] key_size   Size of the buffer holding @p key.
 * @param[in] value      Value, terminated within @p value_size.
 * @param[in] value_size Size of the buffer holding @p value.
 * @retval 0       Done; the next close writes the file back.
 * @retval -EINVAL Bad arguments (see the buffer rules), a NULL document (with
 *                 an ERROR line), or memory ran out (with ERROR lines).
 *                 Also, with nothing printed and the document unchanged,
 *                 when @p key holds a line feed or '=', or its first
 *                 character other than blanks (space, tab) is '#', or
 *                 @p value holds a line feed other than as its last
 *                 character: the line would be read back as other lines,
 *                 under another key or as a comment.
 * @note An empty key matches nothing (an ERROR line says so) and appends a
 *       line "=value" on every call.  A value ending in a line feed (as
 *       qor_config_iterator_str() gives values out) keeps it as its line's
 *       end; a carriage return anywhere is kept as it is.
 */
QOR_API int32_t qor_config_update_str(qor_config *config, const char *key, uint32_t key_size, const char *value,
                                      uint32_t value_size);

/**
 * @brief Append the line "key=value" at the end of the document.
 *
 * The line is added even when the key exists already (lookups keep finding
 * the first line).  The document is not marked changed: on its own, an add
 * is not written back by qor_config_close().  The text is cut to 4095
 * characters.
 *
 * @param[in] config     The document.
 * @param[in] key        Key, terminated within @p key_size.
 * @param[in] key_size   Size of the buffer holding @p key.
 * @param[in] value      Value, terminated within @p value_size.
 * @param[in] value_size Size of the buffer holding @p value.
 * @retval 0       Appended.
 * @retval -EINVAL Bad arguments (see the buffer rules), a NULL document (with
 *                 an ERROR line), or memory ran out (with ERROR lines).
 *                 Also, with nothing printed or appended, when @p key holds
 *                 a line feed or '=' or opens with '#' after blanks, or
 *                 @p value holds a line feed other than as its last
 *                 character, as for qor_config_update_str().
 */
QOR_API int32_t qor_config_add_str(qor_config *config, const char *key, uint32_t key_size, const char *value,
                                   uint32_t value_size);

/**
 * @brief Remove the first line whose key matches @p key.
 *
 * Later lines with the same key stay.  The document is not marked changed.
 * When an iteration stands on the removed line, its next step yields the
 * line that followed it.
 *
 * @param[in] config   The document.
 * @param[in] key      Key, terminated within @p key_size; not empty.
 * @param[in] key_size Size of the buffer holding @p key.
 * @retval 0       The line was removed.
 * @retval -EINVAL Bad arguments, or no line matches.  A NULL document or an
 *                 empty key also prints an ERROR line.
 */
QOR_API int32_t qor_config_del_str(qor_config *config, const char *key, uint32_t key_size);

/**
 * @brief Step to the next entry of the document and copy out its key and
 *        value.
 *
 * Entries are the lines that are not comments and hold something other than
 * white space (a line beginning with blanks and then '#' is an entry).  Key
 * and value are copied untrimmed: the value keeps its line end, and a line
 * without '=' gives its whole text as key and an empty value.  After the last
 * entry one call returns 0 and the next starts again at the first entry;
 * that is the only way to restart a walk.  Lines appended during a walk are
 * reached when they lie after the current entry; an updated line keeps its
 * place.
 *
 * @param[in]  config     The document.
 * @param[out] key        Buffer for the key, or NULL not to copy it.
 * @param[in]  key_size   Size of @p key in bytes.
 * @param[out] value      Buffer for the value, or NULL not to copy it.
 * @param[in]  value_size Size of @p value in bytes.
 * @return 1 when an entry was copied out; 0 at the end of the document, for
 *         an empty document, or for a NULL document (with an ERROR line).
 *         A 0 result leaves the buffers as they were, except that they are
 *         zero-filled when the step passed over a comment or blank line.
 */
QOR_API int32_t qor_config_iterator_str(qor_config *config, char *key, uint32_t key_size, char *value,
                                        uint32_t value_size);

QOR_END_DECLS

#endif /* QOR_CONFIG_H */
