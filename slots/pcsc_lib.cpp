// Script library `pcsc`: PC/SC contexts and card handles for scripts.
//
// PC/SC failures come back as nil and the signed code; argument faults raise. In the
// PKCS#11 front's multi-thread mode (script global `global_lock_id` set) every
// blocking call of a card handle runs with the PKCS#11 lock released, and each handle
// carries a card mutex: the card belongs to one thread at a time, from its first use
// in a PKCS#11 call to the end of that call (longer when a transaction it began stays
// open), and other threads wait for it. Scripts keep their transaction state in shared
// tables, so a thread can see another's transaction as its own: waiting for the card,
// rather than trusting that state, is what keeps threads apart.
//
// libpcsclite runs one call at a time per context, and a call that waits for a busy
// context blocks every other PC/SC call of the process while it waits. So calls on a
// context take their turn here, never inside libpcsclite, with the PKCS#11 lock
// released while they wait.
#include "slots/pcsc_lib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostsvc/extplg.h"
#include "pkcs11/bridge.h"
#include "runtime/lock_table.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"
#include "runtime/udata.h"
#include "slots/pcsc_numbers.h"
#include "slots/winscard_loader.h"

namespace {

constexpr DWORD kReaderBuffer = 256;

// SCardStatus into fixed buffers.
struct CardStatus {
  char reader[kReaderBuffer];
  DWORD reader_len = kReaderBuffer;
  DWORD state = 0;
  DWORD protocol = 0;
  BYTE atr[MAX_ATR_SIZE];
  DWORD atr_len = MAX_ATR_SIZE;
};

}  // namespace

// Who has the card. `depth` counts the transactions the holder began and has not
// ended; `claimed` says the holder's current PKCS#11 call uses the card. The card is
// free when neither is set.
struct CardMutex {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id holder;
  int depth = 0;
  bool claimed = false;
  bool busy = false;     // the holder waits in a PC/SC call of this card
  bool orphan = false;   // its handle was collected while the card was held
  bool has_last = false;
  CardStatus last;       // the last status PC/SC gave
};

namespace {

constexpr int kNoRef = -2;
constexpr size_t kRecvBuffer = 1024;
constexpr LONG kErrorIoDevice = 1117;  // a Windows reader error; kept in the retry list
int g_poll_ms = 500;

// ---- entry table calls: an empty entry answers SCARD_E_UNEXPECTED -------------

// The lines so far reach the file before a call that may wait on the reader or service.
#define WS_CALL(entry, ...) \
  (log_flush(), winscard().entry ? winscard().entry(__VA_ARGS__) : static_cast<LONG>(SCARD_E_UNEXPECTED))

// ---- the PKCS#11 lock ----------------------------------------------------------

// Slot of the PKCS#11 lock routine when the script global `global_lock_id` is a
// number >= 0, else -1. Read while the lock is held.
int lock_slot(lua_State* L) {
  lua_getglobal(L, "global_lock_id");
  int slot = -1;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    lua_Number n = lua_tonumber(L, -1);
    if (n >= 0 && n < kGlobalLockSlots) slot = static_cast<int>(n);
  }
  lua_pop(L, 1);
  return slot;
}

// Releases the PKCS#11 lock for one blocking call. The script state is not touched
// while it is released: other threads may be running in it.
class LockReleased {
 public:
  explicit LockReleased(int slot) : slot_(slot) {
    if (slot_ >= 0) global_lock(slot_, 0);
  }
  ~LockReleased() {
    if (slot_ >= 0) global_lock(slot_, 1);
  }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  int slot_;
};

// ---- the card mutex ----------------------------------------------------------------

// Cards the calling thread uses in its current PKCS#11 call.
thread_local std::vector<CardMutex*> t_claims;

bool card_free(const CardMutex* cm) { return cm->depth == 0 && !cm->claimed; }

// The card for the calling thread's call: waits while another thread has it. Called
// with the PKCS#11 lock released.
void card_claim(CardMutex* cm) {
  std::unique_lock<std::mutex> lk(cm->m);
  auto me = std::this_thread::get_id();
  cm->cv.wait(lk, [&] { return card_free(cm) || cm->holder == me; });
  cm->holder = me;
  if (!cm->claimed) {
    cm->claimed = true;
    t_claims.push_back(cm);
  }
}

// Lets go of the card when nothing holds it any more; false when the mutex was
// deleted (its handle had gone). Called with cm->m held through `lk`.
bool card_let_go(CardMutex* cm, std::unique_lock<std::mutex>& lk) {
  if (!card_free(cm)) return true;
  cm->holder = std::thread::id();
  if (cm->orphan) {
    lk.unlock();
    delete cm;
    return false;
  }
  cm->cv.notify_all();
  return true;
}

// Marks the holder as waiting in a PC/SC call of the card (or done with it).
void card_busy(CardMutex* cm, bool busy) {
  if (!cm) return;
  std::lock_guard<std::mutex> lk(cm->m);
  cm->busy = busy;
}

// The card's last status, when another thread waits in a PC/SC call of it: asking
// PC/SC would wait for that call.
bool card_last_status(CardMutex* cm, CardStatus* out) {
  if (!cm) return false;
  std::lock_guard<std::mutex> lk(cm->m);
  if (!cm->busy || !cm->has_last || cm->holder == std::this_thread::get_id()) return false;
  *out = cm->last;
  return true;
}

void card_keep_status(CardMutex* cm, const CardStatus& st) {
  if (!cm) return;
  std::lock_guard<std::mutex> lk(cm->m);
  cm->last = st;
  cm->has_last = true;
}

// One more transaction begun by the holder (it has claimed the card).
void card_begin(CardMutex* cm) {
  if (!cm) return;
  std::lock_guard<std::mutex> lk(cm->m);
  ++cm->depth;
}

// Ends one of the calling thread's transactions; false when it has none. The card
// stays claimed until the end of the call.
bool card_end_own(CardMutex* cm) {
  if (!cm) return false;
  std::lock_guard<std::mutex> lk(cm->m);
  if (cm->depth == 0 || cm->holder != std::this_thread::get_id()) return false;
  --cm->depth;
  return true;
}

// The handle's collection: a card still held keeps its mutex until it is let go.
void card_drop(CardMutex* cm) {
  if (!cm) return;
  std::unique_lock<std::mutex> lk(cm->m);
  cm->orphan = true;
  card_let_go(cm, lk);
}

// ---- a status asked again -------------------------------------------------------------

// The scripts ask a card's status several times in one PKCS#11 call (session check,
// slot check, detection) with nothing sent in between. The answer is pcscd's view of
// the reader, which moves with its poll of the reader, not within microseconds: a
// status asked again in the same call of the same thread, with no PC/SC call of any
// card in between (from any thread), is the one given before. The next call asks
// again, so a removal is seen no later than before. Outside a PKCS#11 call nothing is
// reused: nothing would mark where the reuse ends.
std::atomic<uint64_t> g_card_calls{0};  // PC/SC calls of cards so far, all threads

void card_call_made() { g_card_calls.fetch_add(1, std::memory_order_relaxed); }

struct KeptStatus {
  bool valid = false;
  SCARDHANDLE card = 0;
  uint64_t card_calls = 0;
  CardStatus st;
};
thread_local KeptStatus t_kept;  // cleared when the thread's call ends

bool kept_status(SCARDHANDLE card, CardStatus* out) {
  const KeptStatus& k = t_kept;
  if (!p11_in_call() || !k.valid || k.card != card ||
      k.card_calls != g_card_calls.load(std::memory_order_relaxed))
    return false;
  *out = k.st;
  return true;
}

void keep_status(SCARDHANDLE card, LONG rv, const CardStatus& st) {
  t_kept.valid = rv == SCARD_S_SUCCESS && p11_in_call();
  if (!t_kept.valid) return;
  t_kept.card = card;
  t_kept.card_calls = g_card_calls.load(std::memory_order_relaxed);
  t_kept.st = st;
}

// ---- turns on a context ----------------------------------------------------------------

std::mutex g_turns_m;
std::condition_variable g_turns_cv;
std::set<SCARDCONTEXT> g_turns;  // contexts with a PC/SC call under way

bool turn_try(SCARDCONTEXT ctx) {
  std::lock_guard<std::mutex> lk(g_turns_m);
  return g_turns.insert(ctx).second;
}

void turn_wait(SCARDCONTEXT ctx) {
  std::unique_lock<std::mutex> lk(g_turns_m);
  g_turns_cv.wait(lk, [&] { return g_turns.insert(ctx).second; });
}

void turn_end(SCARDCONTEXT ctx) {
  {
    std::lock_guard<std::mutex> lk(g_turns_m);
    g_turns.erase(ctx);
  }
  g_turns_cv.notify_all();
}

// One PC/SC call's turn on its context in multi-thread mode (`slot` >= 0). With
// `locked`, the caller holds the PKCS#11 lock: it is released only when the turn
// must be waited for, and taken back after the turn. Nothing of the script state may
// be touched during the turn.
class Turn {
 public:
  Turn(SCARDCONTEXT ctx, int slot, bool locked) : ctx_(slot >= 0 ? ctx : 0) {
    if (!ctx_) return;
    if (!locked) {
      turn_wait(ctx_);
    } else if (!turn_try(ctx_)) {
      relock_ = slot;
      global_lock(slot, 0);
      turn_wait(ctx_);
    }
  }
  ~Turn() {
    if (ctx_) turn_end(ctx_);
    if (relock_ >= 0) global_lock(relock_, 1);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  SCARDCONTEXT ctx_;
  int relock_ = -1;
};

// One blocking PC/SC call of a card handle: the PKCS#11 lock released, the card
// claimed for the calling thread and marked busy, the context's turn taken.
// Without the multi-thread mode (`slot` -1, no card mutex) nothing of this is done.
class CardCall {
 public:
  CardCall(CardMutex* cm, SCARDCONTEXT ctx, int slot)
      : unlocked_(slot), cm_(slot >= 0 ? cm : nullptr), ctx_(slot >= 0 ? ctx : 0) {
    card_call_made();
    if (cm_) card_claim(cm_);
    card_busy(cm_, true);  // before the turn: a status query meanwhile must not queue for it
    if (ctx_) turn_wait(ctx_);
  }
  ~CardCall() {
    card_busy(cm_, false);
    if (ctx_) turn_end(ctx_);
  }
  CardCall(const CardCall&) = delete;
  CardCall& operator=(const CardCall&) = delete;

 private:
  LockReleased unlocked_;
  CardMutex* cm_;
  SCARDCONTEXT ctx_;
};

// ---- an end of transaction held back ----------------------------------------------------

// Scripts end a card transaction and begin the next with nothing in between, many
// times in one PKCS#11 call. Inside a call, and without the multi-thread mode (no card
// mutex: no other thread can want the card), the end of one that leaves the card is
// held back until the thread's next card call: a begin on the same card then goes on
// in the same PC/SC transaction, saving both round trips; any other card call ends it
// first (a call on another handle of the reader would wait for it), and so does the
// end of the call, so other processes wait no longer than for the rest of the call.
struct HeldEnd {
  SCARDHANDLE card = 0;
  SCARDCONTEXT ctx = 0;
};
thread_local HeldEnd t_held;

void end_held(int slot) {
  const HeldEnd held = t_held;
  if (!held.card) return;
  t_held = HeldEnd{};
  LONG rv;
  {
    CardCall call(nullptr, held.ctx, slot);
    rv = WS_CALL(EndTransaction, held.card, SCARD_LEAVE_CARD);
  }
  log_printf("SCardEndTransaction(%X, dwDisposition=%d)==%X (held back)", held.card, SCARD_LEAVE_CARD, rv);
}

// ---- userdata ------------------------------------------------------------------

PcscContext* check_context(lua_State* L, int i) {
  auto* c = static_cast<PcscContext*>(test_udata(L, i, kScardContextType));
  if (!c) luaL_error(L, "bad SCARDCONTEXT");
  return c;
}

PcscHandle* check_handle(lua_State* L, int i) {
  auto* h = static_cast<PcscHandle*>(test_udata(L, i, kScardHandleType));
  if (!h) luaL_error(L, "bad SCARDHANDLE");
  return h;
}

DWORD opt_dword(lua_State* L, int i, DWORD def) {
  if (lua_isnoneornil(L, i)) return def;
  lua_Number n = luaL_checknumber(L, i);
  luaL_argcheck(L, n >= 0 && n <= 4294967295.0, i, "out of DWORD range");
  return static_cast<DWORD>(static_cast<uint32_t>(n));
}

// The handle's context (0 when it has none); leaves the stack as it was.
SCARDCONTEXT handle_context(lua_State* L, const PcscHandle* h) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, h->context_ref);
  auto* c = static_cast<PcscContext*>(test_udata(L, -1, kScardContextType));
  SCARDCONTEXT ctx = c ? static_cast<SCARDCONTEXT>(c->hContext) : 0;
  lua_pop(L, 1);
  return ctx;
}

void drop_context_ref(lua_State* L, PcscHandle* h) {
  if (h->context_ref != kNoRef) luaL_unref(L, LUA_REGISTRYINDEX, h->context_ref);
  h->context_ref = kNoRef;
}

// ---- shared paths of close and collection ----------------------------------------

// Release of a context; collection clears the handle whatever the result.
LONG context_close(PcscContext* c, int slot, bool collecting) {
  if (c->undisposable) {
    log_printf("SCardReleaseContext(%X)==undisposable", c->hContext);
    return SCARD_S_SUCCESS;
  }
  if (!c->hContext) return SCARD_S_SUCCESS;
  if (t_held.ctx == static_cast<SCARDCONTEXT>(c->hContext)) end_held(slot);
  LONG rv;
  {
    Turn turn(static_cast<SCARDCONTEXT>(c->hContext), slot, true);
    rv = WS_CALL(ReleaseContext, static_cast<SCARDCONTEXT>(c->hContext));
  }
  log_printf("SCardReleaseContext(%X)==%X", c->hContext, rv);
  if (rv == SCARD_S_SUCCESS || collecting) c->hContext = 0;
  return rv;
}

// Disconnect of a card; `slot` -1 keeps the PKCS#11 lock (collection never releases
// it: another thread could enter the state in the middle of a collection step).
LONG handle_close(lua_State* L, PcscHandle* h, DWORD disposition, int slot, bool collecting) {
  if (h->dontDisconnect) {
    log_printf("SCardDisconnect(%X, %X)==Disconnect disabled", h->hCard, disposition);
    return SCARD_S_SUCCESS;
  }
  SCARDHANDLE card = static_cast<SCARDHANDLE>(h->hCard);
  SCARDCONTEXT ctx = handle_context(L, h);
  end_held(slot);
  LONG rv;
  {
    CardCall call(h->card_mutex, ctx, slot);
    rv = WS_CALL(Disconnect, card, disposition);
  }
  log_printf("SCardDisconnect(%X, %X)==%X", card, disposition, rv);
  if (rv == SCARD_S_SUCCESS || collecting) {
    h->hCard = 0;
    drop_context_ref(L, h);
  }
  return rv;
}

LONG card_status(SCARDHANDLE card, CardStatus* s) {
  s->reader_len = kReaderBuffer;
  s->atr_len = MAX_ATR_SIZE;
  LONG rv = WS_CALL(StatusA, card, s->reader, &s->reader_len, &s->state, &s->protocol, s->atr, &s->atr_len);
  if (rv == SCARD_S_SUCCESS) {
    if (s->reader_len > kReaderBuffer) s->reader_len = kReaderBuffer;
    if (s->atr_len > MAX_ATR_SIZE) s->atr_len = MAX_ATR_SIZE;
  }
  return rv;
}

bool transmit_retryable(LONG rv) {
  switch (static_cast<uint32_t>(rv)) {
    case static_cast<uint32_t>(SCARD_E_INVALID_PARAMETER):
    case static_cast<uint32_t>(SCARD_E_NO_SMARTCARD):
    case static_cast<uint32_t>(SCARD_E_PROTO_MISMATCH):
    case static_cast<uint32_t>(SCARD_W_UNPOWERED_CARD):
    case static_cast<uint32_t>(SCARD_W_RESET_CARD):
    case static_cast<uint32_t>(kErrorIoDevice):
      return true;
    default:
      return false;
  }
}

// Length of a text in a fixed buffer that may lack its NUL.
size_t text_len(const char* p, size_t max) {
  const void* nul = std::memchr(p, 0, max);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : max;
}

bool card_was_reset(LONG rv) { return rv == SCARD_W_UNPOWERED_CARD || rv == SCARD_W_RESET_CARD; }

bool removal_code(LONG rv) { return rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD; }

// Set when PC/SC reported a card of the calling thread's current call gone.
thread_local bool t_removal_seen = false;

constexpr DWORD kRemovalWaitMs = 1500;

// After an exchange that failed or came back without a status word: whether PC/SC
// sees the card gone, giving the reader a moment to report a card pulled during it.
bool card_left(SCARDCONTEXT ctx, SCARDHANDLE card, int slot) {
  CardStatus st;
  LONG rv;
  {
    Turn turn(ctx, slot, true);
    rv = card_status(card, &st);
  }
  if (removal_code(rv)) return true;
  if (rv != SCARD_S_SUCCESS || !ctx) return false;
  const std::string reader(st.reader, text_len(st.reader, st.reader_len));
  SCARD_READERSTATE rs = {};
  rs.szReader = reader.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRemovalWaitMs);
  LockReleased unlocked(slot);
  for (DWORD wait = 0;;) {
    {
      Turn turn(ctx, slot, false);
      rv = WS_CALL(GetStatusChangeA, ctx, wait, &rs, 1);
    }
    if (rv != SCARD_S_SUCCESS) return false;
    if (rs.dwEventState & SCARD_STATE_EMPTY) return true;
    const DWORD now = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((wait && now == rs.dwCurrentState) || left.count() <= 0) return false;  // no news in time
    wait = static_cast<DWORD>(left.count());
    rs.dwCurrentState = now;
  }
}

// ---- library functions ------------------------------------------------------------

int pcsc_establishcontext(lua_State* L) {
  DWORD scope = opt_dword(L, 1, SCARD_SCOPE_USER);
  PcscContext* c = new_scardcontext(L);
  SCARDCONTEXT ctx = 0;
  LONG rv = WinScardEstablishContext(scope, nullptr, nullptr, &ctx);
  log_printf("SCardEstablishContext(%X, NULL, NULL, phContext)==%X", scope, rv);
  if (rv != SCARD_S_SUCCESS) return pcsc_push_result(L, rv);
  log_printf("\t- *phContext==%X", ctx);
  c->hContext = static_cast<uint64_t>(ctx);
  return 1;
}

// ---- SCARDCONTEXT -------------------------------------------------------------------

int ctx_release(lua_State* L) {
  PcscContext* c = check_context(L, 1);
  return pcsc_push_result(L, context_close(c, lock_slot(L), false));
}

int ctx_gc(lua_State* L) {
  context_close(check_context(L, 1), -1, true);
  return 0;
}

int ctx_tostring(lua_State* L) {
  PcscContext* c = check_context(L, 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(c->hContext));
  lua_pushfstring(L, "SCARDCONTEXT(%s)", buf);
  return 1;
}

int ctx_listreaders(lua_State* L) {
  PcscContext* c = check_context(L, 1);
  SCARDCONTEXT ctx = static_cast<SCARDCONTEXT>(c->hContext);
  DWORD len = 0;
  std::string buf;
  LONG rv;
  {
    Turn turn(ctx, lock_slot(L), true);
    rv = WS_CALL(ListReadersA, ctx, nullptr, nullptr, &len);
    if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER) {
      rv = SCARD_S_SUCCESS;
      buf.assign(len, '\0');
      if (len) rv = WS_CALL(ListReadersA, ctx, nullptr, buf.data(), &len);
      if (len < buf.size()) buf.resize(len);
    }
  }
  if (rv != SCARD_S_SUCCESS) return pcsc_push_result(L, rv);
  lua_newtable(L);
  int n = 0;
  size_t pos = 0;
  while (pos < buf.size() && buf[pos]) {  // names up to the empty one that ends the list
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) end = buf.size();
    lua_pushlstring(L, buf.data() + pos, end - pos);
    lua_rawseti(L, -2, ++n);
    pos = end + 1;
  }
  return 1;
}

int ctx_connect(lua_State* L) {
  PcscContext* c = check_context(L, 1);
  const char* reader = luaL_checkstring(L, 2);
  DWORD share = opt_dword(L, 3, SCARD_SHARE_SHARED);
  DWORD protocols = opt_dword(L, 4, SCARD_PROTOCOL_T1);
  PcscHandle* h = new_scardhandle(L);
  h->share = static_cast<uint32_t>(share);
  SCARDHANDLE card = 0;
  DWORD active = 0;
  LONG rv;
  card_call_made();
  end_held(lock_slot(L));
  {
    Turn turn(static_cast<SCARDCONTEXT>(c->hContext), lock_slot(L), true);
    rv = WS_CALL(ConnectA, static_cast<SCARDCONTEXT>(c->hContext), reader, share,
                 pcscnum::protocol_to_native(static_cast<uint32_t>(protocols)), &card, &active);
  }
  log_printf("SCardConnect(%X, %s, %X, %X, phCard, pdwActiveProtocol)==%X", c->hContext, reader, share,
             protocols, rv);
  if (rv != SCARD_S_SUCCESS) {
    h->hCard = 0;
    return pcsc_push_result(L, rv);
  }
  h->hCard = static_cast<uint64_t>(card);
  h->protocol = pcscnum::protocol_to_script(active);
  lua_pushvalue(L, 1);
  h->context_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return 1;
}

// One reader's state, polled without waiting (for the reader; the context's turn may
// be waited for).
LONG poll_reader(SCARDCONTEXT ctx, int slot, const char* reader, SCARD_READERSTATE* rs) {
  *rs = SCARD_READERSTATE{};
  rs->szReader = reader;
  rs->dwCurrentState = SCARD_STATE_UNAWARE;
  Turn turn(ctx, slot, true);
  return WS_CALL(GetStatusChangeA, ctx, 0, rs, 1);
}

int ctx_getatr(lua_State* L) {
  PcscContext* c = check_context(L, 1);
  const char* reader = luaL_checkstring(L, 2);
  bool no_wait = lua_toboolean(L, 3);
  SCARD_READERSTATE rs;
  bool present = false;
  const int slot = lock_slot(L);
  for (int cycle = 0; cycle < 5; ++cycle) {
    if (cycle) {
      log_flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_ms));
    }
    LONG rv = poll_reader(static_cast<SCARDCONTEXT>(c->hContext), slot, reader, &rs);
    log_printf("pcsc_scardcontext_getatr(): SCardGetStatusChange=%x dwEventState=%x, cycle=%d, cbAtr=%d", rv,
               rs.dwEventState, cycle, rs.cbAtr);
    if (rv != SCARD_S_SUCCESS) {
      log_printf("pcsc_scardcontext_getatr(): SCardGetStatusChange()==0x%x", rv);
      return pcsc_push_result(L, rv);
    }
    if (rs.dwEventState && !(rs.dwEventState & SCARD_STATE_PRESENT)) return pcsc_push_result(L, SCARD_E_NO_SMARTCARD);
    present = rs.dwEventState & SCARD_STATE_PRESENT;
    if (present && (rs.cbAtr || no_wait)) break;
  }
  if (!present) return pcsc_push_result(L, SCARD_E_NO_SMARTCARD);
  size_t n = rs.cbAtr < sizeof rs.rgbAtr ? rs.cbAtr : sizeof rs.rgbAtr;
  lua_pushlstring(L, reinterpret_cast<const char*>(rs.rgbAtr), n);
  return 1;
}

int ctx_get_state(lua_State* L) {
  PcscContext* c = check_context(L, 1);
  const char* reader = luaL_checkstring(L, 2);
  SCARD_READERSTATE rs;
  LONG rv = poll_reader(static_cast<SCARDCONTEXT>(c->hContext), lock_slot(L), reader, &rs);
  if (rv != SCARD_S_SUCCESS) {
    log_printf("pcsc_scardcontext_get_state(): SCardGetStatusChange()==0x%x", rv);
    return pcsc_push_result(L, rv);
  }
  lua_pushnumber(L, static_cast<lua_Number>(static_cast<uint32_t>(rs.dwEventState)));
  return 1;
}

// ---- SCARDHANDLE ---------------------------------------------------------------------

int h_disconnect(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  DWORD disposition = opt_dword(L, 2, SCARD_RESET_CARD);
  return pcsc_push_result(L, handle_close(L, h, disposition, lock_slot(L), false));
}

int h_gc(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  if (h->hCard || h->dontDisconnect) handle_close(L, h, SCARD_LEAVE_CARD, -1, true);
  drop_context_ref(L, h);
  card_drop(h->card_mutex);
  h->card_mutex = nullptr;
  return 0;
}

int h_reconnect(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  DWORD share = opt_dword(L, 2, h->share);
  DWORD protocols = opt_dword(L, 3, h->protocol);
  DWORD init = opt_dword(L, 4, SCARD_LEAVE_CARD);
  SCARDHANDLE card = static_cast<SCARDHANDLE>(h->hCard);
  SCARDCONTEXT ctx = handle_context(L, h);
  DWORD active = 0;
  LONG rv;
  end_held(lock_slot(L));
  {
    CardCall call(h->card_mutex, ctx, lock_slot(L));
    rv = WS_CALL(Reconnect, card, share, pcscnum::protocol_to_native(static_cast<uint32_t>(protocols)), init,
                 &active);
  }
  log_printf("SCardReconnect(%X, ShareMode=%d, Protocol=%d)==%X", card, share, protocols, rv);
  if (rv == SCARD_S_SUCCESS) h->protocol = pcscnum::protocol_to_script(active);
  return pcsc_push_result(L, rv);
}

// Reconnect after a reset or power loss, leaving the card; stores the new protocol.
LONG reconnect_leave(PcscHandle* h, SCARDHANDLE card, uint32_t* protocol) {
  DWORD active = 0;
  LONG rv = WS_CALL(Reconnect, card, h->share, pcscnum::protocol_to_native(h->protocol), SCARD_LEAVE_CARD, &active);
  log_printf("SCardReconnect(%X)==%X", card, rv);
  if (rv == SCARD_S_SUCCESS) *protocol = pcscnum::protocol_to_script(active);
  return rv;
}

// Transmit's full recovery: reader name from SCardStatus, disconnect with reset,
// connect again. Keeps the PKCS#11 lock (but for turns on the context).
LONG reconnect_fully(lua_State* L, PcscHandle* h, int slot) {
  log_printf("pcsc_scardhandle_transmit: trying a ful disconnect/connect...");
  card_call_made();
  SCARDCONTEXT ctx = handle_context(L, h);
  SCARDHANDLE card = static_cast<SCARDHANDLE>(h->hCard);
  log_printf("detecting active protocol...");
  CardStatus st;
  LONG rs, rv;
  {
    Turn turn(ctx, slot, true);
    rs = card_status(card, &st);
  }
  log_printf("SCardStatus(%X, szReader, &cchReaderLen, &dwState, &dwProtocol, pbAtr, &cbAtrLen)==%X", card, rs);
  {
    Turn turn(ctx, slot, true);
    rv = WS_CALL(Disconnect, card, SCARD_RESET_CARD);
  }
  if (rv == SCARD_S_SUCCESS) h->hCard = 0;  // that handle is gone either way now
  if (rs != SCARD_S_SUCCESS) return rs;
  std::string reader(st.reader, text_len(st.reader, st.reader_len));
  SCARDHANDLE fresh = 0;
  DWORD active = 0;
  {
    Turn turn(ctx, slot, true);
    rv = WS_CALL(ConnectA, ctx, reader.c_str(), h->share, pcscnum::protocol_to_native(h->protocol), &fresh,
                 &active);
  }
  log_printf("SCardConnect(%X, %s, %X, %X, phCard, %X)==%X", ctx, reader, h->share, h->protocol, active, rv);
  if (rv != SCARD_S_SUCCESS) return rv;
  h->hCard = static_cast<uint64_t>(fresh);
  h->protocol = pcscnum::protocol_to_script(active);
  return SCARD_S_SUCCESS;
}

int h_transmit(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  size_t len;
  const char* apdu = luaL_checklstring(L, 2, &len);
  int slot = lock_slot(L);
  SCARDCONTEXT ctx = handle_context(L, h);
  CardMutex* cm = h->dontUseTransactions ? nullptr : h->card_mutex;
  end_held(slot);
  if (h->protocol == pcscnum::kProtocolTx) {
    log_printf("detecting active protocol...");
    CardStatus st;
    LONG rs;
    {
      Turn turn(ctx, slot, true);
      rs = card_status(static_cast<SCARDHANDLE>(h->hCard), &st);
    }
    if (rs == SCARD_S_SUCCESS) {
      h->protocol = pcscnum::protocol_to_script(st.protocol);
      log_printf("detected active protocol: %d", h->protocol);
    } else {
      log_printf("active protocol detection failed: SCardStatus()==%X", rs);
    }
  }
  const SCARD_IO_REQUEST* pci = nullptr;
  if (h->protocol == pcscnum::kProtocolT1) pci = winscard().T1Pci;
  else if (h->protocol == pcscnum::kProtocolT0) pci = winscard().T0Pci;
  else if (h->protocol == pcscnum::kProtocolRaw) pci = winscard().RawPci;
  else log_printf("*** WARNING *** pcsc_scardhandle_transmit: not using transmit PCI structure");

  BYTE recv[kRecvBuffer];
  DWORD recv_len = 0;
  LONG rv = SCARD_S_SUCCESS;
  // Commands carry PINs and keys, responses plain text: the log gets the header,
  // the lengths and the status words only.
  const size_t header = len < 4 ? len : 4;
  SCARDHANDLE card = 0;
  bool answered = false;  // a response with its status word: its line goes with the response's
  for (int attempt = 0;; ++attempt) {
    card = static_cast<SCARDHANDLE>(h->hCard);
    recv_len = kRecvBuffer;
    log_printf("SCardTransmit(%X, %X, %b, %d, NULL, %X, %d)...", card, pci ? pci->dwProtocol : 0, apdu, header,
               len, kRecvBuffer, recv_len);
    {
      CardCall call(cm, ctx, slot);
      rv = WS_CALL(Transmit, card, pci, reinterpret_cast<LPCBYTE>(apdu), static_cast<DWORD>(len), nullptr, recv,
                   &recv_len);
    }
    answered = rv == SCARD_S_SUCCESS && recv_len >= 2;
    if (!answered) log_printf("SCardTransmit(%X)==%X", card, rv);
    if (rv == SCARD_S_SUCCESS || attempt == 5 || h->dontDisconnect || !transmit_retryable(rv)) break;
    LONG recovered;
    if (attempt == 0) {
      DWORD active = 0;
      {
        CardCall call(cm, ctx, slot);
        recovered = WS_CALL(Reconnect, card, h->share, pcscnum::protocol_to_native(h->protocol), SCARD_RESET_CARD,
                            &active);
      }
      log_printf("SCardReconnect(%X, ShareMode=%d, Protocol=%d)==%X", card, h->share, h->protocol, recovered);
      if (recovered == SCARD_S_SUCCESS) h->protocol = pcscnum::protocol_to_script(active);
    } else {
      recovered = reconnect_fully(L, h, slot);
    }
    if (recovered != SCARD_S_SUCCESS) break;
  }
  if ((rv != SCARD_S_SUCCESS || recv_len < 2) && card_left(ctx, static_cast<SCARDHANDLE>(h->hCard), slot)) {
    log_printf("pcsc_scardhandle_transmit: the card was removed during the exchange");
    t_removal_seen = true;
    return pcsc_push_result(L, SCARD_W_REMOVED_CARD);
  }
  if (rv != SCARD_S_SUCCESS) return pcsc_push_result(L, rv);
  if (recv_len > kRecvBuffer) recv_len = kRecvBuffer;
  size_t sw = recv_len < 2 ? recv_len : 2;
  {
    LogLines lines;
    if (answered) log_printf("SCardTransmit(%X)==%X", card, rv);
    log_printf("\t- pbRecvBuffer==%b", recv + recv_len - sw, sw);
    log_printf("\t- pcbRecvLength==%d", recv_len);
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(recv), recv_len);
  return 1;
}

int h_begintransaction(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  SCARDHANDLE card = static_cast<SCARDHANDLE>(h->hCard);
  if (h->dontUseTransactions) {
    log_printf("SCardBeginTransaction(%X)==not using transactions", card);
    return pcsc_push_result(L, SCARD_S_SUCCESS);
  }
  CardMutex* cm = h->card_mutex;
  if (card && t_held.card == card) {
    t_held = HeldEnd{};
    log_printf("SCardBeginTransaction(%X)==%X (goes on from the end held back)", card, SCARD_S_SUCCESS);
    return pcsc_push_result(L, SCARD_S_SUCCESS);
  }
  end_held(lock_slot(L));
  SCARDCONTEXT ctx = handle_context(L, h);
  uint32_t protocol = h->protocol;
  LONG rv;
  {
    // Waiting for the card with the lock released: a thread holding the card can
    // then finish its PKCS#11 calls and let go of it.
    if (cm) log_printf("pcsc_scardhandle_begintransaction: locking hcard mutex: %x", reinterpret_cast<uintptr_t>(cm));
    CardCall call(cm, ctx, lock_slot(L));
    card_begin(cm);
    rv = WS_CALL(BeginTransaction, card);
    log_printf("SCardBeginTransaction(%X)==%X", card, rv);
    if (card_was_reset(rv) || rv == SCARD_E_NO_SMARTCARD) {
      rv = reconnect_leave(h, card, &protocol);
      if (rv == SCARD_S_SUCCESS) {
        rv = WS_CALL(BeginTransaction, card);
        log_printf("SCardBeginTransaction(%X - 2)==%X", card, rv);
      }
    }
  }
  h->protocol = protocol;
  return pcsc_push_result(L, rv);
}

// Ends only a transaction the calling thread began: one that another thread holds is
// waited for, never ended on its behalf.
int h_endtransaction(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  DWORD disposition = opt_dword(L, 2, SCARD_LEAVE_CARD);
  SCARDHANDLE card = static_cast<SCARDHANDLE>(h->hCard);
  CardMutex* cm = h->card_mutex;
  if (h->dontUseTransactions) {
    log_printf("SCardEndTransaction(%X)==not using transactions", card);
    card_end_own(cm);  // a begin made before transactions were switched off
    return pcsc_push_result(L, SCARD_S_SUCCESS);
  }
  SCARDCONTEXT ctx = handle_context(L, h);
  const int slot = lock_slot(L);
  end_held(slot);  // one held at a time
  if (!cm && card && disposition == SCARD_LEAVE_CARD && !h->dontDisconnect && p11_in_call() && !t_removal_seen) {
    t_held = HeldEnd{card, ctx};
    log_printf("SCardEndTransaction(%X, dwDisposition=%d)==held back until the card's next use", card, disposition);
    return pcsc_push_result(L, SCARD_S_SUCCESS);
  }
  LONG rv = SCARD_S_SUCCESS;
  bool own;
  {
    CardCall call(cm, ctx, slot);
    own = !cm || card_end_own(cm);
    if (own) {
      rv = WS_CALL(EndTransaction, card, disposition);
      log_printf("SCardEndTransaction(%X, dwDisposition=%d)==%X", card, disposition, rv);
      if (cm) log_printf("pcsc_scardhandle_endtransaction: unlocking hcard mutex: %x", reinterpret_cast<uintptr_t>(cm));
    }
  }
  if (!own) log_printf("SCardEndTransaction(%X)==no transaction of this thread", card);
  return pcsc_push_result(L, rv);
}

// The handle's switches. `fmt` is the log line, with the handle and "disabled"/"enabled";
// the setter logs only a change and returns the previous state.
int query_switch(lua_State* L, uint32_t PcscHandle::*sw, const char* fmt) {
  PcscHandle* h = check_handle(L, 1);
  log_printf(fmt, h->hCard, h->*sw ? "disabled" : "enabled");
  lua_pushboolean(L, h->*sw != 0);
  return 1;
}

int set_switch(lua_State* L, uint32_t PcscHandle::*sw, const char* fmt) {
  PcscHandle* h = check_handle(L, 1);
  uint32_t flag = lua_toboolean(L, 2) ? 1 : 0;
  uint32_t old = h->*sw;
  h->*sw = flag;
  if (old != flag) log_printf(fmt, h->hCard, flag ? "disabled" : "enabled");
  lua_pushboolean(L, old != 0);
  return 1;
}

int h_transactionsdisabled(lua_State* L) {
  return query_switch(L, &PcscHandle::dontUseTransactions, "SCARDHANDLE(0x%x): Transactions are: %s");
}
int h_disabletransactions(lua_State* L) {
  return set_switch(L, &PcscHandle::dontUseTransactions, "SCARDHANDLE(0x%x): Transactions %s");
}
int h_disconnectdisabled(lua_State* L) {
  return query_switch(L, &PcscHandle::dontDisconnect, "SCARDHANDLE(0x%x): Disconnect is: %s");
}
int h_disabledisconnect(lua_State* L) {
  return set_switch(L, &PcscHandle::dontDisconnect, "SCARDHANDLE(0x%x): Disconnect %s");
}

int h_status(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  bool no_reconnect = lua_toboolean(L, 2);
  SCARDHANDLE card = static_cast<SCARDHANDLE>(h->hCard);
  CardMutex* cm = h->card_mutex;
  const int slot = lock_slot(L);
  SCARDCONTEXT ctx = handle_context(L, h);
  CardStatus st;
  LONG rv;
  bool fields = true;  // the status fields are logged, unless they were just now
  const char* note;     // the status line, written with its fields in one append
  if (card_last_status(cm, &st)) {
    // The card answers another thread's command: it was there, and that command
    // meets a removal first.
    rv = SCARD_S_SUCCESS;
    note = "SCardStatus(%X)==%X (busy in another thread: its last status)";
  } else if (kept_status(card, &st)) {
    rv = SCARD_S_SUCCESS;
    fields = false;
    note = "SCardStatus(%X)==%X (as given before in this call)";
  } else {
    {
      Turn turn(ctx, slot, true);
      rv = card_status(card, &st);
    }
    if (card_was_reset(rv) && !no_reconnect) {
      log_printf("SCardStatus(%X)==%X", card, rv);
      uint32_t protocol = h->protocol;
      {
        CardCall call(cm, ctx, slot);
        rv = reconnect_leave(h, card, &protocol);
      }
      if (rv != SCARD_S_SUCCESS) return pcsc_push_result(L, rv);
      h->protocol = protocol;
      {
        Turn turn(ctx, slot, true);
        rv = card_status(card, &st);
      }
    }
    note = "SCardStatus(%X)==%X";
    if (rv == SCARD_S_SUCCESS) card_keep_status(cm, st);
    keep_status(card, rv, st);
    if (removal_code(rv)) t_removal_seen = true;
  }
  {
    LogLines lines;  // closed before the script values: a collection could run a finalizer
    log_printf(note, card, rv);
    if (rv == SCARD_S_SUCCESS && fields) {
      log_printf("\t- cchReaderLen==%d", st.reader_len);
      log_printf("\t- dwState==%x", st.state);
      log_printf("\t- dwProtocol==%x", st.protocol);
      log_printf("\t- pbAtr==%b", st.atr, st.atr_len);
      log_printf("\t- cbAtrLen==%d", st.atr_len);
    }
  }
  if (rv != SCARD_S_SUCCESS) return pcsc_push_result(L, rv);
  size_t reader_len = text_len(st.reader, st.reader_len);
  lua_createtable(L, 0, 4);
  lua_pushnumber(L, pcscnum::card_state_to_script(st.state));
  lua_setfield(L, -2, "state");
  lua_pushnumber(L, pcscnum::protocol_to_script(st.protocol));
  lua_setfield(L, -2, "protocol");
  lua_pushlstring(L, reinterpret_cast<const char*>(st.atr), st.atr_len);
  lua_setfield(L, -2, "atr");
  lua_pushlstring(L, st.reader, reader_len);
  lua_setfield(L, -2, "reader");
  return 1;
}

int h_swap(lua_State* L) {
  PcscHandle* a = check_handle(L, 1);
  PcscHandle* b = check_handle(L, 2);
  log_printf("pcsc_scardhandle_swap(): hCard1=%x, dontUseTransactions=%d, dontDisconnect=%d, context_ref=%d",
             a->hCard, a->dontUseTransactions, a->dontDisconnect, a->context_ref);
  PcscHandle t = *a;
  *a = *b;
  *b = t;
  log_printf("pcsc_scardhandle_swap(): hCard2=%x, dontUseTransactions=%d, dontDisconnect=%d, context_ref=%d",
             b->hCard, b->dontUseTransactions, b->dontDisconnect, b->context_ref);
  return 0;
}

int h_get_context(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, h->context_ref);
  return 1;
}

int h_tostring(lua_State* L) {
  PcscHandle* h = check_handle(L, 1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, h->context_ref);
  PcscContext* c = check_context(L, -1);
  char buf[48];
  std::snprintf(buf, sizeof buf, "0x%08lX,0x%08lX", static_cast<unsigned long>(h->hCard),
                static_cast<unsigned long>(c->hContext));
  lua_pushfstring(L, "SCARDHANDLE(%s)", buf);
  return 1;
}

// ---- PIN entry on the reader's keypad, through the extension plug-in ----------------

// The plug-in's export; both handles are pcsc-lite's (long on amd64).
using PinPadCtlFn = uint32_t (*)(int32_t mode, SCARDCONTEXT ctx, SCARDHANDLE card, const char* reader,
                                 int32_t pin_ref);

constexpr uint32_t kWrongChv = 0x8010006B;
constexpr uint32_t kChvBlocked = 0x8010006C;
constexpr uint32_t kUnexpected = 0x8010001F;

// Truncation toward zero into 32 bits; out-of-range values are clamped.
int32_t arg_int32(lua_State* L, int i) {
  lua_Number n = luaL_checknumber(L, i);
  if (!(n > -2147483649.0)) return INT32_MIN;
  if (!(n < 2147483648.0)) return INT32_MAX;
  return static_cast<int32_t>(n);
}

// One pad operation with the plug-in loaded around it. False when it did not load;
// the PKCS#11 lock stays held while the user types.
bool pinpad_call(int32_t mode, SCARDCONTEXT ctx, SCARDHANDLE card, const char* reader, int32_t pin_ref,
                 uint32_t* code) {
  extplg::Plugin* p = extplg::load_plugin();
  if (!p) return false;
  *code = p->pin_pad_ctl ? reinterpret_cast<PinPadCtlFn>(p->pin_pad_ctl)(mode, ctx, card, reader, pin_ref)
                         : kUnexpected;
  extplg::unload_plugin(p);
  return true;
}

int pcsc_pinpad_ctl(lua_State* L) {
  int32_t mode = arg_int32(L, 1);
  PcscHandle* h = check_handle(L, 2);
  const char* reader = luaL_checkstring(L, 3);
  int32_t pin_ref = arg_int32(L, 4);
  SCARDCONTEXT ctx = handle_context(L, h);
  uint32_t code = 0;
  int result = -1;
  if (pinpad_call(mode, ctx, static_cast<SCARDHANDLE>(h->hCard), reader, pin_ref, &code)) {
    if (code == 0) result = 0;
    else if (code == kWrongChv) result = 1;
    else if (code == kChvBlocked) result = 2;
  }
  lua_pushnumber(L, result);
  return 1;
}

int pcsc_pinpad_reader(lua_State* L) {
  const char* reader = luaL_checkstring(L, 1);
  auto* h = static_cast<PcscHandle*>(test_udata(L, 2, kScardHandleType));
  SCARDCONTEXT ctx = h ? handle_context(L, h) : 0;
  SCARDHANDLE card = h ? static_cast<SCARDHANDLE>(h->hCard) : 0;
  uint32_t code = 1;
  lua_pushboolean(L, pinpad_call(0, ctx, card, reader, 0, &code) && code == 0);
  return 1;
}

const luaL_Reg pcsc_funcs[] = {
    {"establishcontext", pcsc_establishcontext},
    {"pinpad_ctl", pcsc_pinpad_ctl},
    {"pinpad_reader", pcsc_pinpad_reader},
    {nullptr, nullptr},
};

const luaL_Reg ctx_methods[] = {
    {"__gc", ctx_gc},
    {"__tostring", ctx_tostring},
    {"connect", ctx_connect},
    {"get_state", ctx_get_state},
    {"getatr", ctx_getatr},
    {"listreaders", ctx_listreaders},
    {"release", ctx_release},
    {"scardhandle_swap", h_swap},
    {nullptr, nullptr},
};

const luaL_Reg h_methods[] = {
    {"__gc", h_gc},
    {"__tostring", h_tostring},
    {"begintransaction", h_begintransaction},
    {"disabledisconnect", h_disabledisconnect},
    {"disabletransactions", h_disabletransactions},
    {"disconnect", h_disconnect},
    {"disconnectdisabled", h_disconnectdisabled},
    {"endtransaction", h_endtransaction},
    {"get_context", h_get_context},
    {"reconnect", h_reconnect},
    {"status", h_status},
    {"swap", h_swap},
    {"transactionsdisabled", h_transactionsdisabled},
    {"transmit", h_transmit},
    {nullptr, nullptr},
};

const struct {
  const char* name;
  uint32_t value;
} pcsc_constants[] = {
    {"PROTOCOL_RAW", pcscnum::kProtocolRaw},
    {"PROTOCOL_T0", pcscnum::kProtocolT0},
    {"PROTOCOL_T1", pcscnum::kProtocolT1},
    {"PROTOCOL_Tx", pcscnum::kProtocolTx},
    {"SCARD_ABSENT", 1},
    {"SCARD_EJECT_CARD", 3},
    {"SCARD_LEAVE_CARD", 0},
    {"SCARD_NEGOTIABLE", 5},
    {"SCARD_POWERED", 4},
    {"SCARD_PRESENT", 2},
    {"SCARD_RESET_CARD", 1},
    {"SCARD_SPECIFIC", 6},
    {"SCARD_STATE_PRESENT", 0x20},
    {"SCARD_SWALLOWED", 3},
    {"SCARD_UNPOWER_CARD", 2},
    {"SCOPE_SYSTEM", 2},
    {"SCOPE_USER", 0},
    {"SC_PIN_CMD_IMPLICIT_CHANGE", 4},
    {"SC_PIN_CMD_NEED_PADDING", 2},
    {"SC_PIN_CMD_USE_PINPAD", 1},
    {"SC_PIN_ENCODING_ASCII", 0},
    {"SC_PIN_ENCODING_BCD", 1},
    {"SC_PIN_ENCODING_GLP", 2},
    {"SHARE_DIRECT", 3},
    {"SHARE_EXCLUSIVE", 1},
    {"SHARE_SHARED", 2},
};

void create_meta(lua_State* L, const char* type, const luaL_Reg* methods) {
  luaL_newmetatable(L, type);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, methods);
  lua_pop(L, 1);
}

void push_meta(lua_State* L, const char* type) {
  luaL_getmetatable(L, type);
  if (lua_isnil(L, -1)) luaL_error(L, "pcsc library not opened");
}

}  // namespace

PcscHandle* new_scardhandle(lua_State* L) {
  bool multi_thread = lock_slot(L) >= 0;
  auto* h = static_cast<PcscHandle*>(lua_newuserdata(L, sizeof(PcscHandle)));
  *h = PcscHandle{0, kNoRef, 0, 0, 0, 0, nullptr};
  push_meta(L, kScardHandleType);
  lua_setmetatable(L, -2);
  if (multi_thread) {
    h->card_mutex = new CardMutex;
    log_printf("new_scardhandle(): hcard mutex initialized: %x", reinterpret_cast<uintptr_t>(h->card_mutex));
  }
  return h;
}

PcscContext* new_scardcontext(lua_State* L) {
  auto* c = static_cast<PcscContext*>(lua_newuserdata(L, sizeof(PcscContext)));
  *c = PcscContext{0, 0};
  push_meta(L, kScardContextType);
  lua_setmetatable(L, -2);
  return c;
}

int pcsc_push_result(lua_State* L, long rv) {
  if (rv == SCARD_S_SUCCESS) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  lua_pushnumber(L, pcscnum::script_code(rv));
  return 2;
}

bool pcsc_removal_seen() { return t_removal_seen; }

void pcsc_call_ended() {
  end_held(-1);  // only without the multi-thread mode: no lock to release
  t_removal_seen = false;
  t_kept.valid = false;
  std::vector<CardMutex*> claims;
  claims.swap(t_claims);
  for (CardMutex* cm : claims) {
    std::unique_lock<std::mutex> lk(cm->m);
    cm->claimed = false;
    card_let_go(cm, lk);
  }
}

void pcsc_set_poll_interval_for_tests(int ms) { g_poll_ms = ms; }

int luaopen_pcsc(lua_State* L) {
  InitWinScard(1);  // without a library every call answers SCARD_E_UNEXPECTED
  p11_set_card_hooks(pcsc_call_ended, pcsc_removal_seen);
  create_meta(L, kScardContextType, ctx_methods);
  create_meta(L, kScardHandleType, h_methods);
  luaL_register(L, "pcsc", pcsc_funcs);
  for (const auto& c : pcsc_constants) {
    lua_pushnumber(L, c.value);
    lua_setfield(L, -2, c.name);
  }
  return 1;
}
