#include "standins/services.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "support/duration.h"
#include "support/format.h"

namespace standins {

namespace {

constexpr std::string_view kInjectedFault = "injected fault";

}  // namespace

// Status 0 means off; any other status must lie in 400..599, so 200 fails and 503 passes.
support::Status ValidateServiceFaults(const ServiceFaults& f) {
  if (f.status != 0 && (f.status < 400 || f.status > 599)) {
    return support::Fail("the fault status must be 0 (off) or between 400 and 599");
  }
  if (f.delay < std::chrono::nanoseconds::zero()) return support::Fail("the fault delay is negative");
  return support::Ok();
}

support::Result<ServiceFaults> ParseServiceFaults(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return support::Fail("want a JSON object");
  ServiceFaults f;
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return support::Fail("\"status\": want an integer");
    const std::int64_t v = it->get<std::int64_t>();
    // This wide check keeps the cast in range, and ValidateServiceFaults narrows it afterwards, so
    // 200 passes here and is refused there.
    if (v < 0 || v > 999) return support::Fail("the fault status must be 0 (off) or between 400 and 599");
    f.status = static_cast<int>(v);
  }
  if (auto it = j.find("delay"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return support::Fail("\"delay\": want a duration such as \"1.5s\"");
    support::Result<std::chrono::nanoseconds> d = support::ParseDuration(it->get<std::string>());
    if (!d) return support::Fail(support::Wrap(std::move(d).error(), "\"delay\""));
    f.delay = *d;
  }
  if (auto it = j.find("empty"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return support::Fail("\"empty\": want a boolean");
    f.empty = it->get<bool>();
  }
  // A negative delay such as -1s is refused here. Nothing is returned unless every member is good.
  RETURN_IF_ERROR(ValidateServiceFaults(f));
  return f;
}

nlohmann::json ServiceFaultsJson(const ServiceFaults& f) {
  return {{"status", f.status}, {"delay", support::FormatDuration(f.delay)}, {"empty", f.empty}};
}

ServiceFaults ServiceFaultSwitch::Get() const {
  // The whole struct is copied under the lock, so a reader never mixes members from two Set calls.
  std::lock_guard lock(mu_);
  return faults_;
}

void ServiceFaultSwitch::Set(const ServiceFaults& f) {
  std::lock_guard lock(mu_);
  faults_ = f;
}

http::ServerResponse ServiceFaultSwitch::Serve(const http::ServerRequest& req) {
  if (req.method == "POST") {
    // A refused body answers 400 and leaves the switches unchanged.
    support::Result<ServiceFaults> f = ParseServiceFaults(req.body);
    if (!f) return ErrorAnswer(400, f.error().message);
    Set(*f);
  }
  return JsonAnswer(200, ServiceFaultsJson(Get()));
}

std::optional<http::ServerResponse> ServiceFaultSwitch::Apply(const support::Context& stop) const {
  const ServiceFaults f = Get();
  // A cancelled stop ends the wait early, and the status is still applied afterwards.
  if (f.delay > std::chrono::nanoseconds::zero()) stop.WaitFor(f.delay);
  if (f.status != 0) return http::ServerResponse::Text(f.status, std::string(kInjectedFault));
  return std::nullopt;
}

std::optional<http::ServerResponse> BearerCheck::Refuse(const http::ServerRequest& req) const {
  if (token_.empty()) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view header = req.Header("Authorization").value_or("");
  std::string_view given;
  // A missing header, another scheme or a bare "Bearer " leaves the given token empty, which fails
  // below.
  if (header.size() > kScheme.size() && header.substr(0, kScheme.size()) == kScheme) {
    given = header.substr(kScheme.size());
  }
  // Compares every byte of the expected token whatever the given one holds.
  unsigned char diff = given.size() == token_.size() ? 0 : 1;
  // A shorter given token is padded with zero bytes, and a length mismatch has already set diff.
  // So "s3cret" against "s3cret-token" fails.
  for (std::size_t i = 0; i < token_.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token_[i]));
  }
  if (diff == 0) return std::nullopt;
  http::ServerResponse r = ErrorAnswer(401, "missing or wrong bearer token");
  r.SetHeader("WWW-Authenticate", "Bearer");
  return r;
}

support::Result<std::string> ReadTokenFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail("open " + path.string() + ": cannot read the file");
  std::ostringstream text;
  text << in.rdbuf();
  // Trimming turns "  abc123" plus a newline into abc123, and blanks alone count as empty.
  std::string token(support::TrimSpace(text.str()));
  if (token.empty()) return support::Fail(path.string() + ": the token file is empty");
  return token;
}

http::ServerResponse JsonAnswer(int status, const nlohmann::json& body) {
  // Invalid UTF-8 is replaced rather than making dump throw.
  return http::ServerResponse::Json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::ServerResponse ErrorAnswer(int status, std::string_view message) {
  return JsonAnswer(status, nlohmann::json{{"error", message}});
}

support::Status WriteServicesFile(const std::filesystem::path& path, const std::map<std::string, std::string>& entries) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    // The block closes the stream before the rename. Writing under the temporary name keeps
    // readers from seeing a half-written file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return support::Fail("write " + tmp.string() + ": cannot create the file");
    for (const auto& [key, value] : entries) out << key << "=" << value << "\n";
    out.flush();
    if (!out) return support::Fail("write " + tmp.string() + ": write failed");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return support::Fail("rename " + tmp.string() + " to " + path.string() + ": " + ec.message());
  return support::Ok();
}

support::Result<std::map<std::string, std::string>> ReadServicesFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail("open " + path.string() + ": cannot read the file");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    // Lines without '=' or with an empty key are skipped. The value is everything after the first
    // '=', and a repeated key keeps its last value.
    if (eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace standins
