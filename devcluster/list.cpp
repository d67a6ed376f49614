// Reads: get, and list with label and field selectors and paging. A page
// ends with a continue token (base64url JSON of the list's resourceVersion
// and the next key) that expires with the watch history.
#include <algorithm>

#include "devcluster/engine_internal.h"
#include "support/base64.h"

namespace devcluster {

// An injected fault for the "get" verb on this resource is returned before the lock is taken, so a
// faulted call never reads the store. The store key comes from the served resource with the
// namespace and name, and a miss reports 404 under the served resource's own name.
Reply Engine::Get(const kube::Resource& r, std::string_view ns, std::string_view name) {
  if (auto f = impl_->Fault("get", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  const Collection& c = impl_->colls[s->coll];
  auto it = c.objects.find(Impl::Key(*s, ns, name));
  if (it == c.objects.end()) return Reply::Error(kube::NotFoundStatus(s->info.resource, name));
  return Reply::Of(200, View(*s, *it->second.obj));
}

namespace {

// State carried between list pages: `rv` is the resourceVersion every page reports, and `start` is
// the smallest key the next page may return.
struct ContinueToken {
  std::uint64_t rv = 0;
  std::string start;
};

// The token is a JSON object with a version marker, `rv` and `start`, encoded as unpadded
// base64url.
std::string EncodeContinue(std::uint64_t rv, const std::string& start) {
  Json j = {{"v", "meta.k8s.io/v1"}, {"rv", rv}, {"start", start}};
  return support::Base64Encode(Text(j), support::kBase64RawUrl);
}

// Padded and unpadded base64url are both accepted, and the JSON is parsed without exceptions. Any
// bad encoding, non-object, or missing or wrongly typed `rv` or `start` yields nullopt. The "v"
// member is not checked.
std::optional<ContinueToken> DecodeContinue(std::string_view token) {
  auto raw = support::Base64DecodeAnyPadding(token, support::Base64Alphabet::kUrl);
  if (!raw) return std::nullopt;
  Json j = Json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("rv") || !j["rv"].is_number_unsigned() ||
      !j.contains("start") || !j["start"].is_string()) {
    return std::nullopt;
  }
  return ContinueToken{j["rv"].get<std::uint64_t>(), j["start"].get<std::string>()};
}

}  // namespace

// Returns the Status to reject the request with, or nullopt once both selectors parse and every
// field is allowed; `ls` and `fs` are written only on success. metadata.name and
// metadata.namespace pass for every kind. Event views allow what EventFieldLabel accepts, and
// other kinds allow their `field_labels`. For example, a built-in kind with field_labels
// {"spec.nodeName"} asked for "status.phase" answers: "status.phase" is not a known field
// selector: only "metadata.name", "metadata.namespace", "spec.nodeName".
std::optional<ApiStatus> ParseSelectors(const Served& s, const kube::ListOptions& opts, kube::LabelSelector* ls,
                                        kube::FieldSelector* fs) {
  auto l = kube::LabelSelector::Parse(opts.label_selector);
  if (!l) return BadRequest(l.error().message);
  auto f = kube::FieldSelector::Parse(opts.field_selector);
  if (!f) return BadRequest(f.error().message);
  for (const auto& req : f->requirements()) {
    if (req.field == "metadata.name" || req.field == "metadata.namespace") continue;
    if (s.event_view) {
      if (EventFieldLabel(*s.event_view, req.field)) continue;
      return BadRequest("field label not supported: " + req.field);
    }
    if (std::find(s.info.field_labels.begin(), s.info.field_labels.end(), req.field) != s.info.field_labels.end()) {
      continue;
    }
    if (s.info.custom) return BadRequest("field label not supported: " + req.field);
    // Built-in kinds name the selectors they know.
    std::string known = "\"metadata.name\", \"metadata.namespace\"";
    for (const std::string& label : s.info.field_labels) known += ", \"" + label + "\"";
    return BadRequest("\"" + req.field + "\" is not a known field selector: only " + known);
  }
  *ls = std::move(*l);
  *fs = std::move(*f);
  return std::nullopt;
}

Reply Engine::List(const kube::Resource& r, std::string_view ns, const kube::ListOptions& opts) {
  if (auto f = impl_->Fault("list", r.resource, false)) return *f;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ServedPtr s = impl_->Find(r);
  if (!s) return Reply::Error(UnknownResource(r));
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto bad = ParseSelectors(*s, opts, &ls, &fs)) return Reply::Error(*bad);
  // resourceVersionMatch without resourceVersion is refused with 422 Invalid, with details naming
  // meta.k8s.io ListOptions.
  if (!opts.resource_version_match.empty() && opts.resource_version.empty()) {
    ApiStatus st = kube::SimpleStatus(
        422, kube::reason::kInvalid,
        "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden "
        "unless resourceVersion is provided");
    st.details_group = "meta.k8s.io";
    st.details_kind = "ListOptions";
    return Reply::Error(st);
  }
  // Without a token the list reports the current resourceVersion. A valid token replaces it, so
  // every page of one list reports the first page's version.
  std::uint64_t list_rv = impl_->rv;
  std::string start;
  if (!opts.continue_token.empty()) {
    auto tok = DecodeContinue(opts.continue_token);
    if (!tok) return Reply::Error(BadRequest("continue key is not valid: incorrect encoded start resourceVersion"));
    // Tokens older than the compaction point get 410 Gone, and the client must start a new list.
    if (tok->rv < impl_->compacted_rv) {
      return Reply::Error(kube::GoneStatus(
          "The provided continue parameter is too old to display a consistent list result. You can start a new list "
          "without the continue parameter."));
    }
    list_rv = tok->rv;
    start = tok->start;
  }
  const Collection& c = impl_->colls[s->coll];
  std::string prefix;
  if (s->info.resource.namespaced && !ns.empty()) prefix = std::string(ns) + "/";
  // The scan starts at whichever is later of the namespace prefix and the token's start key. With
  // ns "a" and start "a/x\0" it begins just after "a/x". With no token it begins at "a/", and with
  // an empty prefix it begins at the first key.
  auto it = c.objects.lower_bound(std::max(prefix, start));
  Json items = Json::array();
  // Items of built-in kinds drop apiVersion and kind, which the list's own kind and apiVersion
  // carry.
  const bool strip = !s->info.custom;
  std::string last_key;
  bool more = false;
  std::int64_t remaining = 0;
  const bool selecting = !ls.Empty() || !fs.Empty();
  for (; it != c.objects.end() && it->first.starts_with(prefix); ++it) {
    if (!Selected(*s, *it->second.obj, ls, fs)) continue;
    // A limit of zero or less returns every match. Past the limit, a selecting list stops at the
    // first extra match. A list without selectors keeps scanning to count all remaining objects
    // for remainingItemCount.
    if (opts.limit > 0 && static_cast<std::int64_t>(items.size()) >= opts.limit) {
      more = true;
      if (selecting) break;
      ++remaining;
      continue;
    }
    Json item = View(*s, *it->second.obj);
    if (strip) {
      item.erase("apiVersion");
      item.erase("kind");
    }
    items.push_back(std::move(item));
    last_key = it->first;
  }
  Json meta = {{"resourceVersion", std::to_string(list_rv)}};
  if (more) {
    // Appending a NUL gives the smallest key greater than the last one returned, so the next
    // page's lower_bound skips it: "default/b" becomes "default/b\0".
    meta["continue"] = EncodeContinue(list_rv, last_key + std::string(1, '\0'));
    if (!selecting) meta["remainingItemCount"] = remaining;
  }
  return Reply::Of(200, Json{{"kind", s->info.list_kind},
                             {"apiVersion", s->info.resource.ApiVersion()},
                             {"metadata", std::move(meta)},
                             {"items", std::move(items)}});
}

}  // namespace devcluster
