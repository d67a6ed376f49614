// File: tls.h
//
// The local cluster's certificates: a throw-away certificate authority and a
// serving certificate it signs for the loopback names (localhost, 127.0.0.1,
// ::1 and any extra host given). Both are made at start with P-256 keys; the
// CA's PEM goes into the kubeconfig so clients verify the server normally.
//
//   ASSIGN_OR_RETURN(ServingCerts certs, GenerateServingCerts({}));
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
  std::string ca_pem;    // the CA certificate
  std::string cert_pem;  // the serving certificate
  std::string key_pem;   // the serving key (PKCS#8)

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  X509* ca() const { return ca_.get(); }

 private:
  friend support::Result<ServingCerts> GenerateServingCerts(const std::vector<std::string>& extra_hosts);
  std::unique_ptr<X509, X509Deleter> ca_;
  std::unique_ptr<X509, X509Deleter> cert_;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key_;
};

// Makes a new CA and a serving certificate valid for a year. `extra_hosts`
// are added to the subject alternative names (as IP when they parse as one).
support::Result<ServingCerts> GenerateServingCerts(const std::vector<std::string>& extra_hosts);

// Writes ca.crt, tls.crt and tls.key (mode 0600) into `dir`.
support::Status WriteCerts(const ServingCerts& certs, const std::string& dir);

}  // namespace devcluster
