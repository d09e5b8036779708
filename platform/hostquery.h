// Stand-ins for the host services the minidriver front asks about: the process id
// of a named service, whether a window handle names a window, the 32-bit registry
// view, and the CSP's PIN cache. Each answers what this platform has (no services,
// no windows, no CSP) and can be set by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Process id of the running service `name`, 0 when none (always, unless a test set one).
uint32_t service_process_id(const std::string& name);
void set_service_process_id_for_tests(const std::string& name, uint32_t pid);

// True when `handle` names an existing window: 0 never does; others only when a test
// registered them.
bool window_exists(uint64_t handle);
void register_window_for_tests(uint64_t handle, bool exists);

// The key path of `key` in the 32-bit registry view: "Wow6432Node" after the first
// level "SOFTWARE" (any case); other keys are shared by both views.
std::string registry_key_in_view(const std::string& key, bool view32);

// The CSP PIN cache: acquire a provider context on a container, set a parameter,
// release it. Production has no CSP: acquiring fails with NTE_KEYSET_NOT_DEF after a
// log line. A test installs a sink that records.
struct CspPinCache {
  virtual ~CspPinCache() = default;
  // Handle (non-zero) or 0 with *error set.
  virtual uint64_t acquire(const std::string& container, const std::string& provider, uint32_t prov_type,
                           uint32_t flags, uint32_t* error) = 0;
  virtual bool set_param(uint64_t handle, uint32_t param, const std::string& value, uint32_t* error) = 0;
  virtual void release(uint64_t handle) = 0;
};
constexpr uint32_t kNteKeysetNotDef = 0x80090019;
constexpr uint32_t kProvRsaFull = 1;
constexpr uint32_t kCryptSilent = 0x40;
constexpr uint32_t kPpKeyExchangePin = 32;
constexpr uint32_t kPpSignaturePin = 33;

// The process's sink (the production one unless a test installed another).
CspPinCache& csp_pin_cache();
// nullptr restores the production sink. The caller keeps `sink` alive while installed.
void install_csp_pin_cache_for_tests(CspPinCache* sink);

// A sink that records every call as one line ("acquire <container>|<provider>|<type>|
// <flags>", "set <param> <value>", "release").
class RecordingCspPinCache : public CspPinCache {
 public:
  uint64_t acquire(const std::string& container, const std::string& provider, uint32_t prov_type, uint32_t flags,
                   uint32_t* error) override;
  bool set_param(uint64_t handle, uint32_t param, const std::string& value, uint32_t* error) override;
  void release(uint64_t handle) override;
  std::vector<std::string> calls() const;
  // Called after every recorded call (under no lock), e.g. to wake a waiting test.
  std::function<void()> on_call;

 private:
  void add(const std::string& line);
  mutable std::vector<std::string> calls_;
};

}  // namespace plat
