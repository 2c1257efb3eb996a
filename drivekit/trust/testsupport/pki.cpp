/*
 * Makes the certificates and keys the tests use by running the openssl command, on top of a child
 * process runner and a temporary folder. MakePKI either points the PKI at a complete shared folder
 * or generates a new set in the PKI's own folder; both ways use fillPaths, so the file names are
 * the same. Generation has an order: the configuration file, the CAs, the certificates they sign,
 * then the combined and encrypted files derived from the client pair.
 */
#include "drivekit/trust/testsupport/pki.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace trust::testing {

// Returns stdout and stderr mixed in one string, and fails on a timeout, a signal or a non-zero
// exit, with the output in the message. The arguments go to execvp without a shell, so spaces need
// no quoting; argv must hold at least the program's name.
base::Result<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int fds[2];
  // Both ends close on exec. The copies dup2 makes on 1 and 2 lack that flag, so they are what the
  // program keeps.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return base::Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Kills the child if the test process dies, so no openssl process is left behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no signal would come; a
    // changed parent id shows that.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(args[0], args.data());
    // Reached only when the program couldn't be started. _exit avoids running the exit handlers
    // and flushing the buffers copied from the parent.
    _exit(127);
  }
  // The parent's write end must go, or read would never see the end of the output after the child
  // exits.
  close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that ran out of time returns to the top, where the remaining time decides whether to
    // stop.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Must come before waitpid, which would otherwise wait for a child that may never finish.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return base::Fail(fmt::format("{} timed out: {}", argv[0], out));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The status shown is the raw wait status: on Linux an exit code of 1 appears as 256.
    return base::Fail(fmt::format("{} failed (status {}): {}", fmt::join(argv, " "), status, out));
  }
  return out;
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/trust-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable string and holds the
  // real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The form with an error code reports a failure there instead of throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// Creates the folders in between, so a name such as "cadir/a.PEM" works at once; an existing file
// is replaced. Returns the full path.
std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Each section below the first two is a set of extensions picked by name with -extensions. The CN
// given here is replaced by -subj on every call.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
[sni]
basicConstraints = CA:FALSE
subjectAltName = DNS:sni.test
extendedKeyUsage = serverAuth
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
[partialwild]
basicConstraints = CA:FALSE
subjectAltName = DNS:f*.example.com
extendedKeyUsage = serverAuth
[wild]
basicConstraints = CA:FALSE
subjectAltName = DNS:*.example.com
extendedKeyUsage = serverAuth
[cnonly]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
)";

}  // namespace

namespace {

// Every path of a PKI kept in folder dir.
void fillPaths(PKI& pki, const std::string& dir) {
  auto f = [&](const char* name) { return dir + "/" + name; };
  pki.caCert = f("ca.pem");
  pki.caKey = f("ca.key");
  pki.otherCACert = f("otherca.pem");
  pki.otherCAKey = f("otherca.key");
  pki.thirdCACert = f("thirdca.pem");
  pki.serverCert = f("server.pem");
  pki.serverKey = f("server.key");
  pki.sniCert = f("sni.pem");
  pki.sniKey = f("sni.key");
  pki.clientCert = f("client.pem");
  pki.clientKey = f("client.key");
  pki.clientCombined = f("client-combined.pem");
  pki.clientKeyEncrypted = f("client-enc.key");
  pki.otherClientCert = f("otherclient.pem");
  pki.otherClientKey = f("otherclient.key");
  pki.partialWildcardCert = f("partialwild.pem");
  pki.wildcardCert = f("wild.pem");
  pki.cnOnlyCert = f("cnonly.pem");
}

}  // namespace

base::Result<void> GeneratePKI(PKI& pki, const std::string& dir) {
  fillPaths(pki, dir);
  std::string cnf = dir + "/openssl.cnf";
  std::ofstream(cnf, std::ios::binary) << kConfig;
  // One certificate and its key: self-signed when caCert is empty, else
  // signed by caCert.
  auto make = [&](const std::string& cert, const std::string& key, const std::string& subject,
                  const std::string& section, const std::string& caCert,
                  const std::string& caKey) -> base::Result<void> {
    // -nodes leaves the keys without a passphrase, so they can be loaded directly and joined into
    // the combined file.
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-config", cnf, "-newkey", "ec",
                                     "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                     "-out", cert, "-days", "2", "-subj", subject, "-extensions", section};
    if (!caCert.empty()) argv.insert(argv.end(), {"-CA", caCert, "-CAkey", caKey});
    auto r = Run(argv);
    if (!r) return base::Fail(r.error());
    return {};
  };
  const std::string& ca = pki.caCert;
  const std::string& caKey = pki.caKey;
  struct Item {
    std::string cert, key, subject, section, caCert, caKey;
  };
  // Order matters: a CA's files must exist before a row that signs with them. The other client is
  // signed by the other CA, so it doesn't chain to the main one.
  const Item items[] = {
      {pki.caCert, pki.caKey, "/CN=Quindle Test CA", "ca", "", ""},
      {pki.otherCACert, pki.otherCAKey, "/CN=Other Test CA", "ca", "", ""},
      {pki.thirdCACert, dir + "/thirdca.key", "/CN=Third Test CA", "ca", "", ""},
      {pki.serverCert, pki.serverKey, "/CN=localhost", "server", ca, caKey},
      {pki.sniCert, pki.sniKey, "/CN=sni.test", "sni", ca, caKey},
      {pki.clientCert, pki.clientKey, "/CN=Test Client", "client", ca, caKey},
      {pki.otherClientCert, pki.otherClientKey, "/CN=Other Client", "client", pki.otherCACert, pki.otherCAKey},
      {pki.partialWildcardCert, dir + "/partialwild.key", "/CN=partial wildcard", "partialwild", ca, caKey},
      {pki.wildcardCert, dir + "/wild.key", "/CN=wildcard", "wild", ca, caKey},
      {pki.cnOnlyCert, dir + "/cnonly.key", "/CN=cn-only.test", "cnonly", ca, caKey},
  };
  for (const Item& it : items) {
    if (auto r = make(it.cert, it.key, it.subject, it.section, it.caCert, it.caKey); !r) return r;
  }
  std::ofstream(pki.clientCombined, std::ios::binary) << ReadText(pki.clientCert) + ReadText(pki.clientKey);
  // Encrypts the existing client key rather than making a new one, so it still belongs to the
  // client certificate.
  auto r = Run({"openssl", "pkey", "-in", pki.clientKey, "-aes256", "-passout", "pass:secret", "-out",
                pki.clientKeyEncrypted});
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> MakePKI(PKI& pki) {
  const char* shared = std::getenv(kSharedPKIEnv);
  // The shared folder is used only if its marker file can be read; without it the folder is
  // ignored and a private set is generated.
  if (shared != nullptr && *shared != '\0' && access((std::string(shared) + "/" + kCompleteMarker).c_str(), R_OK) == 0) {
    fillPaths(pki, shared);
    return {};
  }
  return GeneratePKI(pki, pki.dir.path());
}

}  // namespace trust::testing
