/*
 * Fills a fixed array of routine pointers under a mutex and calls through it without one; slots
 * are never emptied, so an index once returned stays valid.
 */
#include "runtime/lock_table.h"

#include <atomic>

#include "platform/platform.h"

namespace {

// Written only while a front creates its state; read by any thread afterwards.
std::atomic<global_lock_routine> g_slots[kGlobalLockSlots];
plat::RecursiveMutex g_register_mutex;

}  // namespace

int register_global_lock(global_lock_routine routine) {
  if (!routine) return -1;
  plat::RecursiveLock guard(g_register_mutex);
  // Duplicates are searched for first, so one routine never occupies two slots.
  for (int i = 0; i < kGlobalLockSlots; ++i)
    if (g_slots[i].load() == routine) return i;
  for (int i = 0; i < kGlobalLockSlots; ++i)
    if (!g_slots[i].load()) {
      g_slots[i].store(routine);
      return i;
    }
  return -1;
}

int global_lock(int slot, int flag) {
  if (slot < 0 || slot >= kGlobalLockSlots) return -1;
  global_lock_routine r = g_slots[slot].load();
  if (!r) return -1;
  r(flag);
  return slot;
}
