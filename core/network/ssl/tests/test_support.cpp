/*
 * Generates a throwaway certificate authority with the openssl tool and gives the TLS tests a live
 * server and a client socket to use with it. The first call of TestPki::Get runs the shell script
 * once, and each server takes its certificates and CRL from that folder and writes its output
 * there. The server's constructor reads the port from that output, and a test passes it on to
 * FdStream::Connect. Setup failures are recorded as gtest failures without throwing, so the
 * calling test goes on with port 0 or a null stream.
 */
#include "core/network/ssl/tests/test_support.h"

#include <cctype>
#include <cstring>

namespace Network::testing {

namespace {

// The PKI, made with the openssl tool alone.
constexpr const char* kGenerateScript = R"SH(
set -e
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
CNF
mkdir -p issued; : > index.txt; echo 1000 > serial
for ca in ca ca2; do
  ec $ca.key
  openssl req -new -x509 -key $ca.key -out $ca.pem -days 30 -subj "/CN=Test $ca" -config ca.cnf -extensions v3_ca
done
issue() {
  local name=$1 subject=$2 ext=$3; shift 3
  ec $name.key
  openssl req -new -key $name.key -subj "$subject" -out $name.csr
  openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -extensions $ext -in $name.csr -out $name.pem "$@" 2>/dev/null
}
issue server /CN=localhost server
issue alice /CN=alice client
issue brand "/CN=12#alice" client
issue web "/CN=Web access client" client
issue expired /CN=alice client -startdate 20200101000000Z -enddate 20200201000000Z
issue revoked /CN=alice client
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
ec other.key
openssl req -new -key other.key -subj /CN=localhost -out other.csr
openssl x509 -req -in other.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -days 30 -extfile ca.cnf -extensions server -out other.pem 2>/dev/null
openssl pkey -in alice.key -aes256 -passout pass:pw -out alice_enc.key
cat alice.pem alice.key > alice_bundle.pem
cat alice.pem alice_enc.key > alice_encrypted.pem
openssl pkcs12 -export -in alice.pem -inkey alice.key -certfile ca.pem -passout pass: -out alice.pfx
openssl pkcs12 -export -in alice.pem -inkey alice.key -passout pass:secret -out alice_secret.pfx
)SH";

}  // namespace

// Returns an empty string when the folder can't be made. An empty TMPDIR counts as unset and gives
// /tmp.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/h8_tls_XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable copy with a terminating
  // zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return {};
  return buffer.data();
}

TestPki::TestPki() : dir_(MakeTempDir()) {
  WriteText(dir_ + "/generate.sh", kGenerateScript);
  // The script uses relative names throughout, so it has to run from inside the folder.
  const std::string command = "cd '" + dir_ + "' && bash generate.sh > generate.log 2>&1";
  if (dir_.empty() || std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "test PKI generation failed in " << dir_;
  }
}

OpenSslServer::OpenSslServer(const std::string& certificate, const std::vector<std::string>& extra) {
  const TestPki& pki = TestPki::Get();
  // Process id and object address keep the files of servers running at the same time apart.
  const std::string out = pki.Path("s_server_" + std::to_string(::getpid()) + "_" +
                                   std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out");
  // Port 0 lets the system pick a free port, so parallel test runs don't collide.
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                   "-cert", pki.Path(certificate + ".pem"), "-key", pki.Path(certificate + ".key"),
                                   "-CAfile", pki.Path("ca.pem"), "-Verify", "1", "-verify_return_error",
                                   "-crl_check", "-CRL", pki.Path("crl.pem"), "-rev"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With pid_ at -1 both the wait below and the destructor leave the process alone.
  if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The server names its port once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadText(out);
    const size_t at = text.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + std::strlen("ACCEPT 127.0.0.1:"));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port_ == 0) ADD_FAILURE() << "openssl s_server did not start: " << ReadText(out + ".err");
}

// Waiting after the signal reaps the child, so no zombie process is left behind.
OpenSslServer::~OpenSslServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::unique_ptr<FdStream> FdStream::Connect(int port, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // No FdStream owns the descriptor yet, so it is closed here.
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "cannot connect to port " << port;
    return nullptr;
  }
  // From here the stream owns the descriptor and closes it in its destructor, unless Detach has
  // handed it on.
  return std::make_unique<FdStream>(fd, host);
}

}  // namespace Network::testing
