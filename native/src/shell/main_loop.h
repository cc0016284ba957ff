// Work handed to the main loop from any thread: GTK and the app's D-Bus
// objects are used there only.
#pragma once

#include <future>
#include <utility>

#include <glib.h>

namespace lumaro {

template <typename Job>
void on_main_loop(Job job) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

// Runs `job` on the main loop and waits for what it gives. Never from the
// main loop's own thread, which would wait for itself.
template <typename Job>
auto on_main_loop_and_wait(Job job) -> decltype(job()) {
    using Value = decltype(job());
    std::promise<Value> promise;
    std::future<Value> done = promise.get_future();
    on_main_loop([&promise, job = std::move(job)]() mutable {
        if constexpr (std::is_void_v<Value>) {
            job();
            promise.set_value();
        } else {
            promise.set_value(job());
        }
    });
    return done.get();
}

}  // namespace lumaro
