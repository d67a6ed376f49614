// File: context.h
//
// A cancellation signal shared by copies, in the manner of Go's context:
// the controller manager cancels it on SIGTERM and every runnable, informer
// and worker sees it; HTTP requests made under it end when it is cancelled.
// Children are cancelled with their parent.
//
//   support::Context ctx;
//   std::thread t([ctx] { while (!ctx.WaitFor(std::chrono::seconds(1))) Poll(); });
//   ctx.Cancel();
//
// Thread-safe; copies are cheap and refer to the same signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace support {

class Context {
 public:
  Context() : state_(std::make_shared<State>()) {}

  // A context cancelled when this one is (or by itself).
  Context Child() const {
    Context c;
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      c.state_->cancelled = true;
    } else {
      state_->children.push_back(c.state_);
    }
    return c;
  }

  void Cancel() const { CancelState(state_); }
  bool Done() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
  }
  // Waits up to `d`; returns true when cancelled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
  }
  void Wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
  // Runs `f` once when the context is cancelled (at once if it already is).
  void OnCancel(std::function<void()> f) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled) {
        state_->callbacks.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::function<void()>> callbacks;
  };
  static void CancelState(const std::shared_ptr<State>& s) {
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return;
      s->cancelled = true;
      children.swap(s->children);
      callbacks.swap(s->callbacks);
    }
    s->cv.notify_all();
    for (auto& f : callbacks) f();
    for (auto& w : children) {
      if (auto c = w.lock()) CancelState(c);
    }
  }
  std::shared_ptr<State> state_;
};

namespace internal {
inline thread_local const Context* request_context = nullptr;
}  // namespace internal

// Binds `ctx` to the calling thread while the scope lives: the HTTP requests
// the thread makes meanwhile (the Kubernetes REST client's and every other
// client built on http/client.h) end with reason "Canceled" once `ctx` is
// cancelled, also a request already under way. Controllers bind each
// reconcile to their context this way, so a stopping manager does not wait
// for requests whose answers nobody needs. Scopes nest.
class RequestScope {
 public:
  explicit RequestScope(const Context& ctx) : previous_(internal::request_context) {
    internal::request_context = &ctx;
  }
  ~RequestScope() { internal::request_context = previous_; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const Context* previous_;
};

// The context bound to the calling thread by the innermost RequestScope, or
// null.
inline const Context* CurrentRequestContext() { return internal::request_context; }

}  // namespace support
