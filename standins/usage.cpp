#include "standins/usage.h"

namespace standins {

UsageEndpoint::UsageEndpoint(UsageOptions opts) : auth_(std::move(opts.token)), faults_(opts.faults) {}

void UsageEndpoint::Register(kube::HttpServer& srv) {
  srv.Handle(std::string(kUsagePath), http::AllowMethods({"POST"}, [this](const http::ServerRequest& req) {
               if (auto refused = auth_.Refuse(req)) return *refused;
               // The fault switch runs after authentication and before the body is read, so an
               // injected answer records nothing. It receives stop_, which Stop cancels.
               if (auto injected = faults_.Apply(stop_)) return *injected;
               return Report(req);
             }));
  srv.Handle("/testing/usage", http::AllowMethods({"GET"}, [this](const http::ServerRequest& req) {
               if (auto refused = auth_.Refuse(req)) return *refused;
               return JsonAnswer(200, Reports());
             }));
  srv.Handle("/testing/faults", http::AllowMethods({"GET", "POST"}, [this](const http::ServerRequest& req) {
               if (auto refused = auth_.Refuse(req)) return *refused;
               return faults_.Serve(req);
             }));
}

http::ServerResponse UsageEndpoint::Report(const http::ServerRequest& req) {
  // Parsing without exceptions gives a discarded value for bad JSON. That value is not an object,
  // so it gets 400, as does a valid array or number.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return ErrorAnswer(400, "body must be a JSON object");
  std::lock_guard lock(mu_);
  reports_.push_back(std::move(body));
  return JsonAnswer(202, nlohmann::json::object());
}

nlohmann::json UsageEndpoint::Reports() const {
  std::lock_guard lock(mu_);
  return nlohmann::json(reports_);
}

}  // namespace standins
