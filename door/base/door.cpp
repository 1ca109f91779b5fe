// Door-wide state and the one exit path.
//
// exit_door runs each registered step at most once, most recent first, also when a step
// itself ends up in exit_door again (the inner call carries on with the steps left), then
// removes the work file and the node's lock file and ends the process with exit code 0.
#include "door/base/door.h"

#include "door/base/call_log.h"
#include "door/base/file_layer.h"
#include "platform/dos/files.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace base {

namespace {

std::vector<void (*)()> &exit_steps() {
    static std::vector<void (*)()> steps;
    return steps;
}

void (*exit_override)() = nullptr;

} // namespace

Settings &settings() {
    static Settings s;
    return s;
}

std::string &work_file() {
    static std::string w;
    return w;
}

std::string join_path(const std::string &dir, const std::string &name) {
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

void add_exit_step(void (*step)()) {
    if (step)
        exit_steps().push_back(step);
}

void set_exit_override(void (*override_fn)()) {
    exit_override = override_fn;
}

void exit_door() {
    if (exit_override)
        exit_override();
    call_log::call_ended(); // first: the steps close the line whose state tells how it ended
    auto &steps = exit_steps();
    while (!steps.empty()) {
        void (*step)() = steps.back();
        steps.pop_back(); // off the list before it runs: a re-entered exit never repeats it
        step();
    }
    if (!work_file().empty()) {
        std::string path = work_file();
        work_file().clear();
        dos::remove_file(path);
    }
    const Settings &s = settings();
    if (!s.host_dir.empty()) // without a host directory there is no node lock to remove
        file_delete(join_path(s.host_dir, "LOCK" + std::to_string(s.node_number) + ".PRG"));
    std::fflush(nullptr);
    std::exit(0);
}

void end_call(const std::string &reason) {
    report_error(reason);
    call_log::set_call_end("fatal error: " + reason);
    exit_door();
}

void early_end(const std::string &reason) {
    report_error(reason);
    // A line that cannot be taken back after a transfer ends a call that had begun.
    call_log::set_call_end(call_log::caller_known() ? "fatal error: " + reason : "start-up failed");
    call_log::call_ended();
    std::fflush(nullptr);
    std::exit(0);
}

} // namespace base
