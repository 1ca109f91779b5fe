// The simulated expanded-memory manager used by the probe's tests.
#include "platform/ems/ems.h"

namespace ems {

SimulatedManager::SimulatedManager(int handles, int free_pages, bool installed)
    : handle_limit_(handles), page_limit_(free_pages), installed_(installed) {}

int SimulatedManager::detect() {
    int status = installed_ ? status_ok : status_no_manager;
    calls_.push_back({Op::detect, 0, status});
    return status;
}

int SimulatedManager::allocate_page(Handle &handle) {
    // Counted before any check, so refused calls also use up a number for fail_allocation.
    ++allocations_;
    int status = status_ok;
    // The loop runs to the end: when two entries name the same call, the later one wins.
    for (const auto &[nth, forced] : failures_)
        if (nth == allocations_)
            status = forced;
    // Handles are tested before pages, so with both limits at 2 and two held the answer is
    // status_no_more_handles.
    int held = handles_held();
    if (status == status_ok && !installed_)
        status = status_internal_error;
    else if (status == status_ok && held >= handle_limit_)
        status = status_no_more_handles;
    else if (status == status_ok && held >= page_limit_) // one page per handle
        status = status_no_free_pages;

    Handle granted = 0;
    if (status == status_ok) {
        // With 1 and 3 held, the search stops at 2.
        granted = 1;
        while (held_.count(granted))
            ++granted;
        held_.insert(granted);
        handle = granted;
    }
    calls_.push_back({Op::allocate, granted, status});
    return status;
}

int SimulatedManager::map_page(Handle handle) {
    // A refused handle leaves the earlier mapping in place.
    int status = held_.count(handle) ? status_ok : status_invalid_handle;
    if (status == status_ok)
        mapped_ = handle;
    calls_.push_back({Op::map, handle, status});
    return status;
}

int SimulatedManager::deallocate(Handle handle) {
    int status = held_.erase(handle) ? status_ok : status_invalid_handle;
    // Cleared because the number can be granted again, and its new holder has mapped nothing yet.
    if (status == status_ok && mapped_ == handle)
        mapped_ = 0;
    calls_.push_back({Op::deallocate, handle, status});
    return status;
}

void SimulatedManager::fail_allocation(int nth, int status) {
    // Matched against the running count, so an nth already passed has no effect.
    failures_.emplace_back(nth, status);
}

} // namespace ems
