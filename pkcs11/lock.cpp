// The PKCS#11 lock: one re-entrant lock serialising every PKCS#11 call, and the
// routine through which script libraries release it around blocking calls.
#include <atomic>

#include "pkcs11/bridge.h"
#include "platform/platform.h"
#include "runtime/log.h"

namespace {

// Static and never destroyed: a thread still waiting on it when C_Finalize ends
// must not find freed memory. g_live says whether the lock routine may use it.
plat::RecursiveMutex g_mutex;
std::atomic<bool> g_live{false};

}  // namespace

void p11_mutex_create() { g_live.store(true); }

void p11_mutex_destroy() { g_live.store(false); }

void p11_global_lock(int flag) {
  if (flag)
    g_mutex.lock();
  else
    g_mutex.unlock();
}

void p11_lock_routine(int flag) {
  log_printf("[TID: %x] p11_lock_routine: %s", plat::thread_id(), flag ? "locking GL" : "unlocking GL");
  if (!g_live.load()) {
    log_printf("p11_lock_routine: g_mutex is NULL!");
    return;
  }
  p11_global_lock(flag);
}
