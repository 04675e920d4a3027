#pragma once
// A throwaway self-signed certificate for the TLS fakes, made once per test program:
// CN=localhost, subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1, valid for 30 days. Its PEM
// file doubles as the CA file a client trusts to verify the fake servers.

#include <openssl/ssl.h>

#include <string>

namespace orv::testsupport {

class TestCertificate {
 public:
  static const TestCertificate& Get();

  const std::string& cert_file() const { return cert_file_; }  // PEM certificate (also the CA)
  const std::string& key_file() const { return key_file_; }    // PEM private key
  // A new server context holding the certificate and key; the caller frees it.
  SSL_CTX* NewServerContext() const;

 private:
  TestCertificate();
  std::string dir_;
  std::string cert_file_;
  std::string key_file_;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace orv::testsupport
