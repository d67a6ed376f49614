// File: tls.h
//
// The local cluster's certificates: a certificate authority and a serving
// certificate it signs for the loopback names (localhost, 127.0.0.1, ::1 and
// any extra host given), with P-256 keys; the CA's PEM goes into the
// kubeconfig so clients verify the server normally. A data folder keeps them
// across restarts, so a kubeconfig written earlier stays valid:
//
//   std::vector<std::string> notes;
//   ASSIGN_OR_RETURN(ServingCerts certs, LoadOrGenerateServingCerts(dir, {host}, &notes));
//   httplib::SSLServer server(certs.cert(), certs.key());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/result.h"

namespace devcluster {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class ServingCerts {
 public:
  std::string ca_pem;      // the CA certificate
  std::string ca_key_pem;  // the CA key; empty when a data folder held none
  std::string cert_pem;    // the serving certificate
  std::string key_pem;     // the serving key (PKCS#8)

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  X509* ca() const { return ca_.get(); }

 private:
  friend support::Result<ServingCerts> GenerateServingCerts(const std::vector<std::string>& extra_hosts);
  friend support::Result<ServingCerts> LoadOrGenerateServingCerts(const std::string& dir,
                                                                  const std::vector<std::string>& extra_hosts,
                                                                  std::vector<std::string>* notes);
  std::unique_ptr<X509, X509Deleter> ca_;
  std::unique_ptr<X509, X509Deleter> cert_;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key_;
};

// Makes a new CA (valid for ten years) and a serving certificate valid for a
// year. `extra_hosts` are added to the subject alternative names (as IP when
// they parse as one).
support::Result<ServingCerts> GenerateServingCerts(const std::vector<std::string>& extra_hosts);

// Writes ca.crt, ca.key (when known), tls.crt and tls.key into `dir`; the
// keys with mode 0600.
support::Status WriteCerts(const ServingCerts& certs, const std::string& dir);

// The certificates of a data folder: what `dir` holds is reused as long as it
// is sound (each key matches its certificate, the serving certificate is
// signed by the CA, covers the loopback names and `extra_hosts`, and has more
// than a day left); only what is missing or unusable is made again, and
// written back. A serving certificate is re-signed by the kept CA when the CA
// key is there, so clients trusting the CA keep working. `notes` gets one
// line per thing made and why.
support::Result<ServingCerts> LoadOrGenerateServingCerts(const std::string& dir,
                                                         const std::vector<std::string>& extra_hosts,
                                                         std::vector<std::string>* notes);

}  // namespace devcluster
