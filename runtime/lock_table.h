// Process-wide table of lock routines: script libraries release the PKCS#11 lock
// around blocking calls through it without knowing which front owns the lock.
#pragma once

using global_lock_routine = void (*)(int flag);  // 1 take the lock, 0 release it

constexpr int kGlobalLockSlots = 10;

// The slot already holding `routine`, else the first empty slot (now holding it),
// else -1.
int register_global_lock(global_lock_routine routine);
// Calls the slot's routine with `flag`; returns the slot, or -1 (and calls nothing)
// when the slot is outside 0..9 or empty.
int global_lock(int slot, int flag);
