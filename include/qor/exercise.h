/* SPDX-License-Identifier: MIT */
/**
 * @file qor/exercise.h
 * @brief built-in exercises: end-to-end runs of the asynchronous file and of
 *        the message queue, for an application to watch both work.
 *
 * Conventions
 *  - The exercises take no arguments and keep no state between calls.  They
 *    report only through the library's diagnostic lines on standard output
 *    (ERROR lines, always printed); nothing is returned.
 *  - QorAsyncFileTest writes the file "./b.txt" in the process's current
 *    directory; QorMessageQueueTest touches no file.
 *  - Each exercise may be called from any thread, also several at once (each
 *    call has its own file handle or queue; concurrent QorAsyncFileTest calls
 *    share the one file name and so overwrite each other's bytes).
 *
 * The sender's name
 *  - The queue exercise's sender routine is also exported under the name
 *    "sendmsg", which belongs to the POSIX socket call.  To keep the two
 *    apart, the shared library gives that name only the non-default symbol
 *    version QOR_1.0 (the dynamic symbol "sendmsg@QOR_1.0").  Neither the
 *    static linker nor the dynamic loader binds an application's own
 *    reference to sendmsg (which names the C library's version) to it, so an
 *    application that links this library and sends on sockets always reaches
 *    the C library, whatever the order of libraries on its link line.
 *  - This header does not declare "sendmsg", since \<sys/socket.h\> declares
 *    the socket call under that name.  The sender is reached as
 *    QorMessageQueueTestSender, or by name at run time:
 *    @code
 *    void *lib = dlopen("libqor.so.1", RTLD_NOW | RTLD_NOLOAD);
 *    void *(*sender)(void *) = (void *(*)(void *))dlvsym(lib, "sendmsg", "QOR_1.0");
 *    @endcode
 *    A static build (libqor.a) carries no "sendmsg" symbol at all, only
 *    QorMessageQueueTestSender, so a static link cannot pick it up either.
 */
#ifndef QOR_EXERCISE_H
#define QOR_EXERCISE_H

#include "qor/export.h"

QOR_BEGIN_DECLS

/**
 * @brief Write 1000 blocks of 1024 bytes through an asynchronous file
 *        "./b.txt" and print how long each block took to enter its buffer.
 *
 * The block is the lowercase alphabet 39 times and then "abcdefghij".  The
 * file is created in write mode without the append bit (an existing file is
 * truncated), with permission bits 0666 reduced by the process's umask (a
 * data file, never executable), and block size 1024, so its buffer holds
 * 256 blocks.  A symbolic link at "./b.txt" is followed only when root or
 * the process's effective user owns it; one that another user planted
 * fails the open.  Each pass
 * writes one block with QorAsyncFileWriteLoop and prints the ERROR line
 * "BaseTime: MS ret R index 1024", where MS is the pass's duration in
 * whole milliseconds and R the write's result (1024, or -22 when the file
 * could not be opened).  The 500th pass sleeps 100 ms before it prints, so
 * its duration is at least 100 and the buffer drains meanwhile.
 *
 * If the file cannot be opened, the asynchronous file prints its raw line
 * "FD -1, ./b.txt Write Failed!" and all 1000 passes report -22.  If it
 * cannot be created at all (no memory), nothing is written or printed.
 *
 * @note Returns when the file has been destroyed, that is when all 1024000
 *       bytes are in "./b.txt": about a second or more, since the worker
 *       drains about one block per millisecond.
 * @warning Blocks the calling thread for the whole run.
 */
QOR_API void QorAsyncFileTest(void);

/**
 * @brief Pass 32 messages between two threads through a new queue.
 *
 * Creates the queue "QTest1" (which prints its create line), prints the
 * ERROR line "q1 Q" with Q the queue's address, runs
 * QorMessageQueueTestSender and recivemsg on two new POSIX threads with
 * default attributes, joins the sender and then the receiver, and destroys
 * the queue (which prints its release line).
 * The receiver logs the words 32, 31, ..., 1 in that order and one receive,
 * normally the last, finds the queue empty (-11).  If the queue cannot be
 * created no thread is started.  A thread that cannot be started is not
 * joined.
 *
 * @warning Blocks the calling thread for about 3.3 seconds (the receiver
 *          paces itself at one receive per 100 ms).
 */
QOR_API void QorMessageQueueTest(void);

/**
 * @brief The exercise's sender (exported as "sendmsg@QOR_1.0" too): sends
 *        the words 32 down to 1 to a queue, one ERROR line per send.
 *
 * A POSIX thread start routine.  Each send is QorMessageQueueSendMsg without
 * any pause and is logged as "sned q Q ret R msg W" (the queue, the send's
 * result, the word in hexadecimal); the function name in the line is
 * "sendmsg".  With a NULL queue nothing is sent or printed.
 *
 * @param[in] queue A QorMessageQueue handle, as an untyped pointer.  A stale
 *                  or foreign handle is refused by the queue (each send then
 *                  logs -22).
 * @return NULL, always.
 */
QOR_API void *QorMessageQueueTestSender(void *queue);

/**
 * @brief The exercise's receiver: 33 receives from a queue, 100 ms apart,
 *        one ERROR line per receive.
 *
 * A POSIX thread start routine.  Each pass takes a message without waiting
 * (QorMessageQueueReceiveMsg with timeout 0), logs "receive q Q ret R msg W"
 * (the queue, the receive's result, the word printed as a pointer: a null
 * pointer when the queue was empty and R is -11), then sleeps 100 ms.
 * With a NULL queue nothing is received or printed, but the 33 sleeps still
 * take place.
 *
 * @param[in] queue A QorMessageQueue handle, as an untyped pointer.  A stale
 *                  or foreign handle is refused by the queue (-11 each pass).
 * @return NULL, always.
 * @warning Blocks the calling thread for about 3.3 seconds.
 */
QOR_API void *recivemsg(void *queue);

QOR_END_DECLS

#endif /* QOR_EXERCISE_H */
