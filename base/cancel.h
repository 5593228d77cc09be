// The cancellation token: cancelled by the first interrupt (SIGINT), read by the tool runner.
//
// SIGINT is blocked and received through a signalfd, so no handler runs and no thread is
// needed: the runner waits on the signalfd together with the tool's output and exit, and an
// interrupt that comes while no tool runs stays pending until the next run looks.
#pragma once

#include <signal.h>

#include <initializer_list>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

struct CancelToken {
  // Readable once an interrupt is pending; invalid for a token bound to no signal.
  Fd signalFd;
  bool cancelled = false;
  // What a started tool gets: the signal mask from before the binding.
  sigset_t childMask{};
  bool bound = false;
};

// The set of the signals `signals`.
sigset_t signalSet(std::initializer_list<int> signals);

// A token bound to SIGINT: the first interrupt cancels it; later ones have no effect.
Result<CancelToken> bindInterrupt();

// True once the token is cancelled; reads a pending interrupt without waiting.
bool isCancelled(CancelToken& ctx);

// Waits up to `timeoutMs` milliseconds for the token to be cancelled; true once it is. A token
// bound to no signal is only checked, not waited on, beyond sleeping out the time.
bool waitCancelled(CancelToken& ctx, int timeoutMs);

// The error of a run refused because the token is cancelled: "context canceled". It stands for
// ECANCELED, as does the error of a tool killed because of the token.
Error canceledError();

// True when `e`, or a cause it wraps, is a run refused or killed because of the token.
bool isCancellation(const Error& e);

}  // namespace camsweep
