/*
 * Creates a P-256 certificate authority and a serving certificate signed by it, and keeps them in
 * a data folder, reusing whatever the folder holds while it is still sound. Keys and certificates
 * are built through NewKey and NewCert, and ToPem turns them into PEM text. Files are read with
 * ReadSmallFile and parsed leniently, so anything missing or damaged becomes a null pointer.
 * LoadOrGenerateServingCerts judges the CA first and then the serving pair against that CA. It
 * remakes them in that order, because a new CA forces a new serving certificate, and writes all
 * four files back only when something was made.
 */
#include "devcluster/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace devcluster {
namespace {

using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Adds the oldest queued OpenSSL error to the message, then clears the whole queue so a later
// check does not pick up a stale code. With an empty queue only `what` is reported.
support::Error OpenSslError(std::string_view what) {
  std::string msg(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return support::Error(msg);
}

// Each call yields a fresh EC key on the P-256 curve; a null result from OpenSSL becomes an error.
support::Result<PkeyPtr> NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generate P-256 key");
  return key;
}

// Builds one extension from its text form. The context names the issuer so that values such as
// keyid:always and hash are computed from the right certificates. Returns false when the text
// cannot be parsed or attached; the local extension is freed either way because X509_add_ext
// stores its own copy.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with subject CN `cn`, signed by `issuer_key` (the
// issuer being `issuer`, or the certificate itself when null).
support::Result<X509Ptr> NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                 bool is_ca, const std::string& san, long days) {
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("allocate certificate");
  // Version value 2 means an X.509 v3 certificate, which is needed for the extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  // Sixteen random bytes make a serial unlikely to collide with one issued earlier by the same CA.
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return OpenSslError("random serial");
  // Clearing the top bit keeps the encoded serial at 16 bytes, with no leading zero byte needed to
  // mark it positive.
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  if (bn == nullptr) return OpenSslError("serial");
  // Writes into the certificate's own serial field, so the returned pointer needs no separate
  // free; only the BIGNUM is freed.
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (serial == nullptr) return OpenSslError("serial");
  // Backdating notBefore by an hour lets a client whose clock runs slightly behind accept a
  // freshly made certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Example: days 365 gives 365*24*3600 = 31536000 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrin-devcluster"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer makes the certificate self-signed: its issuer name is its own subject, and the
  // extension context points at itself.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  bool ok = true;
  // CA:TRUE and keyCertSign let clients accept this certificate as a signer; its subject key
  // identifier is what the serving certificate's authority key identifier refers to.
  if (is_ca) {
    ok = AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
         AddExt(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    // Restricts the serving certificate to TLS server use. keyid:always makes extension creation
    // fail if the issuer has no subject key identifier, and the SAN list is what the host checks
    // in ServingProblem look at.
    ok = AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always") &&
         AddExt(cert.get(), issuer_cert, NID_subject_alt_name, san.c_str());
  }
  if (!ok) return OpenSslError("certificate extensions");
  // X509_sign returns the signature size, so 0 means failure; the issuer's key signs, and for a CA
  // that is its own key.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return OpenSslError("sign certificate");
  return cert;
}

// Runs a PEM writer into a memory BIO and copies the bytes into a string before freeing it, since
// BIO_get_mem_data only points into the BIO's buffer.
template <class F>
support::Result<std::string> ToPem(F write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return OpenSslError("allocate BIO");
  if (write(bio) != 1) {
    BIO_free(bio);
    return OpenSslError("encode PEM");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// True when the text parses as an IPv4 or IPv6 literal; the 16-byte buffer fits either form.
bool IsIp(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

support::Status WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return support::Fail("open " + path + " for writing failed");
  // Loops because write may store fewer bytes than asked; any zero or negative count ends with an
  // error.
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return support::Fail("write " + path + " failed");
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return support::Ok();
}

// Lifetimes in days: ten years for the CA, one year for serving certificates.
constexpr long kCaDays = 3650;
constexpr long kServingDays = 365;
// A serving certificate with less left than this is made again.
constexpr long kRenewBeforeSeconds = 24 * 3600;

std::string SanFor(const std::vector<std::string>& extra_hosts, support::Status* bad) {
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1";
  for (const auto& h : extra_hosts) {
    if (h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1") continue;
    if (h.find_first_of(",\n") != std::string::npos) {
      *bad = support::Fail("invalid host name " + h);
      return "";
    }
    san += (IsIp(h) ? ",IP:" : ",DNS:") + h;
  }
  return san;
}

support::Result<std::string> CertPem(X509* cert) {
  return ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

support::Result<std::string> KeyPem(EVP_PKEY* key) {
  return ToPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// Returns null on any failure and clears the error queue, so missing, empty and damaged files are
// treated alike and leave no errors behind for a later OpenSslError.
X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  return cert;
}

// Same as ParseCert, for an unencrypted PEM private key.
PkeyPtr ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

// The file's contents; "" when it is missing or unreadable.
std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Retries a read interrupted by a signal.
    if (n < 0 && errno == EINTR) continue;
    // Stops at end of file, on error, or once more than 1 MiB has been collected, so larger input
    // is cut short.
    if (n <= 0 || out.size() > (1 << 20)) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether `cert` is still valid `seconds` from now.
bool ValidFor(X509* cert, long seconds) {
  // Example: seconds 86400 asks whether notAfter is later than this moment tomorrow. X509_cmp_time
  // is positive only when notAfter is after `then`; its error result of 0 counts as not valid.
  std::time_t then = std::time(nullptr) + seconds;
  return X509_cmp_time(X509_get0_notAfter(cert), &then) > 0;
}

// Why a serving certificate cannot be reused ("" when it can).
std::string ServingProblem(X509* cert, EVP_PKEY* key, X509* ca, const std::vector<std::string>& extra_hosts) {
  // The checks run in a fixed order and the first failure is the reason returned; these exact
  // strings end up in the notes.
  if (cert == nullptr || key == nullptr) return "tls.crt or tls.key is missing or unreadable";
  if (X509_check_private_key(cert, key) != 1) return "tls.key does not match tls.crt";
  // Checks only the signature against the CA's public key, not the CA's dates or extensions.
  if (X509_verify(cert, X509_get0_pubkey(ca)) != 1) return "tls.crt is not signed by ca.crt";
  if (!ValidFor(cert, kRenewBeforeSeconds)) return "tls.crt expires within a day";
  // The loopback names are checked as well as the extra hosts, so a certificate that lacks any of
  // them is replaced.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  hosts.insert(hosts.end(), extra_hosts.begin(), extra_hosts.end());
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    // IP literals are matched against IP SAN entries and names against DNS entries, with OpenSSL's
    // default matching flags.
    const bool covered = IsIp(h) ? X509_check_ip_asc(cert, h.c_str(), 0) == 1
                                 : X509_check_host(cert, h.c_str(), h.size(), 0, nullptr) == 1;
    if (!covered) {
      // Host checks can leave entries on the error queue; clearing them keeps later OpenSslError
      // messages accurate.
      ERR_clear_error();
      return "tls.crt does not cover " + h;
    }
  }
  ERR_clear_error();
  return "";
}

}  // namespace

// Always makes a new CA and a new serving certificate. The host list is checked first, so a bad
// name fails before any key is generated. The CA is self-signed (null issuer) and then signs the
// serving certificate. The PEM text is produced before the owning pointers are moved into the
// result, because the PEM calls read through those pointers.
support::Result<ServingCerts> GenerateServingCerts(const std::vector<std::string>& extra_hosts) {
  support::Status bad = support::Ok();
  const std::string san = SanFor(extra_hosts, &bad);
  RETURN_IF_ERROR(bad);
  ASSIGN_OR_RETURN(PkeyPtr ca_key, NewKey());
  ASSIGN_OR_RETURN(X509Ptr ca,
                   NewCert(ca_key.get(), "tavrin-devcluster-ca", nullptr, ca_key.get(), true, "", kCaDays));
  ASSIGN_OR_RETURN(PkeyPtr key, NewKey());
  ASSIGN_OR_RETURN(X509Ptr cert,
                   NewCert(key.get(), "tavrin-devcluster", ca.get(), ca_key.get(), false, san, kServingDays));

  ServingCerts out;
  ASSIGN_OR_RETURN(out.ca_pem, CertPem(ca.get()));
  ASSIGN_OR_RETURN(out.ca_key_pem, KeyPem(ca_key.get()));
  ASSIGN_OR_RETURN(out.cert_pem, CertPem(cert.get()));
  ASSIGN_OR_RETURN(out.key_pem, KeyPem(key.get()));
  out.ca_ = std::move(ca);
  out.cert_ = std::move(cert);
  out.key_ = std::move(key);
  return out;
}

// Writes the files one by one, so a failure part way leaves the earlier ones already replaced. An
// empty CA key is skipped, so a folder without ca.key never gains an empty one.
support::Status WriteCerts(const ServingCerts& certs, const std::string& dir) {
  RETURN_IF_ERROR(WriteFile(dir + "/ca.crt", certs.ca_pem, 0644));
  if (!certs.ca_key_pem.empty()) {
    RETURN_IF_ERROR(WriteFile(dir + "/ca.key", certs.ca_key_pem, 0600));
  }
  RETURN_IF_ERROR(WriteFile(dir + "/tls.crt", certs.cert_pem, 0644));
  RETURN_IF_ERROR(WriteFile(dir + "/tls.key", certs.key_pem, 0600));
  return support::Ok();
}

support::Result<ServingCerts> LoadOrGenerateServingCerts(const std::string& dir,
                                                         const std::vector<std::string>& extra_hosts,
                                                         std::vector<std::string>* notes) {
  // The host list is validated before any file is read, so a bad name fails without touching the
  // folder.
  support::Status bad = support::Ok();
  const std::string san = SanFor(extra_hosts, &bad);
  RETURN_IF_ERROR(bad);
  // Missing files yield empty text and then null pointers; the raw CA text is kept to tell an
  // absent ca.crt from a damaged one.
  const std::string ca_pem = ReadSmallFile(dir + "/ca.crt");
  const std::string ca_key_pem = ReadSmallFile(dir + "/ca.key");
  X509Ptr ca = ParseCert(ca_pem);
  PkeyPtr ca_key = ParseKey(ca_key_pem);
  X509Ptr cert = ParseCert(ReadSmallFile(dir + "/tls.crt"));
  PkeyPtr key = ParseKey(ReadSmallFile(dir + "/tls.key"));

  // The CA stays while it is sound; without its key it can still vouch for
  // a serving certificate that needs no renewal.
  std::string ca_problem;
  // An empty ca_problem means the CA is kept.
  if (ca == nullptr) {
    ca_problem = ca_pem.empty() ? "the folder holds none" : "ca.crt is unreadable";
  } else if (!ValidFor(ca.get(), kRenewBeforeSeconds)) {
    ca_problem = "ca.crt expires within a day";
  } else if (ca_key != nullptr && X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ca_problem = "ca.key does not match ca.crt";
  }
  ERR_clear_error();
  // A replaced CA always forces a new serving certificate, since the old one was signed by the
  // other CA.
  std::string serving_problem =
      ca_problem.empty() ? ServingProblem(cert.get(), key.get(), ca.get(), extra_hosts) : "the CA is new";
  // Keeping the CA while remaking the serving certificate needs the CA key to sign it. Without
  // that key the CA is replaced too, and the CA note carries the serving reason in parentheses.
  if (ca_problem.empty() && !serving_problem.empty() && ca_key == nullptr) {
    ca_problem = "ca.key is missing and the serving certificate must be made again (" + serving_problem + ")";
    serving_problem = "the CA is new";
  }
  // At most one note is added per call: the CA note covers the serving certificate made with the
  // new CA, so the serving note is only added when the CA was kept.
  if (!ca_problem.empty()) {
    notes->push_back("new certificate authority: " + ca_problem);
    ASSIGN_OR_RETURN(ca_key, NewKey());
    ASSIGN_OR_RETURN(ca, NewCert(ca_key.get(), "tavrin-devcluster-ca", nullptr, ca_key.get(), true, "", kCaDays));
  }
  if (!serving_problem.empty()) {
    if (ca_problem.empty()) notes->push_back("new serving certificate: " + serving_problem);
    ASSIGN_OR_RETURN(key, NewKey());
    ASSIGN_OR_RETURN(cert, NewCert(key.get(), "tavrin-devcluster", ca.get(), ca_key.get(), false, san, kServingDays));
  }

  ServingCerts out;
  ASSIGN_OR_RETURN(out.ca_pem, CertPem(ca.get()));
  // A kept CA whose key was absent leaves ca_key_pem empty, so WriteCerts still writes no ca.key.
  if (ca_key != nullptr) {
    ASSIGN_OR_RETURN(out.ca_key_pem, KeyPem(ca_key.get()));
  }
  ASSIGN_OR_RETURN(out.cert_pem, CertPem(cert.get()));
  ASSIGN_OR_RETURN(out.key_pem, KeyPem(key.get()));
  out.ca_ = std::move(ca);
  out.cert_ = std::move(cert);
  out.key_ = std::move(key);
  // Files are rewritten only when something was made, so a clean restart leaves the folder
  // untouched.
  if (!ca_problem.empty() || !serving_problem.empty()) {
    RETURN_IF_ERROR(WriteCerts(out, dir));
  }
  return out;
}

}  // namespace devcluster
