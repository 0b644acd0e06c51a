/* Replies of the simulated hand to a C host's CAN 2.0 frames, queued until
 * the host's receive callback takes them. */
#ifndef NIMBAL_TESTS_CAN_REPLY_QUEUE_H
#define NIMBAL_TESTS_CAN_REPLY_QUEUE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define CAN_REPLY_QUEUE_SIZE 32

static struct {
  uint32_t id;
  uint8_t data[8];
  size_t len;
} can_replies[CAN_REPLY_QUEUE_SIZE];
static size_t can_replies_queued;
static pthread_mutex_t can_replies_mu = PTHREAD_MUTEX_INITIALIZER;

/* Queues one reply (the simulated hand's reply callback). */
static void can_reply_push(uint32_t id, const uint8_t *data, size_t len) {
  pthread_mutex_lock(&can_replies_mu);
  if (can_replies_queued < CAN_REPLY_QUEUE_SIZE && len <= sizeof can_replies[0].data) {
    can_replies[can_replies_queued].id = id;
    memcpy(can_replies[can_replies_queued].data, data, len);
    can_replies[can_replies_queued].len = len;
    ++can_replies_queued;
  }
  pthread_mutex_unlock(&can_replies_mu);
}

/* Takes the first queued reply of `expected`, or with `all` every one, 8
 * bytes each and at most 512 bytes in all; the others stay queued. */
static void can_reply_take(uint32_t expected, int all, uint32_t *out_id, uint8_t *out, size_t *out_len) {
  size_t i, kept = 0;
  *out_id = 0;
  *out_len = 0;
  pthread_mutex_lock(&can_replies_mu);
  for (i = 0; i < can_replies_queued; ++i) {
    int take = can_replies[i].id == expected && (all || *out_len == 0) && *out_len + 8 <= 512;
    if (take) {
      memset(out + *out_len, 0, 8);
      memcpy(out + *out_len, can_replies[i].data, can_replies[i].len);
      *out_len += all ? 8 : can_replies[i].len;
      *out_id = can_replies[i].id;
    } else {
      can_replies[kept++] = can_replies[i];
    }
  }
  can_replies_queued = kept;
  pthread_mutex_unlock(&can_replies_mu);
}

#endif
