// A small HTTPS server on 127.0.0.1 for the tests of the enrollment service and the management
// server: it serves one connection at a time on its own thread, answers each request with what the
// test's handler chooses, and can stay silent until it is stopped (for the time bound).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPki.h"

namespace qb::testing {

// Runs one server thread that takes connections in turn from a loopback socket, optionally behind
// TLS, reads one request from each, records it, asks the handler for an answer and closes the
// connection. The constructor prepares the context, listener and stop pipe before it starts the
// thread, because the thread uses them without a lock. The list of recorded requests is shared
// with the test's thread and guarded by the mutex. Destruction makes the stop pipe readable, which
// ends both the wait for a connection and a silent answer, and joins the thread before it releases
// what the thread uses.
class LoopbackHttpsServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // Complete lines such as "Name: value" without a line end; serve() appends the CRLF to each.
    std::vector<std::string> headers;
    bool silent = false;  ///< never answer
  };
  struct Seen {
    std::string head;
    std::string body;
  };
  using Handler = std::function<Answer(const Seen&)>;

  /// TLS with `leaf` and its issuer `chain`; plain HTTP when `leaf` is null.
  LoopbackHttpsServer(const TestIdentity* leaf, const TestIdentity* chain, Handler handler)
      : handler_(std::move(handler)) {
    if (leaf != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      // The context takes references of its own.
      X509* cert = certificate(leaf->certificatePem);
      EVP_PKEY* privateKey = key(leaf->keyPem);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, privateKey);
      X509_free(cert);
      EVP_PKEY_free(privateKey);
      // // add0 hands our reference over to the context, so unlike the leaf this certificate is
      // not freed here.
      if (chain != nullptr) SSL_CTX_add0_chain_cert(ctx_, certificate(chain->certificatePem));
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // // The zeroed port lets the kernel choose a free one; getsockname below reads it back for
    // url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    // // Started last: serve() reads the context, the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttpsServer() {
    (void)!::write(stop_[1], "x", 1);
    // // Join before closing: serve() still polls and accepts on these descriptors until it
    // returns.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port_) + path;
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // // The BIO only reads from `pem` during this call. The caller owns the result, which is null
  // when the text does not parse.
  static X509* certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  }
  static EVP_PKEY* key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
  }

  // Waits for `fd` or the stop pipe; false when stopping.
  bool waitFor(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // // A signal can interrupt poll, so a negative result means waiting again.
    while (::poll(fds, 2, -1) < 0) {
    }
    // // The stop byte is not read out of the pipe, so once it is written each later wait returns
    // false too, even if `fd` is ready as well.
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (waitFor(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, connection);
        // // A client that rejects the certificate ends the handshake here. Nothing is recorded
        // and the handler is not called.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(connection);
          continue;
        }
      }
      auto readSome = [&](char* buffer, int size) {
        return ssl != nullptr ? SSL_read(ssl, buffer, size)
                              : static_cast<int>(::read(connection, buffer, size));
      };
      auto writeAll = [&](const std::string& text) {
        if (ssl != nullptr) {
          SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        } else {
          (void)!::write(connection, text.data(), text.size());
        }
      };
      std::string received;
      char buffer[4096];
      std::size_t headEnd = std::string::npos;
      std::size_t wanted = 0;
      while (true) {
        // // The blank line may arrive split over two reads, so the whole text is searched until
        // it is found; after that the position stays fixed.
        if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
          // // A match beyond headEnd belongs to the body and does not count. The name, colon and
          // space take 16 characters, and stoul stops at the CR.
          const auto at = received.find("Content-Length: ");
          wanted = at != std::string::npos && at < headEnd ? std::stoul(received.substr(at + 16)) : 0;
        }
        // // With headEnd 60 and a length of 5, the request is complete at 60 + 4 + 5 = 69 bytes.
        if (headEnd != std::string::npos && received.size() >= headEnd + 4 + wanted) break;
        const int n = readSome(buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      Seen seen;
      // // If the peer closed before the blank line, head and body stay empty, yet the request is
      // still recorded and handled.
      if (headEnd != std::string::npos) {
        seen.head = received.substr(0, headEnd);
        seen.body = received.substr(headEnd + 4);
      }
      {
        // // Recorded before the handler runs, so a client that has its answer finds its request
        // in requests().
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const Answer answer = handler_(seen);
      if (answer.silent) {
        (void)waitFor(stop_[0]);
      } else {
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& header : answer.headers) reply += header + "\r\n";
        writeAll(reply + "\r\n" + answer.body);
      }
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        // // SSL_set_fd leaves the descriptor to us, so it is closed separately below.
        SSL_free(ssl);
      }
      ::close(connection);
    }
  }

  // // Called on the server thread, so what it captures is shared with the test's thread.
  Handler handler_;
  // // Null means plain HTTP; url(), serve() and the destructor decide by this.
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace qb::testing
