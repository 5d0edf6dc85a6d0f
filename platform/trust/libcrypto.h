// libcrypto as the platform starts it: without its exit-time clean-up. On
// Windows a process's crypto provider is not torn down under threads that
// still run while the process ends; here libcrypto would free its state in
// an exit handler, and a thread still sealing or hashing then crashes.
//
// Every file of the platform that calls libcrypto, or a library built on it,
// includes this header: the start then happens while the program starts,
// before any thread of it can reach libcrypto (only the first start counts).
// Internal to the platform layer.
#pragma once

namespace winsim {

bool StartLibcrypto();

namespace {
[[maybe_unused]] const bool kLibcryptoStarted = StartLibcrypto();
}  // namespace

}  // namespace winsim
