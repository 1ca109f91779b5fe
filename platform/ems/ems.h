// The expanded-memory manager, as cacheprobe sees it.
//
// One small interface over the four services the probe needs: find the manager, get a
// handle of one 16,384-byte page, map a handle's logical page 0 into physical page 0 of
// the page frame, give a handle and its page back. Every call returns a status: 0 is
// success, anything else is the manager's refusal (the usual codes are named below);
// detect() alone answers -1 for "no manager here". An out-argument is defined only when 0
// is returned.
//
// system_manager() is the machine's own: a Linux host has no expanded memory, so its
// detect() reports none and the other calls refuse. SimulatedManager stands in for a real
// one in tests: a chosen number of handles and free pages, every call recorded, and any
// chosen allocation made to fail.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace ems {

using Handle = std::uint16_t;

constexpr long page_size_bytes = 16384;

// Status codes, as expanded-memory managers report them.
constexpr int status_ok = 0;
constexpr int status_no_manager = -1;        // detect(): nothing installed
constexpr int status_internal_error = 0x80;  // the manager cannot serve the call
constexpr int status_invalid_handle = 0x83;  // the handle is not one it granted
constexpr int status_no_more_handles = 0x85; // every handle is in use
constexpr int status_no_free_pages = 0x88;   // not enough unallocated pages

class Manager {
  public:
    virtual ~Manager() = default;
    // 0 when a manager is installed, status_no_manager otherwise.
    virtual int detect() = 0;
    // A new handle owning exactly one page; handle is set only on success.
    virtual int allocate_page(Handle &handle) = 0;
    // Logical page 0 of handle into physical page 0.
    virtual int map_page(Handle handle) = 0;
    // Gives handle and its page back.
    virtual int deallocate(Handle handle) = 0;
};

// The host's manager: always absent on POSIX.
Manager &system_manager();

// A manager for tests. Handles are numbered from 1 (0 is the operating system's own) and
// the lowest free number is granted first, so a released handle is reused. At most
// `handles` handles and `free_pages` pages are held at a time; beyond them allocation
// fails with status_no_more_handles or status_no_free_pages.
class SimulatedManager final : public Manager {
  public:
    enum class Op { detect, allocate, map, deallocate };
    struct Call {
        Op op;
        Handle handle; // the handle passed or granted; 0 for detect and failed allocations
        int status;
        bool operator==(const Call &) const = default;
    };

    SimulatedManager(int handles, int free_pages, bool installed = true);

    int detect() override;
    int allocate_page(Handle &handle) override;
    int map_page(Handle handle) override;
    int deallocate(Handle handle) override;

    // Makes the nth allocate_page call (counted from 1 over this object's life) fail
    // with status, whatever the handles and pages left.
    void fail_allocation(int nth, int status = status_internal_error);

    const std::vector<Call> &calls() const { return calls_; }
    int handles_held() const { return static_cast<int>(held_.size()); }
    // The handle last mapped into physical page 0, 0 when none.
    Handle mapped() const { return mapped_; }

  private:
    int handle_limit_;
    int page_limit_;
    bool installed_;
    int allocations_ = 0;
    std::vector<std::pair<int, int>> failures_; // (nth allocation, status)
    std::set<Handle> held_;
    Handle mapped_ = 0;
    std::vector<Call> calls_;
};

} // namespace ems
