// The layer's seam: every replaceable Windows function is called through a
// table of function pointers, one table per area. A test swaps single entries
// (see platform::ApiOverride) to script failures or features Linux lacks.
#pragma once

#include <utility>

// Declares, from an X-list of (return type, name, (parameters), (arguments)):
//   platform::<area>_api           the table type
//   platform::g_<area>             the table in use
//   platform::<area>_defaults()    the Linux implementations
#define PLATFORM_API_FIELD(ret, name, params, args) ret(*name) params;

#define PLATFORM_DECLARE_API(area, LIST)                       \
  namespace platform {                                         \
  struct area##_api {                                          \
    LIST(PLATFORM_API_FIELD)                                   \
  };                                                           \
  extern area##_api g_##area;                                  \
  const area##_api& area##_defaults();                         \
  }

// Each area header then defines its global callers, for example
//   #define X(ret, name, params, args) inline ret name params { return platform::g_sync.name args; }

// In the area's source file: declares the Linux implementations as
// platform::<area>_impl::<name> and defines g_<area> and <area>_defaults().
// The table is constant-initialised, so calls made by other static
// initialisers already find it filled.
#define PLATFORM_API_IMPL_DECL(ret, name, params, args) ret name params;
#define PLATFORM_API_DEFAULT(ret, name, params, args) .name = &name,

#define PLATFORM_DEFINE_API(area, LIST)                             \
  namespace platform {                                              \
  namespace area##_impl {                                           \
  LIST(PLATFORM_API_IMPL_DECL)                                      \
  inline constexpr area##_api kDefaults = {LIST(PLATFORM_API_DEFAULT)}; \
  }                                                                 \
  constinit area##_api g_##area = area##_impl::kDefaults;           \
  const area##_api& area##_defaults() { return area##_impl::kDefaults; } \
  }

namespace platform {

// Replaces one table entry for the life of the object, then restores it.
// Usage: platform::ApiOverride o(platform::g_sync.SetEvent, &MyFake);
template <class Fn>
class ApiOverride {
 public:
  ApiOverride(Fn& slot, Fn replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
  ~ApiOverride() { slot_ = saved_; }
  ApiOverride(const ApiOverride&) = delete;
  ApiOverride& operator=(const ApiOverride&) = delete;

 private:
  Fn& slot_;
  Fn saved_;
};

}  // namespace platform
