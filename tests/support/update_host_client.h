// The tests' side of the local update host (tests/support/update_host.py): a
// real HTTPS server on loopback at the build's update origin, steered through
// its control port on 127.0.0.1. CTest starts the host around every suite
// whose source names UpdateHost; by hand:
//   python3 tests/support/update_host.py start --state build/update-host --pki build/test-pki
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test {

class UpdateHost {
 public:
  enum class Fault {
    Reset,          // the connection is closed with a TCP reset, no response
    Status500,
    Status404,
    Redirect,       // 302 to `redirect_target` (default "/redirected") on the same host
    WrongBytes,     // the right length with the middle byte flipped
    ShortBody,      // the full Content-Length, one byte less, then the connection closes
    ShortDeclared,  // a complete response declared and sent one byte short
    LongBody,       // declared and sent with one extra byte
    Stall,          // half the body, then nothing until the client leaves or `parameter_ms` (60 s)
    Slow,           // the whole body in 50 pieces spread over `parameter_ms` (2 s)
    Gzip,           // the body gzip-compressed with Content-Encoding: gzip, as a compressing CDN sends it
    Trickle,        // the body at a slow, steady rate that never stalls (SetTrickle names the rate)
    IgnoreRange,    // the whole file with 200 whatever Range asks, as a host without range support
    RangeOffset,    // a 206 whose Content-Range names one byte further than asked, sent from there
    RangeTotal,     // a 206 for the bytes asked whose Content-Range names a whole size one byte too long
  };

  struct Request {
    std::string method;
    std::string path;  // as sent, without a query
    std::string user_agent;
    std::string fault;  // the host's name of the fault applied ("" = none)
    int status = 0;     // 0 when no response was sent
    std::string range;  // the Range field of the request ("" = none)
  };

  // Resets the host; throws std::runtime_error saying how to start it when the
  // control port does not answer.
  UpdateHost();
  ~UpdateHost();  // resets the host again
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // Serves the tree below `tree` (internal form), as `rudu-release publish
  // --out` writes it: the URL path /RuduVodadu/... is tree\RuduVodadu\...
  void Serve(const std::u16string& tree);
  // `path` is a path on the host ("/RuduVodadu/...") or "*" for every path; an
  // exact path wins over "*". `count` requests fail, then the path is served
  // normally; -1 = always.
  void SetFault(const std::string& path, Fault fault, int count = -1, int parameter_ms = 0,
                const std::string& redirect_target = "");
  // The body of `path` (or "*") at `bytes_per_second`, for `count` requests
  // (-1: always); a Range is honoured at the same rate.
  void SetTrickle(const std::string& path, int bytes_per_second, int count = -1);
  void ClearFault(const std::string& path);
  // Header fields added to every 200 answer for `path` (or "*") until the
  // next reset, in order; a name may repeat. An empty list removes them.
  void AddHeaders(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers);
  // "good", "wrong_host" (signed by the test CA for another name) or
  // "self_signed" (for localhost, signed by nobody the tests trust).
  void UseCertificate(const std::string& which);
  // Clears faults and the request log and restores the good certificate; the
  // served tree stays.
  void Reset();

  // Requests that arrived since the last reset, in order.
  std::vector<Request> Log();
  std::vector<std::string> Requests();  // their paths
  std::vector<std::string> UserAgents();
  // TLS handshakes the host saw fail (a client refusing its certificate).
  int HandshakeFailures();

  // RUDU_UPDATE_ORIGIN followed by `path`.
  static std::u16string Url(const std::string& path);

 private:
  std::string Call(const std::string& method, const std::string& path, const std::string& body);
};

}  // namespace test
