// File: context.h
//
// The cancellation signal of the runtime (support/context.h) under the
// names the controllers use: the manager cancels a `Context` on SIGTERM and
// every runnable, informer and worker sees it; a `RequestScope` binds it to
// a thread so the REST requests the thread makes end with reason "Canceled"
// once it is cancelled.
//
//   kube::Context ctx;
//   kube::RequestScope scope(ctx);
//   client.Get(...);   // ends early when ctx is cancelled
#pragma once

#include "support/context.h"

namespace kube {

using support::Context;
using support::CurrentRequestContext;
using support::RequestScope;

}  // namespace kube
