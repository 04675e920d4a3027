/*
 * Runs a scripted mail server for tests: one thread polls the listening socket, accepts a client
 * and takes it through the whole SMTP dialogue before accepting the next. Serve keeps the state of
 * a session in local variables and talks through Session, which hides whether the bytes travel
 * plain or over TLS. Finished mails, command verbs and the credential count go into members under
 * mu_, where the test's thread reads them as copies. ParseMail and DecodeHeaderWord then help a
 * test take a recorded message apart.
 */
#include "support/fakes/fake_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/fakes/test_cert.h"
#include "support/loopback_listener.h"

namespace orv::testsupport {

namespace {

// The cast to unsigned char matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// bits starts at -8 so that a byte comes out once eight bits are there. For "TWFu", T and W bring
// it to 4 and yield 'M', F brings it to 2 and yields 'a', u brings it to 0 and yields 'n'.
// Decoding ends at '=', and characters outside the alphabet are skipped.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0;
  int bits = -8;
  for (char c : in) {
    if (c == '=') break;
    auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) continue;
    val = (val << 6) | static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// One connection: line I/O over the plain socket or, after a handshake, over TLS.
class FakeSmtpServer::Session {
 public:
  // The descriptor is only borrowed: AcceptLoop closes it after Serve returns, so the destructor
  // can still send the TLS shutdown over it.
  explicit Session(int fd) : fd_(fd) {}
  ~Session() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  // Sets ssl_ before the handshake, so tls() is true even after a failed one; callers must end the
  // session on false.
  bool StartTLS() {
    ctx_ = TestCertificate::Get().NewServerContext();
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      // OpenSSL's error queue belongs to the thread, which goes on to serve later sessions.
      ERR_clear_error();
      return false;
    }
    return true;
  }
  bool tls() const { return ssl_ != nullptr; }

  // Bytes after the first CRLF stay in buffer_ for the next call, so "NOOP\r\nQUIT\r\n" arriving
  // at once is read as two commands. Returns false when the client closes, a read fails or the
  // receive timeout set in AcceptLoop expires; a partial line is then not handed out.
  bool ReadLine(std::string& line) {
    for (;;) {
      auto pos = buffer_.find("\r\n");
      if (pos != std::string::npos) {
        line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 2);
        return true;
      }
      char chunk[4096];
      int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Send errors are ignored; a lost connection is noticed by the next ReadLine. On the plain path
  // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE, which would end the test process.
  void Write(const std::string& text) {
    std::string out = text + "\r\n";
    if (ssl_ != nullptr) {
      SSL_write(ssl_, out.data(), static_cast<int>(out.size()));
    } else {
      ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

FakeSmtpServer::FakeSmtpServer(FakeSmtpOptions options) : options_(std::move(options)) {
  if (options_.implicit_tls || options_.offer_starttls) (void)TestCertificate::Get();
  const LoopbackListener listener = ListenOnLoopback("fake smtp", 16);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // Started last, because AcceptLoop reads listen_fd_ without a lock.
  thread_ = std::thread([this] { AcceptLoop(); });
}

FakeSmtpServer::~FakeSmtpServer() { Stop(); }

void FakeSmtpServer::Stop() {
  // Only the first caller goes on to join and close, so the destructor may follow an explicit
  // Stop.
  if (stopping_.exchange(true)) return;
  // Joining before the close keeps AcceptLoop from polling a closed descriptor. An idle loop ends
  // within about 50 ms, but a session waiting for input can hold this up until its read times out.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<FakeMail> FakeSmtpServer::mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}

std::vector<std::string> FakeSmtpServer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

int FakeSmtpServer::credentials_received() const {
  std::lock_guard lock(mu_);
  return credentials_;
}

void FakeSmtpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sessions are served one at a time, so without this limit a silent client would block the
    // next ones and Stop.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Serve(fd);
    ::close(fd);
  }
}

void FakeSmtpServer::Serve(int fd) {
  Session s(fd);
  if (options_.implicit_tls && !s.StartTLS()) return;
  s.Write("220 fake.smtp ESMTP ready");

  FakeMail mail;
  std::optional<std::string> auth_user;
  std::string helo;
  auto record = [this](const std::string& verb) {
    std::lock_guard lock(mu_);
    commands_.push_back(verb);
  };
  // Checks one AUTH PLAIN response ("\0user\0password", base64).
  auto check_plain = [&](const std::string& b64) {
    {
      // Counted before decoding, so malformed responses count as well.
      std::lock_guard lock(mu_);
      ++credentials_;
    }
    std::string decoded = Base64Decode(b64);
    auto first = decoded.find('\0');
    // "\0mailer\0s3cret" has its NULs at 0 and 7, giving the user from 1 to 6 and the password
    // from 8 on. Text before the first NUL is ignored.
    auto second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
    if (second == std::string::npos) return s.Write("501 5.5.2 malformed PLAIN response");
    std::string user = decoded.substr(first + 1, second - first - 1);
    std::string pass = decoded.substr(second + 1);
    if (user == options_.user && pass == options_.password) {
      auth_user = user;
      s.Write("235 2.7.0 Authentication successful");
    } else {
      s.Write("535 5.7.8 Authentication credentials invalid");
    }
  };

  std::string line;
  while (!stopping_ && s.ReadLine(line)) {
    auto space = line.find(' ');
    std::string verb = Upper(line.substr(0, space));
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    record(verb);

    if (verb == "EHLO") {
      helo = arg;
      std::vector<std::string> ext = {"fake.smtp greets " + arg, "8BITMIME", "SIZE 10485760"};
      if (options_.offer_starttls && !s.tls()) ext.emplace_back("STARTTLS");
      if (options_.offer_auth) ext.emplace_back("AUTH PLAIN LOGIN");
      // A hyphen after the code announces more lines and a space marks the last one; a client
      // would keep waiting without it.
      for (std::size_t i = 0; i < ext.size(); ++i) s.Write((i + 1 < ext.size() ? "250-" : "250 ") + ext[i]);
    } else if (verb == "HELO") {
      helo = arg;
      s.Write("250 fake.smtp");
    } else if (verb == "STARTTLS") {
      if (!options_.offer_starttls || s.tls()) {
        s.Write("502 5.5.1 STARTTLS not available");
        continue;
      }
      // This reply must leave before StartTLS, since Write switches to TLS as soon as ssl_ is set.
      s.Write("220 2.0.0 Ready to start TLS");
      if (!s.StartTLS()) return;
      // A mail sent without a new greeting after the handshake is thus recorded with an empty
      // helo.
      helo.clear();
    } else if (verb == "AUTH") {
      auto sp = arg.find(' ');
      std::string mech = Upper(arg.substr(0, sp));
      if (!options_.offer_auth || mech != "PLAIN") {
        s.Write("504 5.5.4 mechanism not supported");
        continue;
      }
      if (sp != std::string::npos) {
        check_plain(arg.substr(sp + 1));
      } else {
        // The empty challenge asks for the credentials on a line of their own. That line is read
        // here and never reaches record().
        s.Write("334 ");
        std::string response;
        if (!s.ReadLine(response)) return;
        check_plain(response);
      }
    } else if (verb == "MAIL") {
      // Starting afresh keeps the recipients and text of an earlier message out of this one, as
      // RCPT and DATA only append.
      mail = FakeMail{};
      mail.helo = helo;
      mail.mail_from = arg.size() > 5 ? arg.substr(5) : "";  // after "FROM:"
      s.Write("250 2.1.0 OK");
    } else if (verb == "RCPT") {
      mail.rcpt_to.push_back(arg.size() > 3 ? arg.substr(3) : "");  // after "TO:"
      s.Write("250 2.1.5 OK");
    } else if (verb == "DATA") {
      s.Write("354 End data with <CR><LF>.<CR><LF>");
      std::vector<std::string> lines;
      bool complete = false;
      while (s.ReadLine(line)) {
        if (line == ".") {
          complete = true;
          break;
        }
        // A client doubles a leading dot, so "..x" becomes ".x"; the lone "." that ends the
        // message was tested for first.
        lines.push_back(!line.empty() && line[0] == '.' ? line.substr(1) : line);
      }
      if (!complete) return;  // the client gave up mid-message: nothing is delivered
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) mail.data += "\r\n";
        mail.data += lines[i];
      }
      mail.tls = s.tls();
      mail.auth_user = auth_user;
      {
        // Stored before the 250 reply, so a client that has seen the reply finds its mail in
        // mails(). The lock is released before on_mail, which may therefore call mails(), but must
        // not call Stop, as that would join the thread it runs on.
        std::lock_guard lock(mu_);
        mails_.push_back(mail);
      }
      if (options_.on_mail) options_.on_mail(mail);
      s.Write("250 2.0.0 queued");
    } else if (verb == "RSET" || verb == "NOOP") {
      s.Write("250 OK");
    } else if (verb == "QUIT") {
      s.Write("221 2.0.0 Bye");
      return;
    } else {
      s.Write("502 5.5.2 command not recognized");
    }
  }
}

// Splits at the first blank line; without one, everything is header and the body is empty. Folded
// header lines stay separate entries, and empty input gives one empty header.
ParsedMail ParseMail(const std::string& data) {
  ParsedMail m;
  auto split = data.find("\r\n\r\n");
  std::string head = data.substr(0, split);
  m.body = split == std::string::npos ? std::string() : data.substr(split + 4);
  for (std::size_t start = 0;;) {
    auto end = head.find("\r\n", start);
    m.headers.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return m;
}

// Twelve is the ten-character prefix plus the closing "?=". The prefix must match in this exact
// case, otherwise the result is empty.
std::string DecodeHeaderWord(const std::string& word) {
  if (word.rfind("=?UTF-8?B?", 0) != 0 || word.size() < 12) return {};
  std::string b64 = word.substr(10, word.size() - 12);
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes: "aGk=" yields three bytes, and dropping one for
  // the '=' leaves "hi".
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && !out.empty(); --i) out.pop_back();
  return out;
}

}  // namespace orv::testsupport
