// https_file_server: a small, fast HTTPS file server for the download
// benchmark (bench/run.sh). The Python update host spends more time per byte
// than curl does, so it would measure itself; this one streams a file through
// OpenSSL in large writes and stays well ahead of any single client.
//
//   https_file_server --port P --cert PEM --key PEM --root DIR
//
// GET /a/b answers DIR/a/b with its Content-Length; anything else is 404. It
// listens on 127.0.0.1 and ::1 only, one thread per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once in main before any thread starts, and only read by the connection threads afterwards.
std::string g_root;

bool SendAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    // SSL_write takes an int, so at most 1 GiB goes per call. The loop continues after partial
    // writes, and any result of 0 or less ends the transfer.
    const int n = SSL_write(ssl, data, static_cast<int>(size > (1 << 30) ? (1 << 30) : size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SafePath(const std::string& path) {
  // A path must start with '/'. Paths containing "..", a backslash, '%' or "//" are refused. Since
  // no percent-decoding is done, encoded names are refused rather than decoded. For example,
  // "/a/b" passes and "/a/../b" fails.
  if (path.empty() || path[0] != '/') return false;
  if (path.find("..") != std::string::npos || path.find('\\') != std::string::npos ||
      path.find('%') != std::string::npos || path.find("//") != std::string::npos)
    return false;
  return true;
}

void Serve(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buffer[4096];
    // The header is read until the blank line that ends it, or until 16 KiB. Only the request line
    // is used.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    std::string path;
    // For "GET /a/b HTTP/1.1" the path is "/a/b". Any other method leaves path empty, which
    // SafePath refuses, so the answer is 404.
    if (head.compare(0, 4, "GET ") == 0) {
      const size_t end = head.find(' ', 4);
      if (end != std::string::npos) path = head.substr(4, end - 4);
    }
    const int file = SafePath(path) ? open((g_root + path).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat st {};
    // The S_ISREG check sends a directory or other special file to 404, even though open succeeds
    // on it.
    if (file >= 0 && fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
      const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
      if (SendAll(ssl, header.data(), header.size())) {
        // The body is read and sent in 1 MiB pieces, so large TLS writes keep the per-call
        // overhead low.
        std::vector<char> body(1 << 20);
        for (ssize_t n; (n = read(file, body.data(), body.size())) > 0;)
          if (!SendAll(ssl, body.data(), static_cast<size_t>(n))) break;
      }
    } else {
      static const char kMissing[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(ssl, kMissing, sizeof kMissing - 1);
    }
    if (file >= 0) close(file);
    // SSL_shutdown sends the TLS close notification before the socket is closed.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

int Listen(int family, const char* address, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // SO_REUSEADDR allows a restart to bind the same port straight away.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  const char* cert = nullptr;
  const char* key = nullptr;
  // Options are read in pairs. An unknown option and its value are skipped, and a final option
  // with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") port = std::atoi(argv[i + 1]);
    else if (option == "--cert") cert = argv[i + 1];
    else if (option == "--key") key = argv[i + 1];
    else if (option == "--root") g_root = argv[i + 1];
  }
  if (port <= 0 || !cert || !key || g_root.empty()) {
    std::fprintf(stderr, "usage: https_file_server --port P --cert PEM --key PEM --root DIR\n");
    return 2;
  }
  // With SIGPIPE ignored, writing to a client that has gone away makes SSL_write fail instead of
  // killing the server.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The cheapest strong suite: the server's share of the CPU stays small.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 || SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  std::vector<pollfd> listeners;
  // The server runs as long as at least one of the two loopback addresses can be bound.
  for (auto [family, address] : {std::pair<int, const char*>{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
    const int fd = Listen(family, address, port);
    if (fd >= 0) listeners.push_back({fd, POLLIN, 0});
  }
  if (listeners.empty()) {
    std::fprintf(stderr, "https_file_server: cannot listen on port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("https_file_server: serving %s on https://localhost:%d\n", g_root.c_str(), port);
  std::fflush(stdout);
  for (;;) {
    // Poll waits with no timeout. A failed poll, such as one interrupted by a signal, is simply
    // retried.
    if (poll(listeners.data(), listeners.size(), -1) < 0) continue;
    for (pollfd& p : listeners) {
      if (!(p.revents & POLLIN)) continue;
      const int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      // TCP_NODELAY sends the short header without waiting to combine it with the body.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The detached thread owns fd and closes it in Serve. All threads share ctx.
      std::thread(Serve, ctx, fd).detach();
    }
  }
}
