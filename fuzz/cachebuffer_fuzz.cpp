// SPDX-License-Identifier: MIT
// fuzz/cachebuffer_fuzz.cpp - the cache buffer under arbitrary put, get,
// threshold and flush sequences, checked against a model: a byte deque, the
// threshold arming rules and both fill policies.
//
// Input: optionally 'f' N (as below, for the first create), then three
// bytes that create the first buffer (size = 1 + u16 % 4096,
// then a flags byte: bit 0 overwrite; bits 1-6 stored without meaning; bit
// 7 also offers the closed bit and bit 16, which creation must drop), then a
// script of operations, each a letter and its arguments (any other byte
// picks an operation by its value).  A count C is two bytes: u16 % (2 *
// size + 2), or the signed 16-bit value when M has bit 7.
//   P C M   put C bytes (M % 4 == 1: NULL source)
//   G C M   get C bytes (M % 4 == 1: NULL destination)
//   T N     set the threshold to N          F   flush
//   X S S F destroy; the stale handle must be refused; create anew
//   H S S F destroy while a call holds the buffer: closed, still measured;
//           release when the hold ends; then as X
//   f N     fail the (N % 4 + 1)th allocation of the next create
// Every returned count and byte must match the model; so must the length
// and size after every operation.
#include <stdint.h>
#include <string.h>

#include <deque>
#include <vector>

#include "core/alloc.h"
#include "core/module.h"
#include "fuzz/fuzz_util.h"
#include "ipc/cachebuffer_internal.h"
#include "qor/cachebuffer.h"

namespace {

using qorfuzz::Reader;

struct Model {
  int size = 0;
  bool overwrite = false;
  std::deque<uint8_t> bytes;
  int threshold = 0;
  int armed = 0;
};

struct State {
  QorCacheBuffer *buf = nullptr;
  Model m;
  uint32_t seq = 0;  // source of the bytes put, so misplaced bytes show
};

uint8_t NextByte(State &st) { return static_cast<uint8_t>((st.seq++ * 2654435761u) >> 24); }

// Creation flags from one input byte.
unsigned FlagsOf(uint8_t f) {
  unsigned flags = f & 0x7Fu;
  if ((f & 0x80u) != 0) flags |= QOR_CACHE_BUFFER_CLOSED | 0x10000u;
  return flags;
}

void CheckMeasures(const State &st) {
  FUZZ_CHECK_EQ(QorCacheBufferGetLen(st.buf), st.m.bytes.size());
  FUZZ_CHECK_EQ(QorCacheBufferGetSize(st.buf), st.m.size);
}

// Creates a buffer from three input bytes; with a fault armed, creation may
// fail (and must leave nothing behind), after which it is retried.
void Create(State &st, Reader &in, long fault_at) {
  const int size = 1 + in.U16() % 4096;
  const uint8_t f = in.U8();
  if (fault_at > 0) {
    qor::FaultInjectFailAt(fault_at);
    st.buf = QorCacheBufferCreate(size, FlagsOf(f));
    const bool fired = qor::AllocCount() >= fault_at;
    qor::FaultInjectFailAt(0);
    if (st.buf == nullptr) FUZZ_CHECK(fired);
  }
  if (st.buf == nullptr) st.buf = QorCacheBufferCreate(size, FlagsOf(f));
  FUZZ_TRACE("create size %d flags 0x%x%s\n", size, FlagsOf(f), fault_at > 0 ? " (with an allocation failing)" : "");
  FUZZ_CHECK(st.buf != nullptr);
  st.m = Model();
  st.m.size = size;
  st.m.overwrite = (f & QOR_CACHE_BUFFER_OVERWRITE) != 0;
  CheckMeasures(st);
}

void Put(State &st, int count, bool null_src) {
  std::vector<uint8_t> src(count > 0 ? static_cast<size_t>(count) : 0);
  for (auto &b : src) b = NextByte(st);
  const int got = QorCacheBufferPutData(st.buf, null_src ? nullptr : src.data(), count);
  FUZZ_TRACE("put %d%s -> %d\n", count, null_src ? " (NULL)" : "", got);
  Model &m = st.m;
  int want = 0;
  if (!null_src && count > 0) {
    const int room = m.size - static_cast<int>(m.bytes.size());
    want = m.overwrite ? count : (count < room ? count : room);
    m.bytes.insert(m.bytes.end(), src.begin(), src.begin() + want);
    while (static_cast<int>(m.bytes.size()) > m.size) m.bytes.pop_front();  // oldest overwritten
  }
  FUZZ_CHECK_EQ(got, want);
}

void Get(State &st, int count, bool null_dst) {
  // Exactly `count` bytes, so ASan sees any write past them; a canary shows
  // what the call wrote.
  std::vector<uint8_t> dst(count > 0 ? static_cast<size_t>(count) : 0, 0xA5);
  const int got = QorCacheBufferGetData(st.buf, null_dst ? nullptr : dst.data(), count);
  FUZZ_TRACE("get %d%s -> %d\n", count, null_dst ? " (NULL)" : "", got);
  Model &m = st.m;
  if (null_dst || count <= 0) {
    FUZZ_CHECK_EQ(got, 0);
    for (uint8_t b : dst) FUZZ_CHECK_EQ(b, 0xA5);
    return;
  }
  int want = 0;
  const int len = static_cast<int>(m.bytes.size());
  if (len > 0 && len >= m.armed) {
    want = count < len ? count : len;
    m.armed = 0;
  }
  FUZZ_CHECK_EQ(got, want);
  for (int i = 0; i < want; i++) {
    FUZZ_CHECK_EQ(dst[static_cast<size_t>(i)], m.bytes.front());
    m.bytes.pop_front();
  }
  for (int i = want; i < count; i++) FUZZ_CHECK_EQ(dst[static_cast<size_t>(i)], 0);  // the rest reads as zeros
}

void SetThreshold(State &st, int t) {
  FUZZ_TRACE("threshold %d\n", t);
  FUZZ_CHECK_EQ(QorCacheBufferSetThresholdSize(st.buf, t), 0);
  st.m.threshold = t < st.m.size ? t : st.m.size / 2;
  st.m.armed = st.m.threshold;
}

void Flush(State &st) {
  FUZZ_TRACE("flush\n");
  FUZZ_CHECK_EQ(QorCacheBufferFlush(st.buf), 0);
  st.m.bytes.clear();
  st.m.armed = st.m.threshold;
}

// A destroyed handle is refused everywhere (before any new create could
// reuse its address).
void CheckStale(QorCacheBuffer *stale) {
  uint8_t b[4] = {1, 2, 3, 4};
  FUZZ_CHECK_EQ(QorCacheBufferPutData(stale, b, 4), 0);
  FUZZ_CHECK_EQ(QorCacheBufferGetData(stale, b, 4), 0);
  FUZZ_CHECK(b[0] == 1 && b[3] == 4);
  FUZZ_CHECK_EQ(QorCacheBufferSetThresholdSize(stale, 1), -22);
  FUZZ_CHECK_EQ(QorCacheBufferFlush(stale), 0);
  FUZZ_CHECK_EQ(QorCacheBufferGetLen(stale), 0);
  FUZZ_CHECK_EQ(QorCacheBufferGetSize(stale), 0);
  FUZZ_CHECK_EQ(QorCacheBufferDestroy(stale), 0);
}

void Destroy(State &st) {
  QorCacheBuffer *old = st.buf;
  FUZZ_TRACE("destroy\n");
  FUZZ_CHECK_EQ(QorCacheBufferDestroy(old), 0);  // released by this call
  st.buf = nullptr;
  CheckStale(old);
}

// Destroy while another call holds a reference: the buffer is closed but
// stays registered until the hold ends.
void DestroyHeld(State &st, Reader &in) {
  QorCacheBuffer *b = st.buf;
  qor::ObjectRef<QorCacheBuffer> hold(qor::QorCacheBufferSetDefault(), b, qor::QorCacheBufferRelease);
  FUZZ_CHECK(static_cast<bool>(hold));
  FUZZ_TRACE("destroy while held\n");
  FUZZ_CHECK_EQ(QorCacheBufferDestroy(b), 1);
  // Closed: gets and puts refuse and touch nothing.
  uint8_t bytes[8];
  memset(bytes, 0xA5, sizeof(bytes));
  FUZZ_CHECK_EQ(QorCacheBufferPutData(b, bytes, 8), 0);
  FUZZ_CHECK_EQ(QorCacheBufferGetData(b, bytes, 8), 0);
  for (uint8_t x : bytes) FUZZ_CHECK_EQ(x, 0xA5);
  CheckMeasures(st);
  // Threshold and flush still work on a closed buffer.
  const int16_t t = in.I16();
  SetThreshold(st, t);
  if ((in.U8() & 1) != 0) Flush(st);
  CheckMeasures(st);
  FUZZ_CHECK(hold.Drop());  // the last reference: released now
  st.buf = nullptr;
  CheckStale(b);
}

// A count from two bytes and the mode byte: mostly within twice the ring's
// size, where the wrap and overwrite cases are; with mode bit 7 the raw
// signed value (0 and negative counts included).
int CountOf(const State &st, uint16_t raw, uint8_t mode) {
  if ((mode & 0x80) != 0) return static_cast<int16_t>(raw);
  return raw % (2 * st.m.size + 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qorfuzz::SilenceStdout();
  qorfuzz::InitTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  State st;
  long fault_at = 0;
  if (size > 0 && data[0] == 'f') {  // a failure in the first create too
    in.U8();
    fault_at = in.U8() % 4 + 1;
  }
  Create(st, in, fault_at);
  fault_at = 0;
  while (!in.Empty()) {
    uint8_t op = in.U8();
    static const char kOps[] = "PGTFXHf";
    if (strchr(kOps, op) == nullptr || op == 0) op = static_cast<uint8_t>(kOps[op % (sizeof(kOps) - 1)]);
    switch (op) {
      case 'P':
      case 'G': {
        const uint16_t raw = in.U16();
        const uint8_t mode = in.U8();
        const int count = CountOf(st, raw, mode);
        if (op == 'P') {
          Put(st, count, mode % 4 == 1);
        } else {
          Get(st, count, mode % 4 == 1);
        }
        break;
      }
      case 'T': SetThreshold(st, in.I16()); break;
      case 'F': Flush(st); break;
      case 'X':
        Destroy(st);
        Create(st, in, fault_at);
        fault_at = 0;
        break;
      case 'H':
        DestroyHeld(st, in);
        Create(st, in, fault_at);
        fault_at = 0;
        break;
      case 'f': fault_at = in.U8() % 4 + 1; break;
    }
    CheckMeasures(st);
  }
  FUZZ_CHECK_EQ(QorCacheBufferDestroy(st.buf), 0);
  return 0;
}
