/*
 * Implements the test environment declared in env.h. The engine runs in process behind a
 * MemoryClient; a FaultyClient wraps that and is what the typed client and the code under test
 * use, while the Env helpers and the event recorder go straight to memory_ and never see fault
 * rules. A fault rule is a callable checked under a mutex before each call is passed on; FailCalls
 * builds a counted rule from a CallMatch. Writes and Events flush the recorder first, so event
 * writes are counted and visible.
 */
#include "operator/testing/env.h"

#include <algorithm>
#include <cstdlib>

#include "api/v1alpha1/crd.h"
#include "api/v1alpha1/register.h"

namespace op::testenv {

// Each setter returns *this so matches chain, as in Calls("update",
// "agents").In("team").Named("a").
CallMatch& CallMatch::In(std::string ns) {
  namespace_ = std::move(ns);
  return *this;
}

CallMatch& CallMatch::Named(std::string n) {
  name = std::move(n);
  return *this;
}

CallMatch& CallMatch::Subresource(std::string s) {
  subresource = std::move(s);
  return *this;
}

// Empty strings act as wildcards. Subresource is optional so that "unset" (match any) differs from
// "" (only calls on the object itself); a set resource never matches a call whose resource pointer
// is null.
bool CallMatch::Matches(const Call& c) const {
  if (!verb.empty() && verb != c.verb) return false;
  if (!resource.empty() && (c.resource == nullptr || resource != c.resource->resource)) return false;
  if (!namespace_.empty() && namespace_ != c.namespace_) return false;
  if (!name.empty() && name != c.name) return false;
  if (subresource && *subresource != c.subresource) return false;
  return true;
}

CallMatch Calls(std::string verb, std::string resource) {
  CallMatch m;
  m.verb = std::move(verb);
  m.resource = std::move(resource);
  return m;
}

// Status 500 with the InternalError reason, as the API server sends for a failure on its side.
support::Error ServerError(std::string message) {
  return support::Error(std::move(message), 500, std::string(kube::reason::kInternalError));
}

support::Error ConflictError(const kube::Resource& r, std::string_view name) {
  return kube::StaleConflictStatus(r, name).ToError();
}

support::Error NotFoundError(const kube::Resource& r, std::string_view name) {
  return kube::NotFoundStatus(r, name).ToError();
}

// ---- FaultyClient ----

namespace {

// Returns a view into `obj`, or empty when metadata.name is absent or not a string; the view is
// valid only while `obj` lives.
std::string_view BodyName(const kube::Json& obj) {
  if (!obj.is_object()) return {};
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return {};
  auto n = m->find("name");
  if (n == m->end() || !n->is_string()) return {};
  return n->get_ref<const std::string&>();
}

// Call holds only views and pointers, so it is valid only for the duration of the Check call it is
// built for.
Call MakeCall(std::string_view verb, const kube::Resource& r, std::string_view ns, std::string_view name,
              std::string_view subresource, const kube::Json* body) {
  Call c;
  c.verb = verb;
  c.resource = &r;
  c.namespace_ = ns;
  c.name = name;
  c.subresource = subresource;
  c.body = body;
  return c;
}

}  // namespace

void FaultyClient::AddRule(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void FaultyClient::ClearRules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Rules run in insertion order under mu_, and the first error wins. Since std::mutex is not
// recursive, a rule that calls AddRule or ClearRules would deadlock.
std::optional<support::Error> FaultyClient::Check(const Call& c) {
  std::lock_guard lock(mu_);
  for (Rule& rule : rules_) {
    if (auto err = rule(c)) return err;
  }
  return std::nullopt;
}

support::Result<kube::Json> FaultyClient::Get(const kube::Resource& r, std::string_view ns, std::string_view name) {
  // Gets, lists, deletes and watches have no body, and lists and watches have no name, so only the
  // verb, resource and namespace can match them.
  if (auto err = Check(MakeCall("get", r, ns, name, "", nullptr))) return *err;
  return inner_.Get(r, ns, name);
}

support::Result<kube::Json> FaultyClient::List(const kube::Resource& r, std::string_view ns,
                                               const kube::ListOptions& opts) {
  if (auto err = Check(MakeCall("list", r, ns, "", "", nullptr))) return *err;
  return inner_.List(r, ns, opts);
}

support::Result<kube::Json> FaultyClient::Create(const kube::Resource& r, std::string_view ns,
                                                 const kube::Json& obj) {
  if (auto err = Check(MakeCall("create", r, ns, BodyName(obj), "", &obj))) return *err;
  return inner_.Create(r, ns, obj);
}

support::Result<kube::Json> FaultyClient::Update(const kube::Resource& r, std::string_view ns,
                                                 const kube::Json& obj) {
  if (auto err = Check(MakeCall("update", r, ns, BodyName(obj), "", &obj))) return *err;
  return inner_.Update(r, ns, obj);
}

support::Result<kube::Json> FaultyClient::UpdateStatus(const kube::Resource& r, std::string_view ns,
                                                       const kube::Json& obj) {
  // Status writes report verb "update" with subresource "status", which is what Calls("update",
  // ...).Subresource("status") matches.
  if (auto err = Check(MakeCall("update", r, ns, BodyName(obj), "status", &obj))) return *err;
  return inner_.UpdateStatus(r, ns, obj);
}

support::Result<kube::Json> FaultyClient::Patch(const kube::Resource& r, std::string_view ns, std::string_view name,
                                                kube::PatchType type, const kube::Json& patch,
                                                std::string_view subresource) {
  // Patches pass their own subresource and name through, so a status patch matches
  // Subresource("status").
  if (auto err = Check(MakeCall("patch", r, ns, name, subresource, &patch))) return *err;
  return inner_.Patch(r, ns, name, type, patch, subresource);
}

support::Result<kube::Json> FaultyClient::Delete(const kube::Resource& r, std::string_view ns, std::string_view name,
                                                 const kube::DeleteOptions& opts) {
  if (auto err = Check(MakeCall("delete", r, ns, name, "", nullptr))) return *err;
  return inner_.Delete(r, ns, name, opts);
}

support::Result<std::unique_ptr<kube::WatchStream>> FaultyClient::Watch(const kube::Resource& r,
                                                                        std::string_view ns,
                                                                        const kube::ListOptions& opts) {
  if (auto err = Check(MakeCall("watch", r, ns, "", "", nullptr))) return *err;
  return inner_.Watch(r, ns, opts);
}

// ---- Env ----

namespace {

devcluster::EngineOptions EngineOptionsForTests() {
  devcluster::EngineOptions o;
  // Tests collect garbage when they mean to (CollectGarbage), so what they
  // read never depends on a background thread's timing.
  o.background_gc = false;
  return o;
}

}  // namespace

Env::Env() : Env(EnvOptions()) {}

// Members are built in declaration order: engine_ first, then memory_ over it, faulty_ over
// memory_, and client_ over faulty_ with scheme_, which already exists at that point.
Env::Env(EnvOptions options)
    : engine_(EngineOptionsForTests()),
      memory_(engine_),
      faulty_(memory_),
      client_(faulty_, scheme_),
      clock_(options.start) {
  api::v1alpha1::AddToScheme(scheme_);
  scheme_.Add<kube::Namespace>();
  scheme_.Add<kube::ConfigMap>();
  scheme_.Add<kube::Secret>();
  scheme_.Add<kube::Lease>();
  scheme_.Add<kube::Event>();
  if (options.install_crds) {
    for (const kube::Resource& r : api::v1alpha1::Resources()) {
      // Each CRD is turned into text and parsed back into a kube::Json before it is applied to the
      // engine.
      Apply(kube::Json::parse(api::v1alpha1::Crd(r).dump()));
    }
  }
  for (const std::string& ns : options.namespaces) CreateNamespace(ns);

  kube::EventRecorderOptions ro;
  ro.reporting_controller = "tavrin-operator";
  ro.reporting_instance = "tavrin-operator-test";
  ro.clock = &clock_;
  // A test may record many events in one go; none may be dropped or delayed.
  ro.qps = 1000;
  ro.burst = 1000;
  // The recorder writes to memory_, not faulty_, so fault rules never block events and events are
  // never counted as calls of the code under test.
  recorder_ = std::make_unique<kube::EventRecorder>(memory_, ro);
}

Env::~Env() {
  // Queued events are written and the recorder is stopped before the engine it writes to is
  // destroyed.
  recorder_->Flush(std::chrono::seconds(5));
  recorder_->Stop();
}

void Env::Apply(const kube::Json& object) {
  devcluster::Reply r = engine_.Apply(object);
  // A refusal records a non-fatal GoogleTest failure and the test continues.
  if (!r.ok()) ADD_FAILURE() << "apply: " << r.ToError().message;
}

void Env::CreateNamespace(std::string_view name) {
  Apply(kube::Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
}

std::optional<kube::Unstructured> Env::FindUnstructured(const kube::GroupVersionKind& gvk, std::string_view ns,
                                                        std::string_view name) {
  auto r = scheme_.ResourceFor(gvk);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return std::nullopt;
  }
  auto j = memory_.Get(*r, ns, name);
  if (!j) {
    // NotFound is an expected answer and gives nullopt silently; any other error also fails the
    // test.
    if (!kube::IsNotFound(j.error())) ADD_FAILURE() << "get " << ns << "/" << name << ": " << j.error().message;
    return std::nullopt;
  }
  auto u = kube::Decode<kube::Unstructured>(*j);
  if (!u) {
    ADD_FAILURE() << "decode " << ns << "/" << name << ": " << u.error().message;
    return std::nullopt;
  }
  // When the stored JSON has no kind, the requested GVK is set so callers can still tell what they
  // hold.
  if (u->Gvk().kind.empty()) u->SetGvk(gvk);
  return *std::move(u);
}

void Env::FailCalls(CallMatch match, support::Error error, int times) {
  // The counter lives in a shared_ptr because the rule is copied into a std::function, and every
  // copy must count down the same value. With times=1 the first matching call gets the error and
  // later calls pass. A negative count is never decremented, so it never reaches 0 and every match
  // fails; times=0 never fires.
  auto left = std::make_shared<int>(times);
  faulty_.AddRule([match = std::move(match), error = std::move(error), left](const Call& c) -> std::optional<support::Error> {
    if (*left == 0 || !match.Matches(c)) return std::nullopt;
    if (*left > 0) --*left;
    return error;
  });
}

void Env::FlushEvents() {
  if (!recorder_->Flush(std::chrono::seconds(10))) ADD_FAILURE() << "events still queued after 10s";
}

std::int64_t Env::Writes(std::string_view resource) {
  // Flushing first makes queued event creates count as writes.
  FlushEvents();
  std::int64_t n = 0;
  for (const char* verb : {"create", "update", "patch", "delete", "deletecollection"}) {
    if (!resource.empty()) {
      n += engine_.RequestCount(verb, resource);
      continue;
    }
    for (const auto& [key, count] : engine_.RequestCounts()) {
      // Keys look like "<verb> <resource>". The space check stops "delete" from also counting
      // "deletecollection events", whose seventh character is 'c', not a space.
      if (key.size() > std::string_view(verb).size() && key.starts_with(verb) && key[std::string_view(verb).size()] == ' ') {
        n += count;
      }
    }
  }
  return n;
}

std::vector<kube::Event> Env::Events() {
  FlushEvents();
  std::vector<kube::Event> out;
  auto list = memory_.List(kube::Event::GetResource(), "", {});
  if (!list) {
    ADD_FAILURE() << "list events: " << list.error().message;
    return out;
  }
  for (const kube::Json& item : (*list)["items"]) {
    auto e = kube::Decode<kube::Event>(item);
    if (!e) {
      ADD_FAILURE() << "decode event: " << e.error().message;
      continue;
    }
    out.push_back(*std::move(e));
  }
  // resourceVersion is compared as a number, so "10" sorts after "9"; a non-numeric value reads as
  // 0 and sorts first.
  auto rv = [](const kube::Event& e) { return std::strtoull(e.metadata.resource_version.c_str(), nullptr, 10); };
  std::sort(out.begin(), out.end(), [&](const kube::Event& a, const kube::Event& b) { return rv(a) < rv(b); });
  return out;
}

std::vector<kube::Event> Env::EventsFor(std::string_view ns, std::string_view name) {
  std::vector<kube::Event> out;
  // Events() returns a fresh vector, so its elements are moved out rather than copied.
  for (kube::Event& e : Events()) {
    if (e.regarding.namespace_ == ns && e.regarding.name == name) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace op::testenv
