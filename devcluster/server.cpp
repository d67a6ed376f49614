/*
 * Serves the HTTPS API: the constructor's handler copies each library request into an HttpRequest
 * and passes it to Handle, which checks the bearer token and body size. Route then serves health,
 * version, OpenAPI and discovery paths itself, and sends resource paths to HandleResource, which
 * parses the path, negotiates JSON, Table or PartialObjectMetadata output and calls the engine. A
 * watch returns a WatchStreamPlan that the handler turns into a chunked stream; Track and Untrack
 * keep the live subscriptions so Stop can end them. Discovery and OpenAPI documents are cached
 * under cache_mu_ and rebuilt only when the engine's registry generation changes. NewToken and
 * LoadOrCreateToken create and persist the token that Handle compares against.
 */
#include "devcluster/server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "devcluster/discovery.h"
#include "devcluster/openapi.h"
#include "devcluster/protobuf.h"
#include "kube/errors.h"
#include "kube/listen.h"
#include "support/hostport.h"
#include "support/strings.h"

namespace devcluster {
namespace {

constexpr std::string_view kJsonType = "application/json";
// The content type of a response rendered as a Table, also used for Table watch streams.
constexpr std::string_view kTableType = "application/json;as=Table;v=v1;g=meta.k8s.io";
constexpr std::string_view kPlainNotFound = "404 page not found\n";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, the whitespace allowed around header list items and parameters.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty segments are dropped, so "//api///v1/" yields ["api", "v1"] and "/" yields nothing.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) segs.emplace_back(path.substr(start, i - start));
  }
  return segs;
}

// Invalid UTF-8 in the body is replaced instead of making dump throw.
HttpResponse JsonResponse(int status, const Json& body, std::string_view content_type = kJsonType) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(content_type);
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

HttpResponse StatusResponse(const kube::ApiStatus& s) { return JsonResponse(s.code, s.ToJson()); }

// Unknown paths get a plain-text 404 rather than a Status object.
HttpResponse PlainNotFound() {
  HttpResponse r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(kPlainNotFound);
  return r;
}

// The method is not part of the message, so every 405 carries the same text.
HttpResponse MethodNotAllowed([[maybe_unused]] std::string_view method) {
  return StatusResponse(kube::SimpleStatus(405, kube::reason::kMethodNotAllowed,
                                           "the server does not allow this method on the requested resource"));
}

// ---- Content negotiation ----------------------------------------------------

enum class Output { kJson, kTable, kPartial, kDiscoveryV2, kDiscoveryV2Beta1 };

struct MediaRange {
  std::string type;  // "application/json"
  std::map<std::string, std::string> params;
};

// Splits an Accept header into media ranges with lower-cased types and parameter names, unquoted
// parameter values and empty types dropped; parameters without '=' are ignored. "application/json;
// as=Table; g=meta.k8s.io" yields type "application/json" with params as and g.
std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view item : support::Split(header, ',')) {
    const std::vector<std::string_view> parts = support::Split(item, ';');
    MediaRange m;
    m.type = Lower(Trim(parts[0]));
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view p = Trim(parts[i]);
      const std::size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view v = Trim(p.substr(eq + 1));
      // Only a value wrapped in a pair of double quotes is unquoted; escapes inside it are kept as
      // written.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      m.params[Lower(Trim(p.substr(0, eq)))] = std::string(v);
    }
    if (!m.type.empty()) out.push_back(std::move(m));
  }
  return out;
}

// The first representation the client accepts among those allowed for this
// endpoint; nullopt when none is (406).
std::optional<Output> Negotiate(std::string_view accept, bool allow_table, bool allow_discovery) {
  // A missing or blank Accept header means plain JSON.
  if (Trim(accept).empty()) return Output::kJson;
  for (const auto& m : ParseAccept(accept)) {
    // Non-JSON ranges, including protobuf, are skipped, so a header listing only those ends in
    // 406.
    const bool json = m.type == "application/json" || m.type == "*/*" || m.type == "application/*";
    if (!json) continue;
    auto param = [&](const char* k) {
      auto it = m.params.find(k);
      return it == m.params.end() ? std::string() : it->second;
    };
    const std::string as = param("as");
    const std::string g = param("g");
    const std::string v = param("v");
    // A JSON range without an `as` parameter wins at once, even after an earlier range that asked
    // for a representation this endpoint does not allow.
    if (as.empty()) return Output::kJson;
    // A Table or partial-metadata request on an endpoint that does not allow them falls through to
    // the next range, so "as=Table, application/json" becomes plain JSON there.
    if (as == "Table" && g == "meta.k8s.io" && (v == "v1" || v == "v1beta1") && allow_table) return Output::kTable;
    if ((as == "PartialObjectMetadata" || as == "PartialObjectMetadataList") && g == "meta.k8s.io" &&
        (v == "v1" || v == "v1beta1") && allow_table) {
      return Output::kPartial;
    }
    // Aggregated discovery needs both the group and a known version; any other version moves on to
    // the next range.
    if (as == "APIGroupDiscoveryList" && g == "apidiscovery.k8s.io" && allow_discovery) {
      if (v == "v2") return Output::kDiscoveryV2;
      if (v == "v2beta1") return Output::kDiscoveryV2Beta1;
    }
  }
  return std::nullopt;
}

HttpResponse NotAcceptable() {
  return StatusResponse(kube::SimpleStatus(406, kube::reason::kNotAcceptable,
                                           "only the following media types are accepted: application/json"));
}

// Drops parameters and case: "Application/JSON; charset=utf-8" becomes "application/json".
std::string MediaType(std::string_view content_type) {
  return Lower(Trim(content_type.substr(0, content_type.find(';'))));
}

// ---- Query parameters -------------------------------------------------------

bool ParseBoolParam(std::string_view v) { return !(v == "0" || v == "false" || v == "False" || v == "FALSE"); }

// The whole value must be a decimal int64: "10x", "" and out-of-range numbers all fail with a 400.
support::Result<std::int64_t> ParseIntParam(std::string_view name, std::string_view v) {
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) {
    return support::Fail("invalid " + std::string(name) + " parameter: strconv.ParseInt: parsing \"" +
                             std::string(v) + "\": invalid syntax",
                         400, "BadRequest");
  }
  return out;
}

// Copies the list and watch parameters; when a parameter is repeated the last value wins. A limit
// or timeoutSeconds that is present but empty is left unset instead of failing the parse.
support::Result<kube::ListOptions> ListOptionsFrom(const HttpRequest& req) {
  kube::ListOptions o;
  o.label_selector = req.Param("labelSelector");
  o.field_selector = req.Param("fieldSelector");
  if (req.HasParam("limit") && !req.Param("limit").empty()) {
    ASSIGN_OR_RETURN(o.limit, ParseIntParam("limit", req.Param("limit")));
  }
  o.continue_token = req.Param("continue");
  o.resource_version = req.Param("resourceVersion");
  o.resource_version_match = req.Param("resourceVersionMatch");
  if (req.HasParam("allowWatchBookmarks")) o.allow_watch_bookmarks = ParseBoolParam(req.Param("allowWatchBookmarks"));
  if (req.HasParam("sendInitialEvents")) o.send_initial_events = ParseBoolParam(req.Param("sendInitialEvents"));
  if (req.HasParam("timeoutSeconds") && !req.Param("timeoutSeconds").empty()) {
    ASSIGN_OR_RETURN(o.timeout_seconds, ParseIntParam("timeoutSeconds", req.Param("timeoutSeconds")));
  }
  return o;
}

// Each dryRun value must be "All", and the request is a dry run when at least one is given;
// without the parameter the result is false.
support::Result<bool> DryRunFrom(const HttpRequest& req) {
  bool dry = false;
  for (auto [it, end] = req.query.equal_range("dryRun"); it != end; ++it) {
    if (it->second != "All") {
      return support::Fail("dryRun: Unsupported value: \"" + it->second + "\": supported values: \"All\"", 400,
                           "BadRequest");
    }
    dry = true;
  }
  return dry;
}

// An empty fieldValidation is accepted and left empty; any other value must be one of the three
// listed.
support::Result<WriteOptions> WriteOptionsFrom(const HttpRequest& req) {
  WriteOptions o;
  ASSIGN_OR_RETURN(o.dry_run, DryRunFrom(req));
  o.field_manager = req.Param("fieldManager");
  o.field_validation = req.Param("fieldValidation");
  if (!o.field_validation.empty() && o.field_validation != "Ignore" && o.field_validation != "Warn" &&
      o.field_validation != "Strict") {
    return support::Fail("fieldValidation: Unsupported value: \"" + o.field_validation +
                             "\": supported values: \"Ignore\", \"Warn\", \"Strict\"",
                         400, "BadRequest");
  }
  return o;
}

// Unlike the other option errors, an unknown policy is reported as 422 Invalid.
support::Result<kube::PropagationPolicy> ParsePropagation(std::string_view v) {
  if (v == "Background") return kube::PropagationPolicy::kBackground;
  if (v == "Foreground") return kube::PropagationPolicy::kForeground;
  if (v == "Orphan") return kube::PropagationPolicy::kOrphan;
  return support::Fail("propagationPolicy: Unsupported value: \"" + std::string(v) +
                           "\": supported values: \"Foreground\", \"Background\", \"Orphan\", \"nil\"",
                       422, "Invalid");
}

// DeleteOptions from the body (JSON) and the query parameters.
support::Result<std::pair<kube::DeleteOptions, bool>> DeleteOptionsFrom(const HttpRequest& req) {
  // Body fields are read first and query parameters applied afterwards, so a propagationPolicy or
  // gracePeriodSeconds in the query overrides the body.
  kube::DeleteOptions o;
  ASSIGN_OR_RETURN(bool dry, DryRunFrom(req));
  if (!Trim(req.body).empty()) {
    Json b;
    if (MediaType(req.Header("content-type")) == kProtobufContentType) {
      auto decoded = DecodeProtobufObject(req.body);
      if (!decoded) return support::Fail(decoded.error().message, 400, "BadRequest");
      // A protobuf body must decode to an object whose kind is DeleteOptions; any other kind is
      // rejected.
      if (decoded->value("kind", "") != "DeleteOptions") {
        return support::Fail("the body of the request could not be read as DeleteOptions", 400, "BadRequest");
      }
      b = std::move(*decoded);
    } else {
      b = Json::parse(req.body, nullptr, false);
    }
    if (b.is_discarded() || !b.is_object()) {
      return support::Fail("the body of the request could not be read as DeleteOptions", 400, "BadRequest");
    }
    // propagationPolicy takes precedence; orphanDependents is read only when no string policy is
    // present, true meaning orphan and false background.
    if (auto it = b.find("propagationPolicy"); it != b.end() && it->is_string()) {
      ASSIGN_OR_RETURN(o.propagation, ParsePropagation(it->get<std::string>()));
    } else if (auto orphan = b.find("orphanDependents"); orphan != b.end() && orphan->is_boolean()) {
      o.propagation = orphan->get<bool>() ? kube::PropagationPolicy::kOrphan : kube::PropagationPolicy::kBackground;
    }
    if (auto it = b.find("gracePeriodSeconds"); it != b.end() && it->is_number_integer()) {
      o.grace_period_seconds = it->get<std::int64_t>();
    }
    if (auto it = b.find("preconditions"); it != b.end() && it->is_object()) {
      if (auto u = it->find("uid"); u != it->end() && u->is_string()) o.precondition_uid = u->get<std::string>();
      if (auto rv = it->find("resourceVersion"); rv != it->end() && rv->is_string()) {
        o.precondition_resource_version = rv->get<std::string>();
      }
    }
    // The body's dryRun list can only turn dry run on; a body without "All" leaves the query's
    // choice as it is.
    if (auto it = b.find("dryRun"); it != b.end() && it->is_array()) {
      for (const auto& d : *it) {
        if (d == "All") dry = true;
      }
    }
  }
  if (req.HasParam("propagationPolicy")) {
    ASSIGN_OR_RETURN(o.propagation, ParsePropagation(req.Param("propagationPolicy")));
  }
  if (req.HasParam("gracePeriodSeconds")) {
    ASSIGN_OR_RETURN(std::int64_t g, ParseIntParam("gracePeriodSeconds", req.Param("gracePeriodSeconds")));
    o.grace_period_seconds = g;
  }
  return std::make_pair(o, dry);
}

// Errors without a code become 400 and errors without a reason become BadRequest.
HttpResponse FromError(const support::Error& e) {
  return StatusResponse(kube::SimpleStatus(e.code ? e.code : 400, e.reason.empty() ? "BadRequest" : e.reason,
                                           e.message));
}

// Reads a create/update body: JSON, or protobuf for the built-in kinds.
support::Result<Json> ReadObjectBody(const HttpRequest& req) {
  const std::string type = MediaType(req.Header("content-type"));
  if (type == kProtobufContentType) {
    auto obj = DecodeProtobufObject(req.body);
    if (!obj) return support::Fail(obj.error().message, 400, "BadRequest");
    return obj;
  }
  if (!type.empty() && type != "application/json" && type != "*/*") {
    return support::Fail("the body of the request was in an unknown format - accepted media types include: "
                         "application/json, application/vnd.kubernetes.protobuf",
                         415, "UnsupportedMediaType");
  }
  Json body;
  // ParseRequestBody reports a bad body as a status, which is returned as this function's error.
  if (auto bad = ParseRequestBody(req.body, &body)) return bad->ToError();
  return body;
}

bool ContainsVerb(const ResourceInfo& info, std::string_view verb) {
  return std::find(info.verbs.begin(), info.verbs.end(), verb) != info.verbs.end();
}

// Reduces an object or list to its metadata: a body with an `items` array becomes a
// PartialObjectMetadataList whose items keep only kind, apiVersion and metadata.
Json PartialOf(const Json& body) {
  auto partial = [](const Json& o) {
    return Json{{"kind", "PartialObjectMetadata"},
                {"apiVersion", "meta.k8s.io/v1"},
                {"metadata", o.contains("metadata") ? o["metadata"] : Json::object()}};
  };
  if (body.contains("items") && body["items"].is_array()) {
    Json items = Json::array();
    for (const auto& i : body["items"]) items.push_back(partial(i));
    return Json{{"kind", "PartialObjectMetadataList"},
                {"apiVersion", "meta.k8s.io/v1"},
                {"metadata", body.contains("metadata") ? body["metadata"] : Json::object()},
                {"items", items}};
  }
  return partial(body);
}

// The gnostic openapi_v2.Document {swagger: "2.0", info: {title, version},
// paths: {}, definitions: {}} in protobuf wire form.
std::string OpenApiV2MinimalProtobuf() {
  // Writes one length-delimited protobuf field: the tag byte is the field number shifted left by
  // three with wire type 2. The length is one byte, so a valid encoding needs each payload shorter
  // than 128 bytes.
  auto field = [](int number, const std::string& payload) {
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(payload.size()) + payload;
  };
  // The nested message is encoded first so that it can be written as the payload of an outer
  // field.
  const std::string info = field(1, "Kubernetes") + field(2, std::string(kServerGitVersion));
  return field(1, "2.0") + field(2, info) + field(8, "") + field(9, "");
}

}  // namespace

// ---- HttpRequest ---------------------------------------------------------------

std::string HttpRequest::Header(std::string_view name) const {
  // Header names are stored lower-cased by the request handler, so the lookup lower-cases the name
  // too.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// The last occurrence of a repeated parameter wins; a missing parameter gives an empty string.
std::string HttpRequest::Param(std::string_view name) const {
  std::string out;
  for (auto [it, end] = query.equal_range(std::string(name)); it != end; ++it) out = it->second;
  return out;
}

// True even when the parameter was given with an empty value.
bool HttpRequest::HasParam(std::string_view name) const { return query.count(std::string(name)) > 0; }

// Returns 32 random bytes as 64 lowercase hex characters.
std::string NewToken() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof(buf)) != 1) {
    // RAND_bytes only fails without an entropy source; fall back to the
    // kernel's directly.
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f != nullptr) {
      std::size_t n = std::fread(buf, 1, sizeof(buf), f);
      std::fclose(f);
      (void)n;
    }
  }
  // Each byte becomes two characters, high nibble first: 0x3f becomes "3f".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Returns the token stored in `dir`/token when that file holds a usable one; otherwise it writes a
// new token and appends to `notes`, which must not be null, the reason a new one was needed.
// Trailing CR and LF are ignored, so a hand-edited file with a final newline still loads.
support::Result<std::string> LoadOrCreateToken(const std::string& dir, std::vector<std::string>* notes) {
  const std::string path = dir + "/token";
  std::string token;
  std::string why = "the folder holds none";
  if (std::FILE* f = std::fopen(path.c_str(), "rb"); f != nullptr) {
    char buf[1025];
    // One byte more than the longest accepted token is read, so `n < sizeof buf` rejects files of
    // 1025 bytes or more instead of cutting them short.
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    token.assign(buf, n);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // The characters of an RFC 6750 bearer token.
    const bool usable = !token.empty() && n < sizeof buf && std::all_of(token.begin(), token.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~+/=").find(c) != std::string_view::npos;
    });
    // An empty file or one with any character outside the bearer-token set is replaced by a new
    // token.
    if (usable) return token;
    why = "the token file holds no usable token";
  }
  token = NewToken();
  // The token is written to a temporary file and renamed over the real one, so a failed write
  // never leaves a half-written token file behind.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return support::Fail("create " + tmp + " failed");
  ::fchmod(::fileno(f), 0600);
  // The file ends with a newline, which the reading side above strips again.
  const bool written = std::fwrite(token.data(), 1, token.size(), f) == token.size() && std::fputc('\n', f) != EOF;
  // On any failure the temporary file is removed and no note is added.
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return support::Fail("write " + path + " failed");
  }
  notes->push_back("new token: " + why);
  return token;
}

// ---- ApiServer -------------------------------------------------------------------

struct ApiServer::Cache {
  // ~0ull makes the first RefreshCache see a different generation from any smaller value the
  // engine reports, so the cache is built then.
  std::uint64_t generation = ~0ull;
  std::vector<ResourceInfo> resources;
  std::map<std::string, std::string> v3_docs;  // key -> serialized document
  // Per-document hashes, keyed like v3_docs, that the v3 root index is built from.
  std::map<std::string, std::string> v3_hashes;
  std::string v3_root;
  std::string v2;
};

ApiServer::ApiServer(Engine& engine, const ServingCerts& certs, ServerOptions options)
    : engine_(engine), options_(std::move(options)), cache_(std::make_unique<Cache>()) {
  http_ = std::make_unique<httplib::SSLServer>(certs.cert(), certs.key());
  // At least eight worker threads, because each open watch keeps one pool thread busy inside its
  // content-provider loop.
  const int threads = std::max(options_.threads, 8);
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  http_->set_payload_max_length(kMaxBodyBytes);
  // Small request-response exchanges: without it Nagle and delayed ACKs add
  // ~40 ms to every reply on a kept-alive connection.
  http_->set_tcp_nodelay(true);
  // Kept-alive connections may serve many requests; the read, write and idle timeouts are in
  // seconds.
  http_->set_keep_alive_max_count(100000);
  http_->set_keep_alive_timeout(60);
  http_->set_read_timeout(60);
  http_->set_write_timeout(60);

  // Every method's routes share this handler: it converts the request, runs Handle, then either
  // sets the whole body or starts a watch stream, adds warnings and logs one line when request_log
  // is set.
  auto handler = [this](const httplib::Request& hreq, httplib::Response& hres) {
    const auto start = std::chrono::steady_clock::now();
    HttpRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    // Header names are lower-cased here; HttpRequest::Header relies on it.
    for (const auto& [k, v] : hreq.headers) req.headers[Lower(k)] = v;
    req.body = hreq.body;
    HttpResponse res = Handle(req);
    hres.status = res.status;
    // A watch subscription is tracked before streaming starts so that Stop can end it while the
    // stream is still open.
    if (res.watch) {
      auto plan = res.watch;
      Track(plan->subscription);
      hres.set_chunked_content_provider(
          res.content_type,
          [this, plan](std::size_t, httplib::DataSink& sink) {
            // Each call writes at most one event. It polls every 250 ms and finishes the stream
            // when the server is stopping or the subscription closes.
            while (true) {
              if (stopping_.load()) {
                sink.done();
                return true;
              }
              WatchEventPtr ev;
              auto poll = plan->subscription->Next(std::chrono::milliseconds(250), &ev);
              if (poll == Subscription::Poll::kEvent) {
                std::string line = WatchLine(*plan, *ev);
                line += '\n';
                return sink.write(line.data(), line.size());
              }
              if (poll == Subscription::Poll::kClosed) {
                sink.done();
                return true;
              }
              // A client that has gone away ends the stream with false rather than waiting forever
              // for the next event.
              if (!sink.is_writable()) return false;
            }
          },
          [this, plan](bool) {
            // Runs when the stream ends for any reason, so the subscription is stopped and
            // forgotten exactly once.
            plan->subscription->Stop();
            Untrack(plan->subscription);
          });
    } else {
      hres.set_content(res.body, res.content_type);
    }
    // Each warning becomes a "299 -" Warning header: quotes and backslashes are escaped, and CR or
    // LF are turned into spaces so that the header cannot be split.
    for (const auto& w : res.warnings) {
      std::string quoted = "\"";
      for (char c : w) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '\r' || c == '\n') c = ' ';
        quoted += c;
      }
      hres.set_header("Warning", "299 - " + quoted + "\"");
    }
    // The duration covers only Handle and header setup; a watch stream's lifetime is not included.
    if (options_.request_log) {
      const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      std::string line = "request method=" + req.method + " path=" + hreq.target + " status=" +
                         std::to_string(res.status) + " duration=" + std::to_string(ms.count()) + "us" +
                         (res.watch ? " watch=true" : "") +
                         (hreq.body.empty() ? "" : " content_type=" + hreq.get_header_value("Content-Type"));
      options_.request_log(line);
    }
  };
  // Regex ".*" routes every path of each method to the same handler.
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  http_->Options(".*", handler);
  // Errors raised by the HTTP layer itself (body too large, bad request
  // line) get a Status body like every other error.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&, httplib::Response& res) {
    // An error that already has a body is left to the library; only empty error responses get a
    // Status body.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    kube::ApiStatus s;
    if (res.status == 413) {
      s = kube::SimpleStatus(413, kube::reason::kRequestEntityTooLarge,
                             "Request entity too large: limit is " + std::to_string(kMaxBodyBytes));
    } else {
      s = kube::SimpleStatus(res.status, res.status >= 500 ? kube::reason::kInternalError : kube::reason::kBadRequest,
                             "the server could not process the request");
    }
    res.set_content(s.ToJson().dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  };
  http_->set_error_handler(on_error);
}

ApiServer::~ApiServer() { Stop(); }

// Fails when the TLS context could not be built from the certificate and key. On success it
// returns the port actually bound, which may differ when `port` asks the system to choose one, and
// records the address used in /api discovery.
support::Result<int> ApiServer::Bind(const std::string& host, int port) {
  if (!http_->is_valid()) return support::Fail("the TLS server could not be set up");
  ASSIGN_OR_RETURN(const int bound, kube::Listen(*http_, host, port));
  address_ = support::JoinHostPort(host, bound);
  return bound;
}

// Blocks serving connections on the socket that Bind opened, so Bind must succeed first.
bool ApiServer::Serve() { return http_->listen_after_bind(); }

// The flag is set before the tracked subscriptions are stopped, so a watch tracked concurrently is
// stopped by Track instead of being missed.
void ApiServer::Stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(watches_mu_);
    for (const auto& s : watches_) s->Stop();
  }
  if (http_) http_->stop();
}

void ApiServer::Track(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard<std::mutex> lock(watches_mu_);
  watches_.insert(sub);
  // Covers a watch that starts after Stop has already walked the tracked set.
  if (stopping_.load()) sub->Stop();
}

void ApiServer::Untrack(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard<std::mutex> lock(watches_mu_);
  watches_.erase(sub);
}

// Table watches render ADDED, MODIFIED and DELETED objects as Tables; ERROR and BOOKMARK events,
// and every event of a plain watch, keep the engine's own line.
std::string ApiServer::WatchLine(const WatchStreamPlan& plan, const WatchEventData& event) {
  if (!plan.as_table || event.type() == "ERROR" || event.type() == "BOOKMARK") return event.Line();
  Json line{{"type", event.type()},
            {"object", ToTable(plan.info, event.object(), plan.include, std::chrono::system_clock::now())}};
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Must be called with cache_mu_ held. The new cache is built in a local and assigned only when
// every document is ready.
void ApiServer::RefreshCache() {
  const std::uint64_t gen = engine_.RegistryGeneration();
  if (cache_->generation == gen) return;
  Cache c;
  c.generation = gen;
  c.resources = engine_.Resources();
  for (auto& [key, doc] : OpenApiV3Documents(c.resources)) {
    std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    c.v3_hashes[key] = DocumentHash(text);
    c.v3_docs[key] = std::move(text);
  }
  c.v3_root = OpenApiV3Root(c.v3_hashes).dump();
  c.v2 = OpenApiV2(c.resources).dump(-1, ' ', false, Json::error_handler_t::replace);
  *cache_ = std::move(c);
}

// Health, readiness, liveness and version paths skip authentication; every other path needs
// "Bearer <token>" exactly. An empty configured token refuses every request that needs
// authentication.
HttpResponse ApiServer::Handle(const HttpRequest& req) {
  const std::string& p = req.path;
  const bool public_path = p == "/healthz" || p == "/readyz" || p == "/livez" || p == "/version" ||
                           p.starts_with("/healthz/") || p.starts_with("/readyz/") || p.starts_with("/livez/");
  if (!public_path) {
    // The length is compared first and the bytes with CRYPTO_memcmp, which takes the same time
    // wherever they differ.
    const std::string auth = req.Header("authorization");
    const std::string want = "Bearer " + options_.token;
    const bool ok = !options_.token.empty() && auth.size() == want.size() &&
                    CRYPTO_memcmp(auth.data(), want.data(), want.size()) == 0;
    if (!ok) return StatusResponse(kube::SimpleStatus(401, kube::reason::kUnauthorized, "Unauthorized"));
  }
  // A body over the limit is refused with a Status before any routing.
  if (req.body.size() > kMaxBodyBytes) {
    return StatusResponse(kube::SimpleStatus(413, kube::reason::kRequestEntityTooLarge,
                                             "Request entity too large: limit is " + std::to_string(kMaxBodyBytes)));
  }
  return Route(req);
}

HttpResponse ApiServer::Route(const HttpRequest& req) {
  const std::vector<std::string> segs = SplitPath(req.path);
  // The root path, and a path made only of slashes, gets the plain 404.
  if (segs.empty()) return PlainNotFound();
  const std::string& first = segs[0];
  if (segs.size() == 1 && (first == "healthz" || first == "readyz" || first == "livez")) {
    HttpResponse r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "ok";
    return r;
  }
  // Named health subchecks such as /healthz/ping are not served and get the plain 404.
  if (first == "healthz" || first == "readyz" || first == "livez") return PlainNotFound();
  if (segs.size() == 1 && first == "version") {
    if (req.method != "GET") return MethodNotAllowed(req.method);
    return JsonResponse(200, VersionInfo());
  }
  if (first == "openapi") return OpenApi(req, segs);
  if (first == "api" || first == "apis") {
    bool handled = false;
    HttpResponse d = Discovery(req, segs, handled);
    if (handled) return d;
    // Core resources live under /api/VERSION/... with an empty group, others under
    // /apis/GROUP/VERSION/...; shorter paths that discovery did not take fall through to 404.
    if (first == "api" && segs.size() >= 3) {
      return HandleResource(req, "", segs[1], std::vector<std::string>(segs.begin() + 2, segs.end()));
    }
    if (first == "apis" && segs.size() >= 4) {
      return HandleResource(req, segs[1], segs[2], std::vector<std::string>(segs.begin() + 3, segs.end()));
    }
  }
  return PlainNotFound();
}

// Sets `handled` only for the discovery depths; for deeper paths it returns an empty response that
// Route ignores.
HttpResponse ApiServer::Discovery(const HttpRequest& req, const std::vector<std::string>& segs, bool& handled) {
  const bool core = segs[0] == "api";
  const std::size_t depth = segs.size();
  // /api, /api/v1, /apis, /apis/G, /apis/G/V
  if (!((core && depth <= 2) || (!core && depth <= 3))) return {};
  handled = true;
  if (req.method != "GET") return MethodNotAllowed(req.method);
  // The resource list is copied under the lock so that the documents are built without holding it.
  std::vector<ResourceInfo> resources;
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    RefreshCache();
    resources = cache_->resources;
  }
  const std::string accept = req.Header("accept");
  // Only the root lists can be served as aggregated discovery; any other negotiated result gets
  // the classic APIVersions or APIGroupList.
  if (depth == 1) {
    auto out = Negotiate(accept, false, true);
    if (!out) return NotAcceptable();
    if (*out == Output::kDiscoveryV2 || *out == Output::kDiscoveryV2Beta1) {
      const bool v2 = *out == Output::kDiscoveryV2;
      const std::string api_version = v2 ? "apidiscovery.k8s.io/v2" : "apidiscovery.k8s.io/v2beta1";
      return JsonResponse(200, AggregatedDiscovery(resources, core, api_version),
                          std::string("application/json;g=apidiscovery.k8s.io;v=") + (v2 ? "v2" : "v2beta1") +
                              ";as=APIGroupDiscoveryList");
    }
    // Before Bind has set an address, the core version list reports this fixed address instead.
    return JsonResponse(200, core ? ApiVersions(address_.empty() ? "127.0.0.1:6443" : address_)
                                  : ApiGroupList(resources));
  }
  // Group and version documents are plain JSON only; an unknown group or version gives the plain
  // 404.
  if (!Negotiate(accept, false, false)) return NotAcceptable();
  std::optional<Json> doc;
  if (core) {
    doc = ApiResourceList(resources, "", segs[1]);
  } else if (depth == 2) {
    doc = ApiGroup(resources, segs[1]);
  } else {
    doc = ApiResourceList(resources, segs[1], segs[2]);
  }
  if (!doc) return PlainNotFound();
  return JsonResponse(200, *doc);
}

HttpResponse ApiServer::OpenApi(const HttpRequest& req, const std::vector<std::string>& segs) {
  if (req.method != "GET") return MethodNotAllowed(req.method);
  // Only JSON documents are served; a client that insists on the protobuf
  // form gets 406 and falls back.
  const std::string accept = req.Header("accept");
  bool proto_v2 = false;
  if (!accept.empty()) {
    bool json_ok = false;
    // proto_v2 is set only when a protobuf OpenAPI range appears before any JSON range:
    // "application/json, <protobuf type>" still gets JSON.
    for (const auto& m : ParseAccept(accept)) {
      if (m.type == "application/json" || m.type == "*/*" || m.type == "application/*") json_ok = true;
      if (m.type == "application/com.github.proto-openapi.spec.v2@v1.0+protobuf" ||
          m.type == "application/com.github.proto-openapi.spec.v2.v1.0+protobuf") {
        proto_v2 = !json_ok;
      }
    }
    if (!json_ok && !proto_v2) return NotAcceptable();
  }
  // The lock is held while the body is copied, so a concurrent refresh cannot replace the cache
  // mid-copy.
  std::lock_guard<std::mutex> lock(cache_mu_);
  RefreshCache();
  HttpResponse r;
  if (segs.size() == 2 && segs[1] == "v2" && proto_v2) {
    // kubectl reads /openapi/v2 only as protobuf, for client-side
    // validation when the server cannot validate (e.g. `kind: List`). The
    // document names no definitions, so such validation finds no schema and
    // leaves every kind to the server; the JSON form below has them all.
    r.content_type = "application/com.github.proto-openapi.spec.v2.v1.0+protobuf";
    r.body = OpenApiV2MinimalProtobuf();
    return r;
  }
  if (segs.size() == 2 && segs[1] == "v2") {
    r.body = cache_->v2;
    return r;
  }
  if (segs.size() == 2 && segs[1] == "v3") {
    r.body = cache_->v3_root;
    return r;
  }
  // Segments after /openapi/v3 are joined back with "/" to form the document key, for example
  // "apis/apps/v1".
  if (segs.size() >= 3 && segs[1] == "v3") {
    std::string key;
    for (std::size_t i = 2; i < segs.size(); ++i) key += (i > 2 ? "/" : "") + segs[i];
    auto it = cache_->v3_docs.find(key);
    if (it == cache_->v3_docs.end()) return PlainNotFound();
    r.body = it->second;
    return r;
  }
  return PlainNotFound();
}

// Parses what follows the version: an optional "watch", then either
// namespaces/NS/PLURAL[/NAME[/SUB]] or PLURAL[/NAME[/SUB]], then checks the subresource and the
// method and negotiates the output. Reads go to Get, List or Watch and writes to Create, Update,
// UpdateStatus, Patch, Delete or DeleteCollection; every Reply passes through `render`.
HttpResponse ApiServer::HandleResource(const HttpRequest& req, const std::string& group, const std::string& version,
                                       std::vector<std::string> rest) {
  bool watch_path = false;
  if (!rest.empty() && rest[0] == "watch") {
    watch_path = true;
    rest.erase(rest.begin());
  }
  std::string ns, plural, name, sub;
  bool ns_form = false;
  // A third segment of status or finalize marks the namespace object's own subresource:
  // /api/v1/namespaces/foo/status parses as plural "namespaces", name "foo", sub "status".
  if (rest.size() >= 3 && rest[0] == "namespaces" && rest[2] != "status" && rest[2] != "finalize") {
    ns_form = true;
    ns = rest[1];
    plural = rest[2];
    if (rest.size() >= 4) name = rest[3];
    if (rest.size() >= 5) sub = rest[4];
    if (rest.size() > 5) return PlainNotFound();
  } else {
    if (rest.empty() || rest.size() > 3) return PlainNotFound();
    plural = rest[0];
    if (rest.size() >= 2) name = rest[1];
    if (rest.size() >= 3) sub = rest[2];
  }
  std::optional<ResourceInfo> info = engine_.Lookup(group, version, plural);
  if (!info) return PlainNotFound();
  // A cluster-scoped resource has no namespaced form, and a namespaced resource in the cluster
  // form may only be listed, watched or collection-deleted across all namespaces, never named.
  if (ns_form && !info->resource.namespaced) return PlainNotFound();
  if (!ns_form && info->resource.namespaced && !name.empty()) return PlainNotFound();
  const kube::Resource& r = info->resource;
  // Only status, and finalize on core Namespaces, are served as subresources; status on a resource
  // without it is a NotFound Status naming the object.
  if (!sub.empty()) {
    if (sub == "finalize" && r.kind == "Namespace" && group.empty()) {
      // The namespace controller's finalize call is an update of spec.finalizers.
    } else if (sub != "status") {
      return PlainNotFound();
    } else if (!info->has_status) {
      return StatusResponse(kube::NotFoundStatus(r, name));
    }
  }
  if (watch_path && req.method != "GET") return MethodNotAllowed(req.method);

  const bool is_get = req.method == "GET";
  // Writes always answer in JSON, but their Accept header still has to allow JSON.
  std::optional<Output> out = Output::kJson;
  if (is_get) {
    out = Negotiate(req.Header("accept"), true, false);
    if (!out) return NotAcceptable();
  } else if (!Negotiate(req.Header("accept"), false, false)) {
    return NotAcceptable();
  }
  // An invalid includeObject fails the request even when no Table is produced.
  auto include = ParseIncludeObject(req.Param("includeObject"));
  if (!include) return FromError(include.error());

  auto render = [&](const Reply& reply) -> HttpResponse {
    HttpResponse res;
    // Error replies are always plain JSON Status objects, whatever representation was negotiated.
    if (!reply.ok() || *out == Output::kJson) {
      res = JsonResponse(reply.code, reply.body);
    } else if (*out == Output::kTable) {
      res = JsonResponse(reply.code, ToTable(*info, reply.body, *include, std::chrono::system_clock::now()),
                         kTableType);
    } else {
      res = JsonResponse(reply.code, PartialOf(reply.body));
    }
    res.warnings = reply.warnings;
    return res;
  };

  if (is_get) {
    // A watch is asked for by the /watch/ path or by a true watch parameter.
    const bool watch = watch_path || (req.HasParam("watch") && ParseBoolParam(req.Param("watch")));
    if (!name.empty() && sub.empty() && !watch) return render(engine_.Get(r, ns, name));
    // A GET on a subresource returns the object from Get and ignores any watch request.
    if (!name.empty() && !sub.empty()) return render(engine_.Get(r, ns, name));
    auto opts = ListOptionsFrom(req);
    if (!opts) return FromError(opts.error());
    if (!watch) return render(engine_.List(r, ns, *opts));
    // Watching one name adds a metadata.name selector: name "web" with fieldSelector "a=b" gives
    // "a=b,metadata.name=web".
    if (!name.empty()) {
      const std::string by_name = "metadata.name=" + name;
      opts->field_selector = opts->field_selector.empty() ? by_name : opts->field_selector + "," + by_name;
    }
    WatchReply w = engine_.Watch(r, ns, *opts);
    // When the engine opens no subscription, its error code and body are returned as they are.
    if (!w.subscription) return JsonResponse(w.error.code, w.error.body);
    HttpResponse res;
    res.status = 200;
    // "stream=watch" as real servers mark JSON watch streams; it also keeps
    // the HTTP layer from gzip-compressing the stream, which would hold
    // events back until the compressor's buffer fills.
    res.content_type = *out == Output::kTable ? std::string(kTableType) : "application/json;stream=watch";
    // The handler streams from this plan; `info` and `include` are copied into it because the
    // stream outlives this call.
    res.watch = std::make_shared<WatchStreamPlan>();
    res.watch->subscription = w.subscription;
    res.watch->as_table = *out == Output::kTable;
    res.watch->info = *info;
    res.watch->include = *include;
    return res;
  }

  if (req.method == "POST") {
    if (!name.empty() || !ContainsVerb(*info, "create")) return MethodNotAllowed(req.method);
    // Creating a namespaced object needs the namespaces/NS form.
    if (info->resource.namespaced && !ns_form) return MethodNotAllowed(req.method);
    auto wo = WriteOptionsFrom(req);
    if (!wo) return FromError(wo.error());
    auto body = ReadObjectBody(req);
    if (!body) return FromError(body.error());
    return render(engine_.Create(r, ns, *body, *wo));
  }
  if (req.method == "PUT") {
    if (name.empty()) return MethodNotAllowed(req.method);
    auto wo = WriteOptionsFrom(req);
    if (!wo) return FromError(wo.error());
    auto body = ReadObjectBody(req);
    if (!body) return FromError(body.error());
    // Only status goes to UpdateStatus; a PUT to finalize is handled by Update like a plain
    // update.
    if (sub == "status") return render(engine_.UpdateStatus(r, ns, name, *body, *wo));
    return render(engine_.Update(r, ns, name, *body, *wo));
  }
  if (req.method == "PATCH") {
    // Finalize is served only through PUT.
    if (name.empty() || sub == "finalize") return MethodNotAllowed(req.method);
    auto wo = WriteOptionsFrom(req);
    if (!wo) return FromError(wo.error());
    const std::string type = MediaType(req.Header("content-type"));
    kube::PatchType pt;
    if (type == "application/merge-patch+json") {
      pt = kube::PatchType::kMerge;
    } else if (type == "application/json-patch+json") {
      pt = kube::PatchType::kJson;
    } else if (type == "application/strategic-merge-patch+json") {
      pt = kube::PatchType::kStrategicMerge;
    } else {
      std::string accepted = "application/json-patch+json, application/merge-patch+json";
      // The 415 message names strategic merge only for built-in kinds.
      if (!info->custom) accepted += ", application/strategic-merge-patch+json";
      return StatusResponse(kube::SimpleStatus(
          415, kube::reason::kUnsupportedMediaType,
          "the body of the request was in an unknown format - accepted media types include: " + accepted));
    }
    return render(engine_.Patch(r, ns, name, pt, req.body, sub, *wo));
  }
  if (req.method == "DELETE") {
    // Subresources cannot be deleted.
    if (!sub.empty()) return MethodNotAllowed(req.method);
    auto del = DeleteOptionsFrom(req);
    if (!del) return FromError(del.error());
    // A DELETE without a name deletes the listed collection and needs the deletecollection verb.
    if (name.empty()) {
      if (!ContainsVerb(*info, "deletecollection")) return MethodNotAllowed(req.method);
      auto opts = ListOptionsFrom(req);
      if (!opts) return FromError(opts.error());
      return render(engine_.DeleteCollection(r, ns, *opts, del->first));
    }
    // The second element of the pair is the dry-run flag from the query and the body.
    return render(engine_.Delete(r, ns, name, del->first, del->second));
  }
  return MethodNotAllowed(req.method);
}

}  // namespace devcluster
