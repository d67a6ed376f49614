// A data folder's certificates and token survive restarts: what is sound is
// reused, only what is missing or unusable is made again.
#include "devcluster/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "devcluster/server.h"

namespace devcluster {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as bytes, or an empty string when it cannot be opened.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's contents with `text`, creating the file when needed.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make each test's folder its own, so concurrent runs and
    // separate tests do not share files; leftovers from an earlier run are removed first.
    dir_ = fs::temp_directory_path() /
           ("tavrin-datadir-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Loads the folder; `notes` says what was made.
  ServingCerts Load(std::vector<std::string> hosts, std::vector<std::string>* notes) {
    // A failed load counts as a test failure and returns an empty ServingCerts, so the comparisons
    // that follow fail rather than crash.
    auto c = LoadOrGenerateServingCerts(dir_.string(), hosts, notes);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : ServingCerts();
  }

  // A serving certificate signed by the folder's CA that expires in an hour.
  void WriteExpiringServingCert() {
    // Builds a certificate by hand so that only its lifetime is wrong: it matches its key, is
    // signed by the folder's CA and covers the loopback names. That makes expiry the first check
    // in ServingProblem that fails.
    std::string ca_key_pem = Read(dir_ / "ca.key");
    BIO* kb = BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size()));
    EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    std::string ca_pem = Read(dir_ / "ca.crt");
    BIO* cb = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    // ASSERT_TRUE returns from this void helper on failure, so the calls below never see null
    // pointers.
    ASSERT_TRUE(ca_key != nullptr && ca != nullptr);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    // A fixed serial is enough here, since only the signature and the dates matter to the load.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // One hour is inside the one-day renewal margin, so the next load must replace this
    // certificate.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                              "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, ca_key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    Write(dir_ / "tls.crt", std::string(data, static_cast<std::size_t>(n)));
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(out, &data);
    Write(dir_ / "tls.key", std::string(data, static_cast<std::size_t>(n)));
    BIO_free(out);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }

  fs::path dir_;
};

TEST_F(DataDirTest, ARestartReusesWhatTheFolderHolds) {
  std::vector<std::string> notes;
  ServingCerts first = Load({"127.0.0.1"}, &notes);
  // With an empty folder only the CA note appears, because the serving certificate made along with
  // a new CA gets no note of its own.
  EXPECT_EQ(notes, std::vector<std::string>{"new certificate authority: the folder holds none"});
  for (const char* f : {"ca.crt", "ca.key", "tls.crt", "tls.key"}) EXPECT_TRUE(fs::exists(dir_ / f)) << f;
  // The CA key must not be group readable, as written with mode 0600.
  EXPECT_EQ(fs::status(dir_ / "ca.key").permissions() & fs::perms::group_read, fs::perms::none);

  notes.clear();
  ServingCerts again = Load({"127.0.0.1"}, &notes);
  // A second load with the same hosts must reuse everything and add no notes; notes[0] is
  // evaluated only when the expectation fails.
  EXPECT_TRUE(notes.empty()) << notes[0];
  EXPECT_EQ(again.ca_pem, first.ca_pem);
  EXPECT_EQ(again.cert_pem, first.cert_pem);
  EXPECT_EQ(again.key_pem, first.key_pem);
}

TEST_F(DataDirTest, OnlyWhatIsUnusableIsMadeAgain) {
  std::vector<std::string> notes;
  const ServingCerts first = Load({}, &notes);
  // spoil damages the folder before the load, hosts are the extra names asked for, and note is the
  // single expected note.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::vector<std::string> hosts;
    std::string note;  // "" when everything is reused
    bool same_ca;
  };
  // The cases run in order on the same folder, each starting from what the previous one left. A
  // missing CA key is harmless until a renewal is needed, and that renewal then replaces the CA.
  const Case cases[] = {
      {"a host the certificate does not cover", [] {}, {"devcluster.example.internal"},
       "new serving certificate: tls.crt does not cover devcluster.example.internal", true},
      {"the new certificate covers it from then on", [] {}, {"devcluster.example.internal"}, "", true},
      {"a damaged serving key", [&] { Write(dir_ / "tls.key", "garbage"); }, {},
       "new serving certificate: tls.crt or tls.key is missing or unreadable", true},
      {"a serving certificate about to expire", [&] { WriteExpiringServingCert(); }, {},
       "new serving certificate: tls.crt expires within a day", true},
      {"no CA key, nothing to renew", [&] { fs::remove(dir_ / "ca.key"); }, {}, "", true},
      {"no CA key and a certificate to renew", [] {}, {"10.1.2.3"},
       "new certificate authority: ca.key is missing and the serving certificate must be made again (tls.crt does "
       "not cover 10.1.2.3)",
       false},
      {"a damaged CA", [&] { Write(dir_ / "ca.crt", "-----BEGIN CERTIFICATE-----\nxx\n"); }, {},
       "new certificate authority: ca.crt is unreadable", false},
  };
  std::string ca = first.ca_pem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    notes.clear();
    ServingCerts got = Load(c.hosts, &notes);
    EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    // ca holds the previous step's CA, so same_ca checks whether this load kept it.
    EXPECT_EQ(got.ca_pem == ca, c.same_ca);
    ca = got.ca_pem;
    // The folder must match what was returned, whether it was reused or written back.
    EXPECT_EQ(Read(dir_ / "ca.crt"), got.ca_pem);
    EXPECT_EQ(Read(dir_ / "tls.crt"), got.cert_pem);
  }
}

// Checks that the token is 64 characters long, unreadable by others, returned unchanged by a
// second call, and replaced with a note when the file holds unusable text.
TEST_F(DataDirTest, TheTokenIsKept) {
  std::vector<std::string> notes;
  auto first = LoadOrCreateToken(dir_.string(), &notes);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(notes, std::vector<std::string>{"new token: the folder holds none"});
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(fs::status(dir_ / "token").permissions() & fs::perms::others_read, fs::perms::none);
  notes.clear();
  auto again = LoadOrCreateToken(dir_.string(), &notes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(notes.empty());

  Write(dir_ / "token", "two words\n");
  auto replaced = LoadOrCreateToken(dir_.string(), &notes);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, "two words");
  EXPECT_EQ(notes, std::vector<std::string>{"new token: the token file holds no usable token"});
}

}  // namespace
}  // namespace devcluster
