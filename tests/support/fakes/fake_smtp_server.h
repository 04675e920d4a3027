#pragma once
// An SMTP server on 127.0.0.1 (port chosen by the system) that records what it is sent. It can
// speak TLS from the first byte, offer STARTTLS and offer AUTH PLAIN, each on request, using the
// throwaway test certificate. Sessions are served one after the other in a thread of its own.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::testsupport {

struct FakeMail;

struct FakeSmtpOptions {
  bool implicit_tls = false;    // TLS handshake right after connecting (smtps)
  bool offer_starttls = false;  // advertise and accept STARTTLS
  bool offer_auth = true;       // advertise and accept AUTH PLAIN
  std::string user = "mailer";  // the credentials AUTH accepts
  std::string password = "s3cret";
  // Runs on the server's thread for each message taken, before the client hears it was queued.
  std::function<void(const FakeMail&)> on_mail;
};

struct FakeMail {
  std::string helo;  // argument of the EHLO/HELO that opened the transaction
  bool tls = false;  // whether the session was encrypted when the mail was taken
  std::optional<std::string> auth_user;  // from a successful AUTH PLAIN
  std::string mail_from;                 // everything after "MAIL FROM:"
  std::vector<std::string> rcpt_to;      // everything after "RCPT TO:"
  std::string data;                      // the message, dot-stuffing undone, CRLF line ends
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(FakeSmtpOptions options = {});
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  std::vector<FakeMail> mails() const;
  // Command verbs in arrival order over all sessions ("EHLO", "STARTTLS", "AUTH", "MAIL", ...);
  // credentials are never recorded.
  std::vector<std::string> commands() const;
  // Number of AUTH exchanges that carried credentials (also failed ones).
  int credentials_received() const;

  void Stop();

 private:
  class Session;
  void AcceptLoop();
  void Serve(int fd);

  FakeSmtpOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<FakeMail> mails_;
  std::vector<std::string> commands_;
  int credentials_ = 0;
  std::thread thread_;
};

// A received message split into its header lines and its body.
struct ParsedMail {
  std::vector<std::string> headers;
  std::string body;
};
ParsedMail ParseMail(const std::string& data);

// The text of an "=?UTF-8?B?...?=" header word.
std::string DecodeHeaderWord(const std::string& word);

}  // namespace orv::testsupport
