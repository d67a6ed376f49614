/*
 * Runs one replica's side of Lease-based leader election through the API client. TryAcquireOrRenew
 * reads the Lease, creates it when absent, and writes this identity into it when it is free,
 * expired or already ours. Run calls it in an acquire loop and then a renew loop, and Release
 * clears the holder on a clean stop. Expiry is judged on the local steady clock from when the
 * lease spec was last seen to change, kept in observed_, observed_time_ and observed_set_, never
 * from the timestamps written in the lease.
 */
#include "kube/leaderelection.h"

#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "kube/errors.h"
#include "support/log.h"

namespace kube {
namespace {

// Builds a random version-4 UUID: the literal 4 is the version digit, and the fourth group keeps
// 14 random bits with the top two bits set to the 10 variant.
std::string RandomUuid() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  const std::uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(((b >> 48) & 0x3fff) | 0x8000),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Compares only the modeled spec fields, so a change confined to extra does not restart the expiry
// clock.
bool SameSpec(const LeaseSpec& a, const LeaseSpec& b) {
  return a.holder_identity == b.holder_identity && a.renew_time == b.renew_time &&
         a.acquire_time == b.acquire_time && a.lease_transitions == b.lease_transitions &&
         a.lease_duration_seconds == b.lease_duration_seconds;
}

}  // namespace

std::string DefaultLeaderIdentity() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  return std::string(host) + "_" + RandomUuid();
}

LeaderElector::LeaderElector(ApiClient& api, LeaderElectionConfig cfg) : api_(api), cfg_(std::move(cfg)) {
  if (cfg_.identity.empty()) cfg_.identity = DefaultLeaderIdentity();
  if (cfg_.master_status) cfg_.master_status->WithLabels({cfg_.name}).Set(0);
}

bool LeaderElector::TryAcquireOrRenew() {
  const Resource& res = Lease::GetResource();
  const std::string now = NowMicroTime();
  // Whole seconds, at least 1: 15000 ms gives 15, while 500 ms truncates to 0 and becomes 1.
  const std::int64_t duration_s =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(cfg_.lease_duration).count());
  auto got = api_.Get(res, cfg_.namespace_, cfg_.name);
  if (!got) {
    if (!IsNotFound(got.error())) {
      support::Log().WithName("leaderelection").Error(got.error(), "error retrieving resource lock",
                                                     "lease", cfg_.namespace_ + "/" + cfg_.name);
      return false;
    }
    Lease lease;
    lease.metadata.name = cfg_.name;
    lease.metadata.namespace_ = cfg_.namespace_;
    lease.spec.holder_identity = cfg_.identity;
    lease.spec.lease_duration_seconds = duration_s;
    lease.spec.acquire_time = now;
    lease.spec.renew_time = now;
    lease.spec.lease_transitions = 0;
    auto created = api_.Create(res, cfg_.namespace_, Json(lease));
    // A failed create, for example when another replica created the lease first, is a failed
    // attempt; the next call reads the winner's lease.
    if (!created) return false;
    observed_ = lease.spec;
    observed_time_ = std::chrono::steady_clock::now();
    observed_set_ = true;
    return true;
  }
  auto lease = Decode<Lease>(*got);
  if (!lease) return false;
  const auto local_now = std::chrono::steady_clock::now();
  // A holder that renews changes renew_time and so restarts the clock; a spec left unchanged for
  // its whole duration counts as expired.
  if (!observed_set_ || !SameSpec(observed_, lease->spec)) {
    observed_ = lease->spec;
    observed_time_ = local_now;
    observed_set_ = true;
  }
  const std::string holder = lease->spec.holder_identity.value_or("");
  const auto held_for = std::chrono::seconds(lease->spec.lease_duration_seconds.value_or(duration_s));
  // Example: another holder with duration 15 whose spec last changed at local time T is left alone
  // until T+15 s; an empty holder, as Release leaves it, is taken at once.
  if (!holder.empty() && holder != cfg_.identity && observed_time_ + held_for > local_now) {
    return false;  // held by another replica and not expired
  }
  Lease next = *lease;
  // Renewing keeps acquire_time and lease_transitions; taking over from another or an empty holder
  // resets acquire_time and adds one to lease_transitions.
  if (holder == cfg_.identity) {
    next.spec.renew_time = now;
  } else {
    next.spec.acquire_time = now;
    next.spec.renew_time = now;
    next.spec.lease_transitions = lease->spec.lease_transitions.value_or(0) + 1;
  }
  next.spec.holder_identity = cfg_.identity;
  next.spec.lease_duration_seconds = duration_s;
  // A conflict, which the API returns when the lease changed after it was read, is an expected
  // race between replicas and is not logged.
  auto updated = api_.Update(res, cfg_.namespace_, Json(next));
  if (!updated) {
    if (!IsConflict(updated.error())) {
      support::Log().WithName("leaderelection").Error(updated.error(), "failed to update lease",
                                                     "lease", cfg_.namespace_ + "/" + cfg_.name);
    }
    return false;
  }
  observed_ = next.spec;
  observed_time_ = std::chrono::steady_clock::now();
  return true;
}

void LeaderElector::Release() {
  const Resource& res = Lease::GetResource();
  auto got = api_.Get(res, cfg_.namespace_, cfg_.name);
  if (!got) return;
  auto lease = Decode<Lease>(*got);
  if (!lease || lease->spec.holder_identity.value_or("") != cfg_.identity) return;
  Lease next = *lease;
  next.spec.holder_identity = "";
  // With the holder cleared, another replica's next TryAcquireOrRenew takes the lease without
  // waiting for expiry.
  next.spec.lease_duration_seconds = 1;
  next.spec.renew_time = NowMicroTime();
  auto updated = api_.Update(res, cfg_.namespace_, Json(next));
  if (!updated) {
    support::Log().WithName("leaderelection").Error(updated.error(), "failed to release lease",
                                                   "lease", cfg_.namespace_ + "/" + cfg_.name);
  }
}

support::Status LeaderElector::Run(const Context& ctx, const std::function<void(const Context&)>& on_started) {
  auto log = support::Log().WithName("leaderelection");
  std::mt19937 rng{std::random_device{}()};
  const std::string lock_name = cfg_.namespace_ + "/" + cfg_.name;
  log.Info("attempting to acquire leader lease", "lease", lock_name);
  // Acquire: every retry period with jitter factor 1.2.
  for (;;) {
    if (ctx.Done()) return support::Ok();
    if (TryAcquireOrRenew()) break;
    // Scales the wait by 1 to 2.2: with the 2000 ms default, each retry waits between 2000 and
    // 4400 ms.
    const double jitter = 1.0 + 1.2 * std::uniform_real_distribution<double>(0, 1)(rng);
    if (ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.retry_period * jitter))) {
      return support::Ok();
    }
  }
  leader_.store(true);
  if (cfg_.master_status) cfg_.master_status->WithLabels({cfg_.name}).Set(1);
  log.Info("successfully acquired lease", "lease", lock_name, "identity", cfg_.identity);
  Context lead = ctx.Child();
  // on_started runs on this thread before the first renewal, so it must return promptly; no
  // renewal is attempted while it runs.
  on_started(lead);
  auto last_renew = std::chrono::steady_clock::now();
  support::Status result;
  for (;;) {
    // A failed renewal is tolerated until renew_deadline has passed since the last success, so
    // with the 2 s and 10 s defaults about five failures in a row lose leadership.
    if (ctx.WaitFor(cfg_.retry_period)) break;
    if (TryAcquireOrRenew()) {
      last_renew = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - last_renew > cfg_.renew_deadline) {
      result = support::Fail("leader election lost");
      break;
    }
  }
  leader_.store(false);
  if (cfg_.master_status) cfg_.master_status->WithLabels({cfg_.name}).Set(0);
  // Leader work is cancelled before any release, and release happens only while result is still
  // Ok, meaning ctx ended; a lost lease is left untouched.
  lead.Cancel();
  if (result) {
    if (cfg_.release_on_cancel) Release();
  } else {
    log.Error(result.error(), "leader election lost", "lease", lock_name);
  }
  return result;
}

}  // namespace kube
