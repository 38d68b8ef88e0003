// Start-up of the launcher's backend and the assembly of the application around it.
#pragma once

#include <pthread.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "session/store.hpp"
#include "shell/app.hpp"

namespace krvn {

// The one-time start-up, run by the shell on the main thread before anything is served: logging,
// configuration, settings, the shared state, the voice engine, the tray and the background
// tasks, in that order. The error ends start-up.
std::expected<void, std::string> setup_hook(shell::AppHandle& app);

// Sign-ins and sign-outs as control values on the voice engine's control channel, when a voice
// hub is registered; a renewal sends nothing. Holds the application weakly.
session::ChangeHook voice_control_hook(const shell::AppHandle& app);

// The single-instance key: the application id, plus "-" and the profile when one is given, so
// that profiles run side by side while a second start of the same profile hands over.
std::string instance_key(const std::optional<std::string>& profile);
// The key for the profile of this process.
std::string instance_key();

// The builder with the plugins in order, the start-up hook, the window and run event handlers and
// the dispatcher; the caller picks the backend.
shell::Builder make_builder();

// How the context thread is started: pthread_create's signature and result (0 or an errno value).
using ThreadCreate = int (*)(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                             void* arg);

// Builds the context on a thread with an 8 MiB stack; the error is the text `run` reports before
// it ends with exit code 101.
std::expected<shell::AppContext, std::string> build_context_on_big_stack(
    ThreadCreate create = &pthread_create);

// Builds and runs the application on the GTK backend; returns the process exit code.
int run(ThreadCreate create = &pthread_create);

}  // namespace krvn
