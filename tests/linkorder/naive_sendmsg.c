/* SPDX-License-Identifier: MIT */
/*
 * naive_sendmsg.c - the negative control of the link-order test: a library
 * that exports the exercise's sender as a plain, default-version "sendmsg".
 * An application linked against it first has its socket calls taken over,
 * and the link-order program must notice.
 */
void *QorMessageQueueTestSender(void *queue);
void *sendmsg(void *queue);

void *sendmsg(void *queue) { return QorMessageQueueTestSender(queue); }
