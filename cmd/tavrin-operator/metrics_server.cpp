/*
 * Parses a host:port bind address, builds an httplib server whose "/metrics" handler exposes the
 * given registry, and binds it through kube::Listen during New, so a bad or busy address fails
 * creation rather than Start. SetBuildInfo adds the "/version" routes and must run before Start,
 * since Start hands the server to a background thread. Start serves on that thread until the
 * manager's context ends, then stops the server and joins the thread. The destructor also calls
 * stop, so a server that was created but never started still releases its listener.
 */
#include "cmd/tavrin-operator/metrics_server.h"

#include <httplib.h>

#include <charconv>

#include "kube/listen.h"
#include "support/log.h"

namespace tavrin_operator {

// An empty address or the literal "0" disables the server; any other text, such as "00", goes on
// to parsing in New.
bool BindDisabled(const std::string& address) { return address.empty() || address == "0"; }

support::Result<std::shared_ptr<MetricsServer>> MetricsServer::New(
    const std::string& address, kube::metrics::Registry& registry) {
  // The last colon splits host from port, so bracketed IPv6 works: "[::1]:9090" gives host
  // "[::1]", unbracketed next to "::1", and port 9090.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return support::Fail("invalid metrics bind address " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":8080" leaves an empty host, which becomes the IPv4 wildcard.
  if (host.empty()) host = "0.0.0.0";
  int port = -1;
  const std::string port_text = address.substr(colon + 1);
  // from_chars must consume the whole port text and the value must lie in 0..65535, so "80x", ""
  // and "70000" are all rejected; port 0 is accepted.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return support::Fail("invalid metrics bind address " + address);
  }
  std::shared_ptr<MetricsServer> s(new MetricsServer());
  s->server_ = std::make_unique<httplib::Server>();
  s->registry_ = &registry;
  // The handler captures only the registry pointer, so it never touches the MetricsServer object
  // itself.
  s->server_->Get("/metrics", [reg = &registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(reg->Expose(), std::string(kube::metrics::Registry::kContentType));
  });
  auto bound = kube::Listen(*s->server_, host, port);
  if (!bound) return support::Wrap(std::move(bound).error(), "failed to start metrics server");
  // port_ keeps the port Listen returns rather than the requested one, which Start logs and Port()
  // reports.
  s->port_ = *bound;
  return s;
}

MetricsServer::~MetricsServer() {
  if (server_) server_->stop();
}

void MetricsServer::SetBuildInfo(op::buildinfo::Info info) {
  // A Content-Type header from the answer is passed to set_content instead of set_header, with
  // text/plain used when the answer has none.
  auto handler = [info = std::move(info)](const httplib::Request& req, httplib::Response& res) {
    const op::buildinfo::HttpAnswer a = info.Serve(req.method);
    res.status = a.status;
    std::string content_type = "text/plain";
    for (const auto& [k, v] : a.headers) {
      if (k == "Content-Type") {
        content_type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(a.body, content_type);
  };
  server_->Get("/version", handler);  // also answers HEAD, without the body
  server_->Post("/version", handler);
  server_->Put("/version", handler);
  server_->Patch("/version", handler);
  server_->Delete("/version", handler);
  server_->Options("/version", handler);
}

support::Status MetricsServer::Start(const kube::Context& ctx) {
  // The serve thread captures this, so the object must outlive Start; stop after ctx.Wait makes
  // listen_after_bind return so the join completes.
  std::thread serve([this] { server_->listen_after_bind(); });
  support::Log().WithName("metrics").Info("Serving metrics server", "port", port_);
  ctx.Wait();
  server_->stop();
  serve.join();
  return support::Ok();
}

}  // namespace tavrin_operator
