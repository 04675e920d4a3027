#include "support/fakes/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace orv::testsupport {

namespace {

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test cert: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void WritePEM(const std::string& path, bool is_key, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("test cert: cannot write " + path);
  int ok = is_key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) : PEM_write_X509(f, cert);
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("test cert: PEM write failed");
}

}  // namespace

TestCertificate::TestCertificate() {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("test cert: key generation failed");
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), static_cast<long>(std::rand() & 0x7fffffff) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 30L * 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  AddExtension(cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert_, NID_subject_key_identifier, "hash");
  AddExtension(cert_, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("test cert: signing failed");

  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-cert-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test cert: mkdtemp failed");
  dir_ = tmpl;
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";
  WritePEM(cert_file_, false, cert_, key_);
  WritePEM(key_file_, true, cert_, key_);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Get().dir_, ec);
  });
}

const TestCertificate& TestCertificate::Get() {
  static const TestCertificate* instance = new TestCertificate();  // lives to the end of the program
  return *instance;
}

SSL_CTX* TestCertificate::NewServerContext() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1) {
    throw std::runtime_error("test cert: server context failed");
  }
  return ctx;
}

}  // namespace orv::testsupport
