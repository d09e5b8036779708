/*
 * Configures the minidriver when the library is loaded, winds it down at unload, and between the
 * two runs a thread that ends the life of cached PINs. The attach step reads the conf file next to
 * the module, stores its values in the shared globals and starts the thread if the PIN lifetime is
 * not zero. At each interval the thread compares the expiry time in the globals with the clock
 * and, once it has passed, puts the marker in place of the PINs for each reader with a card.
 * Detaching asks the thread to stop and waits for a bounded time.
 */
#include "minidriver/process.h"

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>

#include "minidriver/card_internal.h"
#include "minidriver/pcsc_calls.h"
#include "platform/hostquery.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/log.h"

namespace md {
namespace {

// The thread's shared part outlives a thread left detached.
struct Timer {
  // Guards both flags. The one condition variable serves two directions: stop wakes the thread,
  // done wakes whoever is stopping it.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false, done = false;
};

// Used from the load-time constructor, so never dynamically initialised nor destroyed.
struct TimerThread {
  std::shared_ptr<Timer> timer;
  std::thread thread;
  std::function<std::vector<std::string>()> readers;
};
// Guards the timer and thread members, so starts and stops run one after another.
std::mutex g_thread_mu;
std::mutex g_readers_mu;
TimerThread& tt() {
  // Never freed, because destroying a std::thread that is still joinable ends the process.
  static TimerThread* t = new TimerThread;
  return *t;
}

std::vector<std::string> card_readers() {
  // Held while the reader function runs, so that function must not call
  // set_card_readers_for_tests, which takes the same lock.
  std::lock_guard<std::mutex> l(g_readers_mu);
  return tt().readers ? tt().readers() : readers_with_card();
}

void timer_loop(std::shared_ptr<Timer> t, std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> l(t->mu);
  while (!t->stop) {
    // The predicate is tested before sleeping, so a stop set before the thread got here is not
    // missed.
    t->cv.wait_for(l, interval, [&] { return t->stop; });
    if (t->stop) break;
    // Released during the expiry work, which talks to readers, so that a stop request can set its
    // flag meanwhile; the loop condition then sees it.
    l.unlock();
    ExpirePinTimerProc();
    l.lock();
  }
  cardmod_log("cardmod_pinexpire_thread(): WM_QUIT!\n");
  t->done = true;
  t->cv.notify_all();
}

std::string file_name_of(const std::string& path) {
  const size_t s = path.find_last_of("/\\");
  return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace

// Unknown lines are skipped, a repeated key takes its last valid value, and fields not mentioned
// keep their defaults.
AttachConfig parse_attach_config(std::istream& in) {
  AttachConfig c;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 1024) line.resize(1024);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("pinexpire=", 0) == 0) {
      const std::string v = line.substr(10);
      size_t n = 0;
      while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
      // Nine digits stay below 2^32, so stoul cannot throw and the cast loses nothing. Longer
      // numbers are ignored, while text after the digits is dropped: "300s" gives 300.
      if (n > 0 && n <= 9) {
        c.pin_lifetime = static_cast<unsigned>(std::stoul(v.substr(0, n)));
        cardmod_log("Cardmod_ProcessAttach(): s_pin_expire_timeout=%d\n", c.pin_lifetime);
      }
    } else if (line.rfind("logging=", 0) == 0) {
      std::string word = line.substr(8);
      const size_t sp = word.find_first_of(" \t");
      if (sp != std::string::npos) word.resize(sp);
      if (word.size() > 255) word.resize(255);
      if (!word.empty()) {
        // Only the exact word "false" gives 0; other words, "0" among them, give 1.
        c.logging = word == "false" ? 0 : 1;
        cardmod_log("Cardmod_ProcessAttach: conf: log disabled: %s\n", word.c_str());
      }
    } else if (line.rfind("pinmarker=", 0) == 0 && line.size() == 18) {
      // The key takes 10 of the 18 characters, so a marker has exactly 8. With any other length it
      // stays empty and the attach step keeps the current one.
      c.marker = line.substr(10);
    }
  }
  return c;
}

void ExpirePinTimerProc() {
  const int64_t at = globals().pin_expiry.load();
  // Zero means that no expiry is pending.
  if (at == 0 || now_seconds() < at) return;
  cardmod_log("ExpirePinTimerProc(): PIN EXPIRED!\n");
  // Cleared before the readers are visited, so the next tick does not repeat the work even if a
  // reader fails.
  globals().pin_expiry.store(0);
  const std::string marker = marker_pin();
  plat::CspPinCache& csp = plat::csp_pin_cache();
  for (const std::string& reader : card_readers()) {
    cardmod_log("ExpirePinTimerProc(): reader with card: %s!\n", reader.c_str());
    uint32_t err = 0;
    const uint64_t h =
        csp.acquire("\\\\.\\" + reader + "\\", kCspName, plat::kProvRsaFull, plat::kCryptSilent, &err);
    if (h == 0) {
      cardmod_log("ExpirePinTimerProc(): CryptAcquireContextA() 0x%08X!\n", err);
      continue;
    }
    bool ok = csp.set_param(h, plat::kPpKeyExchangePin, marker, &err);
    cardmod_log("ExpirePinTimerProc(): forgetting key ex pin: %d, 0x%08X!\n", ok ? 1 : 0, err);
    // Tried even if the first call failed, as the two PINs are set separately.
    ok = csp.set_param(h, plat::kPpSignaturePin, marker, &err);
    cardmod_log("ExpirePinTimerProc(): forgetting sign pin: %d, 0x%08X!\n", ok ? 1 : 0, err);
    csp.release(h);
  }
}

bool pin_expiry_thread_running() {
  std::lock_guard<std::mutex> l(g_thread_mu);
  return tt().thread.joinable();
}

void start_pin_expiry_thread(std::chrono::milliseconds interval) {
  // Comes before the lock because the stop function takes the same non-recursive mutex. It also
  // leaves the thread object empty; assigning to a joinable one would end the process.
  stop_pin_expiry_thread();
  std::lock_guard<std::mutex> l(g_thread_mu);
  // A fresh Timer for each start: a thread left detached keeps its old one, with stop still set.
  tt().timer = std::make_shared<Timer>();
  tt().thread = std::thread(timer_loop, tt().timer, interval);
}

bool stop_pin_expiry_thread(std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> l(g_thread_mu);
  std::thread& th = tt().thread;
  if (!th.joinable()) return true;
  std::shared_ptr<Timer> t = tt().timer;
  bool ended;
  {
    std::unique_lock<std::mutex> tl(t->mu);
    t->stop = true;
    t->cv.notify_all();
    // Waiting releases the timer's mutex, which the thread needs in order to see stop and set
    // done.
    ended = t->cv.wait_for(tl, bound, [&] { return t->done; });
  }
  if (ended) {
    // The thread sets done as its last step, so this join is short.
    th.join();
  } else {
    cardmod_log("Cardmod_ProcessDetach(): the timer thread did not end in time, left alone\n");
    th.detach();
  }
  tt().timer.reset();
  return ended;
}

void set_card_readers_for_tests(std::function<std::vector<std::string>()> fn) {
  std::lock_guard<std::mutex> l(g_readers_mu);
  // An empty function brings back the PC/SC lookup.
  tt().readers = std::move(fn);
}

void Cardmod_ProcessAttach() {
  cardmod_log("Cardmod_ProcessAttach()\n");
  std::string path = plat::this_module_path();
  if (path.size() > 1023) path.resize(1023);
  // only a regular file: a FIFO in its place must not hold up the load
  std::string text, why;
  if (plat::read_regular_file(path + ".conf", true, false, &text, &why)) {
    std::istringstream conf(text);
    const AttachConfig c = parse_attach_config(conf);
    globals().pin_lifetime.store(c.pin_lifetime);
    if (c.logging >= 0) set_log_enabled(c.logging);
    if (!c.marker.empty()) set_marker_pin(c.marker);
  } else if (why.rfind("cannot open", 0) != 0) {
    // A conf that cannot be opened is passed over without a message, as having none is normal.
    cardmod_log("Cardmod_ProcessAttach(): conf ignored: %s\n", why.c_str());
  }
  // Runs even if the lifetime is now zero, so a second attach with that setting leaves no old
  // thread behind.
  stop_pin_expiry_thread();
  if (globals().pin_lifetime.load() != 0) start_pin_expiry_thread();
  reg::Value v;
  // Read after the conf file, so a registry value overrides its logging setting. The value name is
  // the module's file name.
  if (reg::get_value(reg::HKLM, "SOFTWARE\\Velmor\\log", file_name_of(path), &v) && v.data.size() >= 4) {
    uint32_t d = 0;
    // Assembles the first four bytes as little-endian: 01 00 00 00 gives 1.
    for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<uint8_t>(v.data[i]);
    cardmod_log("Cardmod_ProcessAttach: reg: log disabled: %d\n", d);
    set_log_enabled(d != 0 ? 1 : 0);
  }
}

void Cardmod_ProcessDetach() {
  cardmod_log("Cardmod_ProcessDetach()\n");
  if (pin_expiry_thread_running()) {
    cardmod_log("Cardmod_ProcessDetach(): posting WM_QUIT\n");
    stop_pin_expiry_thread();
  }
  cardmod_log("Cardmod_ProcessDetach(): DONE\n");
}

namespace {

// Load and unload of the library; programs that link the code itself (the unit
// tests) run the attach steps themselves.
// Decided at load: at unload the path functions' own statics may be gone already.
bool g_attached = false;

__attribute__((constructor)) void minidriver_attach() {
  // The flag has a constant initialiser, so it is set before any constructor runs and no later
  // initialisation overwrites this result.
  g_attached = plat::this_module_path() != plat::exe_path();
  if (g_attached) Cardmod_ProcessAttach();
}
__attribute__((destructor)) void minidriver_detach() {
  if (!g_attached) return;
  globals().detaching.store(true);
  Cardmod_ProcessDetach();
}

}  // namespace

}  // namespace md
