// The host's expanded-memory manager on POSIX: there is none. Linux gives a process its
// memory directly, so detection reports no manager and every service refuses.
#include "platform/ems/ems.h"

namespace ems {
namespace {

class AbsentManager final : public Manager {
  public:
    int detect() override { return status_no_manager; }
    int allocate_page(Handle &) override { return status_internal_error; }
    int map_page(Handle) override { return status_internal_error; }
    int deallocate(Handle) override { return status_internal_error; }
};

} // namespace

Manager &system_manager() {
    static AbsentManager manager;
    return manager;
}

} // namespace ems
