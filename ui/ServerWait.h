#pragma once
// The window's thread waits for the server in its own event loop: the
// window keeps painting and its timers keep firing, and after a moment a
// box lets the person stop waiting.

#include <QString>

namespace jetdb::ui {

// The box's and its button's object names.
inline constexpr char kServerWaitBox[] = "serverWait";
inline constexpr char kServerWaitAbort[] = "serverWaitAbort";
// How long a wait goes on before the box shows.
inline constexpr int kServerWaitBoxMs = 300;

// Installs the wait for the calling thread (the window's); other threads
// keep waiting in poll().
void InstallServerWait();

}  // namespace jetdb::ui
