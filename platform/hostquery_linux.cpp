/*
 * Answers host queries from tables and a replaceable sink held in process-wide state. Until a test
 * fills them, lookups find nothing and the PIN cache refuses every acquire. Setters and lookups
 * share one mutex, while the current sink is an atomic pointer, so fetching it takes no lock.
 */
#include "platform/hostquery.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace plat {
namespace {

// Guards both tables and also the recorded calls of every RecordingCspPinCache. It is not
// recursive, so code holding it must not call back into these functions.
std::mutex g_mu;
std::map<std::string, uint32_t>& services() {
  static std::map<std::string, uint32_t> m;
  return m;
}
std::map<uint64_t, bool>& windows() {
  static std::map<uint64_t, bool> m;
  return m;
}

// Changes only ASCII letters, so the result does not depend on the locale. The setter and the
// lookup both use it, which makes service names match in any case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

class NoCsp : public CspPinCache {
 public:
  uint64_t acquire(const std::string&, const std::string&, uint32_t, uint32_t, uint32_t* error) override {
    if (error) *error = kNteKeysetNotDef;
    return 0;
  }
  bool set_param(uint64_t, uint32_t, const std::string&, uint32_t* error) override {
    if (error) *error = kNteKeysetNotDef;
    return false;
  }
  void release(uint64_t) override {}
};

// Null stands for the production sink.
std::atomic<CspPinCache*> g_sink{nullptr};

}  // namespace

uint32_t service_process_id(const std::string& name) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = services().find(lower(name));
  return it == services().end() ? 0 : it->second;
}

void set_service_process_id_for_tests(const std::string& name, uint32_t pid) {
  std::lock_guard<std::mutex> l(g_mu);
  services()[lower(name)] = pid;
}

bool window_exists(uint64_t handle) {
  if (handle == 0) return false;
  std::lock_guard<std::mutex> l(g_mu);
  auto it = windows().find(handle);
  return it != windows().end() && it->second;
}

void register_window_for_tests(uint64_t handle, bool exists) {
  std::lock_guard<std::mutex> l(g_mu);
  windows()[handle] = exists;
}

std::string registry_key_in_view(const std::string& key, bool view32) {
  if (!view32) return key;
  // Only a whole first level matches, and its spelling and separator are kept: "Software\X"
  // becomes "Software\Wow6432Node\X", while "SoftwareX\Y" comes back unchanged.
  const size_t sep = key.find_first_of("\\/");
  const std::string first = key.substr(0, sep);
  if (lower(first) != "software") return key;
  // Needed because substr throws when its start lies beyond the end of the string.
  if (sep == std::string::npos) return first + "\\Wow6432Node";
  return first + "\\Wow6432Node" + key.substr(sep);
}

CspPinCache& csp_pin_cache() {
  CspPinCache* s = g_sink.load();
  // Created on first use and never deleted, so the returned reference stays valid even while
  // static objects are being destroyed.
  static NoCsp* none = new NoCsp;
  return s ? *s : *none;
}

// Does not wait for callers that already hold a reference from csp_pin_cache; they go on using the
// previous sink.
void install_csp_pin_cache_for_tests(CspPinCache* sink) { g_sink.store(sink); }

uint64_t RecordingCspPinCache::acquire(const std::string& container, const std::string& provider,
                                       uint32_t prov_type, uint32_t flags, uint32_t* error) {
  add("acquire " + container + "|" + provider + "|" + std::to_string(prov_type) + "|" + std::to_string(flags));
  if (error) *error = 0;
  // Any non-zero value means success. All contexts share this handle, so the record cannot tell
  // which one a later call belongs to.
  return 1;
}

bool RecordingCspPinCache::set_param(uint64_t, uint32_t param, const std::string& value, uint32_t* error) {
  add("set " + std::to_string(param) + " " + value);
  if (error) *error = 0;
  return true;
}

void RecordingCspPinCache::release(uint64_t) { add("release"); }

void RecordingCspPinCache::add(const std::string& line) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    calls_.push_back(line);
  }
  // Runs after the block above has released g_mu, so the callback may call calls() without
  // deadlocking.
  if (on_call) on_call();
}

std::vector<std::string> RecordingCspPinCache::calls() const {
  std::lock_guard<std::mutex> l(g_mu);
  return calls_;
}

}  // namespace plat
