/*
 * Implements Client's non-template reads: a paged list of raw JSON items, plus Get and List for
 * kinds named only by a GroupVersionKind. When a cache is set, Get uses it, and List does too
 * unless a field selector is given. Otherwise the scheme maps the kind to a resource and the
 * server answers.
 */
#include "kube/typed_client.h"

namespace kube {

// match_labels are joined as "k=v" pairs with commas in map key order. Pages of 500 are fetched,
// following metadata.continue until it is missing or empty, and items from every page are appended
// in order.
support::Result<std::vector<Json>> Client::ListJson(const Resource& r, const ClientListOptions& opts) {
  ListOptions lo;
  for (const auto& [k, v] : opts.match_labels) {
    if (!lo.label_selector.empty()) lo.label_selector += ",";
    lo.label_selector += k + "=" + v;
  }
  lo.field_selector = opts.field_selector;
  lo.limit = 500;
  std::vector<Json> out;
  for (;;) {
    ASSIGN_OR_RETURN(Json list, api_.List(r, opts.namespace_, lo));
    if (auto items = list.find("items"); items != list.end() && items->is_array()) {
      for (auto& item : *items) out.push_back(std::move(item));
    }
    std::string cont;
    if (auto m = list.find("metadata"); m != list.end() && m->is_object()) {
      if (auto c = m->find("continue"); c != m->end() && c->is_string()) cont = c->get<std::string>();
    }
    if (cont.empty()) break;
    lo.continue_token = std::move(cont);
  }
  return out;
}

support::Result<Unstructured> Client::Get(const GroupVersionKind& gvk, std::string_view ns, std::string_view name) {
  if (cache_) {
    ASSIGN_OR_RETURN(std::shared_ptr<const Unstructured> p, cache_->GetUnstructured(gvk, ns, name));
    return Unstructured(*p);
  }
  ASSIGN_OR_RETURN(Resource r, scheme_.ResourceFor(gvk));
  auto j = api_.Get(r, ns, name);
  if (!j) {
    // A 404 without a Status body means the resource itself is not served.
    if (j.error().code == 404 && j.error().reason == "NotFound" &&
        j.error().message.rfind("the server responded", 0) == 0) {
      return NoMatchError(gvk);
    }
    return support::Fail(std::move(j).error());
  }
  return Decode<Unstructured>(*j);
}

support::Result<std::vector<Unstructured>> Client::List(const GroupVersionKind& gvk, const ClientListOptions& opts) {
  std::vector<Unstructured> out;
  // The cache is given only the namespace and match_labels, so a field selector forces a server
  // read.
  if (cache_ && opts.field_selector.empty()) {
    ASSIGN_OR_RETURN(auto items, cache_->ListUnstructured(gvk, opts.namespace_, opts.match_labels));
    for (const auto& p : items) out.push_back(*p);
    return out;
  }
  ASSIGN_OR_RETURN(Resource r, scheme_.ResourceFor(gvk));
  auto items = ListJson(r, opts);
  if (!items) {
    // Any 404 while listing is reported as NoMatchError for the kind.
    if (items.error().code == 404) return NoMatchError(gvk);
    return support::Fail(std::move(items).error());
  }
  for (Json& j : *items) {
    // Items of built-in lists carry no apiVersion/kind.
    if (!j.contains("kind")) {
      j["apiVersion"] = gvk.ApiVersion();
      j["kind"] = gvk.kind;
    }
    // One item that fails to decode fails the whole list.
    ASSIGN_OR_RETURN(Unstructured u, Decode<Unstructured>(j));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace kube
